// The tty that a usb:VID:PID[:SERIAL][:IFACE] device names, found among
// the USB ttys that sysfs lists, by what each adapter says of itself.
#include "comdrv/kinds/usb_form.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "comdrv/kinds/sysfs_paths.h"
#include "comdrv/table/entry_text.h"

using namespace kinds;

namespace {

using usb_id = tty_usb_id;

// The interface number of ":1.2", -1 when it has none.
int interface_number(const std::string& interface)
{
    std::size_t dot = interface.rfind('.');
    // A dot at the very end has no digits after it and counts as no number, the same as no dot.
    if (dot == std::string::npos || dot + 1 >= interface.size())
        return -1;
    int n = 0;
    for (std::size_t i = dot + 1; i < interface.size(); ++i) {
        // The size check runs before the next digit is added, so n ends at 2559 at most (255, then
        // a 9) and cannot overflow.
        if (interface[i] < '0' || interface[i] > '9' || n > 255)
            return -1;
        n = n * 10 + (interface[i] - '0');
    }
    return n;
}

struct usb_tty {
    std::string node;  // roots.dev/NAME
    usb_id id;
};

// Lower sorts first. Families other than the two named share rank 2, so node_order needs a second
// criterion for them.
int family_rank(const std::string& family)
{
    return family == "ttyUSB" ? 0 : family == "ttyACM" ? 1 : 2;
}

// As the ports are found on the machine: ttyUSB, then ttyACM, then any
// other; "ttyUSB10" after "ttyUSB9".
bool node_order(const usb_tty& a, const usb_tty& b)
{
    std::string na = base_name(a.node), nb = base_name(b.node);
    std::string fa = node_family(na), fb = node_family(nb);
    // Two different families of equal rank are ordered by name, which keeps the ordering strict,
    // as std::sort requires.
    if (fa != fb)
        return family_rank(fa) != family_rank(fb) ? family_rank(fa) < family_rank(fb) : fa < fb;
    // Compared as plain strings, ttyUSB10 would come before ttyUSB9, since '1' is less than '9';
    // with length first, 7 characters go before 8.
    if (na.size() != nb.size())
        return na.size() < nb.size();
    return na < nb;
}

// Scans sysfs afresh on each call and keeps the entries tty_usb_id_of accepts. A class directory
// that cannot be opened gives an empty list, the same as no adapter. The sort is needed because
// readdir promises no order.
std::vector<usb_tty> usb_ttys(const tty_roots& roots)
{
    std::vector<usb_tty> found;
    DIR* dir = opendir((roots.sys + "/class/tty").c_str());
    if (dir == nullptr)
        return found;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        usb_tty t;
        if (name[0] == '.' || !tty_usb_id_of(name, roots.sys, t.id))
            continue;
        t.node = roots.dev + "/" + name;
        found.push_back(t);
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), node_order);
    return found;
}

// Leaves the interface out on purpose: ttys that differ only there are ports of one adapter, which
// is how form_of detects several.
bool same_device(const usb_id& a, const usb_id& b)
{
    return a.vendor == b.vendor && a.product == b.product && a.serial == b.serial &&
           a.path == b.path;
}

std::string form_of(const usb_tty& t, const std::vector<usb_tty>& all)
{
    bool several = std::any_of(all.begin(), all.end(), [&](const usb_tty& o) {
        return same_device(o.id, t.id) && o.id.interface != t.id.interface;
    });
    // Adapters of one make that give no serial number, or the same one,
    // are told apart by the USB port they are plugged into.
    bool twins = std::any_of(all.begin(), all.end(), [&](const usb_tty& o) {
        return usb_hex_lower(o.id.vendor) == usb_hex_lower(t.id.vendor) &&
               usb_hex_lower(o.id.product) == usb_hex_lower(t.id.product) &&
               o.id.serial == t.id.serial && o.id.path != t.id.path;
    });
    std::string form = "usb:" + usb_hex_lower(t.id.vendor) + ":" + usb_hex_lower(t.id.product);
    // With several interfaces an empty serial still gets its colon, because the third field is
    // read as the serial: interface 1 gives usb:1234:5678::1.
    if (!t.id.serial.empty() || several)
        form += ":" + entry_text::encode_value(t.id.serial);
    if (several)
        form += ":" + std::to_string(interface_number(t.id.interface));
    // Where the path is not a port path it is left out, and the form goes on matching the twins
    // too.
    if (twins && usb_is_port_path(t.id.path))
        form += "@" + t.id.path;
    return form;
}

// An empty serial, a negative interface and an empty path each match anything. Only the adapter's
// ids are lowered here, so those in wanted must be lower case already; serials compare
// case-sensitively.
bool matches(const usb_form_fields& wanted, const usb_id& id)
{
    return usb_hex_lower(id.vendor) == wanted.vendor &&
           usb_hex_lower(id.product) == wanted.product &&
           (wanted.serial.empty() || id.serial == wanted.serial) &&
           (wanted.interface < 0 || interface_number(id.interface) == wanted.interface) &&
           (wanted.path.empty() || id.path == wanted.path);
}

// The forms are worked out against all ttys, not just those listed: hits narrowed to one interface
// would otherwise look like adapters with a single port.
std::string listed(const std::vector<usb_tty>& ttys, const std::vector<usb_tty>& all)
{
    std::string text;
    for (const usb_tty& t : ttys)
        text += (text.empty() ? "" : ", ") + t.node + " (" + form_of(t, all) + ")";
    return text;
}

}  // namespace

std::string tty_usb_resolve(std::string_view device, std::string& error, const tty_roots& roots)
{
    usb_form_fields wanted;
    error = usb_form_parse(device, wanted);
    if (!error.empty())
        return {};
    std::vector<usb_tty> all = usb_ttys(roots);
    std::vector<usb_tty> hits;
    for (const usb_tty& t : all)
        if (matches(wanted, t.id))
            hits.push_back(t);
    // Only a unique match is accepted; with several, the first is not picked, since the order of
    // nodes says nothing about which adapter was meant.
    if (hits.size() == 1)
        return hits[0].node;
    if (hits.empty())
        error = all.empty() ? "no such USB adapter: no USB tty is plugged in"
                            : "no such USB adapter; the USB ttys are " + listed(all, all);
    else
        error = std::to_string(hits.size()) + " USB ttys match: " + listed(hits, all) +
                "; name one by its serial number, interface or USB port";
    return {};
}

std::string tty_device_path(const std::string& device, const tty_roots& roots)
{
    if (!tty_is_usb_form(device))
        return device;
    // The reason for a failure is dropped here; a caller that has to report it uses
    // tty_usb_resolve.
    std::string error;
    return tty_usb_resolve(device, error, roots);
}

std::string tty_usb_form_of(const std::string& device, int& others, const tty_roots& roots)
{
    others = 0;
    std::string resolved = real_path(device);
    if (resolved.empty())
        return {};
    std::vector<usb_tty> all = usb_ttys(roots);
    std::string name = base_name(resolved);
    for (const usb_tty& t : all) {
        // Only the last path component is compared, so the directory of the resolved node need not
        // equal roots.dev.
        if (base_name(t.node) != name)
            continue;
        std::string form = form_of(t, all);
        usb_form_fields wanted;
        // Parsing the form back applies the same matching as tty_usb_resolve, so each tty counted
        // is one more hit that would make the form ambiguous there.
        usb_form_parse(form, wanted);
        for (const usb_tty& o : all)
            if (o.node != t.node && matches(wanted, o.id))
                ++others;
        return form;
    }
    return {};
}
