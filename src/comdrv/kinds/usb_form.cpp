// The tty that a usb:VID:PID[:SERIAL][:IFACE] device names, found among
// the USB ttys that sysfs lists, by what each adapter says of itself.
#include "comdrv/kinds/usb_form.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "comdrv/entry_text.h"
#include "comdrv/kinds/sysfs_paths.h"

namespace {

using usb_id = tty_usb_id;

struct usb_wanted {
    std::string vendor, product, serial;
    int interface = -1;  // -1: any
    std::string path;    // the USB port it is plugged into ("1-2.3"); "": any
};

// A USB port path as sysfs names it: bus, then the hub ports on the way,
// "1-2" or "3-1.4.2".
bool is_usb_path(std::string_view text)
{
    std::size_t dash = text.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == text.size() || text.size() > 32)
        return false;
    bool digit_before = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if ((c == '.' && i > dash) || i == dash) {
            if (!digit_before)
                return false;
            digit_before = false;
        } else {
            return false;
        }
    }
    return digit_before;
}

bool is_hex4(std::string_view text)
{
    return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F')
            c = char(c - 'A' + 'a');
    return out;
}

std::vector<std::string_view> colon_fields(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t colon = text.find(':');
        fields.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos)
            return fields;
        text.remove_prefix(colon + 1);
    }
}

std::string parse_usb(std::string_view device, usb_wanted& wanted)
{
    std::string_view rest = device.substr(4);
    // The USB port after the last '@', when what follows is one.
    std::size_t at = rest.rfind('@');
    if (at != std::string_view::npos && is_usb_path(rest.substr(at + 1))) {
        wanted.path = std::string(rest.substr(at + 1));
        rest = rest.substr(0, at);
    }
    std::vector<std::string_view> f = colon_fields(rest);
    if (f.size() < 2 || f.size() > 4)
        return "the form is usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]";
    if (!is_hex4(f[0]) || !is_hex4(f[1]))
        return "vendor and product ids are four hex digits each (usb:0403:6001)";
    wanted.vendor = lower(f[0]);
    wanted.product = lower(f[1]);
    if (f.size() > 2) {
        // Blanks, commas and colons in a serial number are written as
        // \x20, \x2c and \x3a.
        std::string error;
        wanted.serial = entry_text::decode_value(f[2], error);
        if (!error.empty())
            return "serial number: " + error;
        for (char c : f[2])
            if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
                return "the serial number has a control character or a space (a blank is \\x20)";
        if (entry_text::has_control_byte(wanted.serial))
            return "the serial number has a control character";
    }
    if (f.size() > 3) {
        std::string_view n = f[3];
        if (n.empty() || n.size() > 3 ||
            !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "the interface is a number (0, 1, ...)";
        wanted.interface = std::stoi(std::string(n));
        if (wanted.interface > 255)
            return "the interface is a number up to 255";
    }
    return {};
}

// The interface number of ":1.2", -1 when it has none.
int interface_number(const std::string& interface)
{
    std::size_t dot = interface.rfind('.');
    if (dot == std::string::npos || dot + 1 >= interface.size())
        return -1;
    int n = 0;
    for (std::size_t i = dot + 1; i < interface.size(); ++i) {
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
    if (fa != fb)
        return family_rank(fa) != family_rank(fb) ? family_rank(fa) < family_rank(fb) : fa < fb;
    if (na.size() != nb.size())
        return na.size() < nb.size();
    return na < nb;
}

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
        return lower(o.id.vendor) == lower(t.id.vendor) &&
               lower(o.id.product) == lower(t.id.product) && o.id.serial == t.id.serial &&
               o.id.path != t.id.path;
    });
    std::string form = "usb:" + lower(t.id.vendor) + ":" + lower(t.id.product);
    if (!t.id.serial.empty() || several)
        form += ":" + entry_text::encode_value(t.id.serial);
    if (several)
        form += ":" + std::to_string(interface_number(t.id.interface));
    if (twins && is_usb_path(t.id.path))
        form += "@" + t.id.path;
    return form;
}

bool matches(const usb_wanted& wanted, const usb_id& id)
{
    return lower(id.vendor) == wanted.vendor && lower(id.product) == wanted.product &&
           (wanted.serial.empty() || id.serial == wanted.serial) &&
           (wanted.interface < 0 || interface_number(id.interface) == wanted.interface) &&
           (wanted.path.empty() || id.path == wanted.path);
}

std::string listed(const std::vector<usb_tty>& ttys, const std::vector<usb_tty>& all)
{
    std::string text;
    for (const usb_tty& t : ttys)
        text += (text.empty() ? "" : ", ") + t.node + " (" + form_of(t, all) + ")";
    return text;
}

}  // namespace

bool tty_is_usb_form(std::string_view device)
{
    return device.substr(0, 4) == "usb:";
}

std::string tty_usb_form_error(std::string_view device)
{
    usb_wanted wanted;
    return parse_usb(device, wanted);
}

std::string tty_usb_resolve(std::string_view device, std::string& error, const tty_roots& roots)
{
    usb_wanted wanted;
    error = parse_usb(device, wanted);
    if (!error.empty())
        return {};
    std::vector<usb_tty> all = usb_ttys(roots);
    std::vector<usb_tty> hits;
    for (const usb_tty& t : all)
        if (matches(wanted, t.id))
            hits.push_back(t);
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
        if (base_name(t.node) != name)
            continue;
        std::string form = form_of(t, all);
        usb_wanted wanted;
        parse_usb(form, wanted);
        for (const usb_tty& o : all)
            if (o.node != t.node && matches(wanted, o.id))
                ++others;
        return form;
    }
    return {};
}
