// What a tty port is known by. The identity is text of the form
//
//     node
//     pty-link STAMP...
//     usb VENDOR PRODUCT SERIAL INTERFACE USB-PATH BY-ID NODE
//
// with tab-separated fields; a STAMP is a symlink's inode and change time,
// one for each symlink followed from the entry's name, so a symlink made
// anew (socat restarted) is told from the one that pointed at the
// pseudo-terminal that hung up.
#include "comdrv/kinds/tty_identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "comdrv/kinds/sysfs_paths.h"

using namespace kinds;

namespace {

// A sysfs attribute with a tab, which separates the identity's fields, as
// a space.
std::string attribute(const std::string& dir, const char* name)
{
    std::string value = sysfs_attribute(dir, name);
    for (char& c : value)
        if (c == '\t')
            c = ' ';
    return value;
}

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        std::size_t tab = text.find('\t', from);
        fields.push_back(text.substr(from, tab == std::string::npos ? tab : tab - from));
        if (tab == std::string::npos)
            return fields;
        from = tab + 1;
    }
}

using usb_id = tty_usb_id;

// The USB device behind the tty node `name`: the first directory up from
// its sysfs device with idVendor and idProduct.
bool usb_identity(const std::string& name, const std::string& sys_root, usb_id& id)
{
    std::string below;
    std::string dir = sysfs_usb_device(name, sys_root, below);
    if (dir.empty())
        return false;
    id.vendor = attribute(dir, "idVendor");
    id.product = attribute(dir, "idProduct");
    id.serial = attribute(dir, "serial");
    id.path = base_name(dir);
    id.interface =
        below.compare(0, id.path.size(), id.path) == 0 ? below.substr(id.path.size()) : below;
    return true;
}

// Without a serial number, two adapters of one make differ only by the
// USB port they are plugged into.
bool same_adapter(const usb_id& a, const usb_id& b)
{
    return a.vendor == b.vendor && a.product == b.product && a.serial == b.serial &&
           a.interface == b.interface && (!a.serial.empty() || a.path == b.path);
}

// The link in `by_id_dir` that resolves to `resolved`, by its name; the
// shortest (then first in name order) when there are several.
std::string by_id_name(const std::string& resolved, const std::string& by_id_dir)
{
    DIR* dir = opendir(by_id_dir.c_str());
    if (dir == nullptr)
        return {};
    std::string found;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.find('\t') != std::string::npos)
            continue;
        if (real_path(by_id_dir + "/" + name) == resolved &&
            (found.empty() || name.size() < found.size() ||
             (name.size() == found.size() && name < found)))
            found = name;
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string tty_link_stamps(std::string path)
{
    std::string stamps;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        stamps += "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                  std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        char target[PATH_MAX];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            break;
        std::string next(target, static_cast<std::size_t>(n));
        path = next[0] == '/' ? next : dir_name(path) + "/" + next;
    }
    return stamps;
}

namespace {

// Linux numbers the slave sides of pseudo-terminals under majors 136-143.
bool is_pseudo_terminal(const std::string& resolved)
{
    struct stat st;
    return stat(resolved.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

bool has_prefix(const std::string& name, const char* prefix)
{
    return name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

std::string find_adapter(const std::string& device, const std::vector<std::string>& f,
                         const tty_roots& roots)
{
    if (f.size() != 8)
        return {};
    usb_id want{f[1], f[2], f[3], f[4], f[5]};
    const std::string& by_id = f[6];
    std::string dev_dir = dir_name(f[7]);
    std::string family = node_family(base_name(f[7]));
    auto matches = [&](const std::string& path) {
        std::string resolved = real_path(path);
        usb_id id;
        return !resolved.empty() && usb_identity(base_name(resolved), roots.sys, id) &&
               same_adapter(id, want);
    };
    if (matches(device))
        return device;
    if (!by_id.empty() && matches(roots.by_id + "/" + by_id))
        return roots.by_id + "/" + by_id;
    // Back under another node name.
    DIR* dir = opendir((roots.sys + "/class/tty").c_str());
    if (dir == nullptr)
        return {};
    std::string found;
    while (found.empty()) {
        dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        std::string name = e->d_name;
        if (name[0] == '.' || !(has_prefix(name, "ttyUSB") || has_prefix(name, "ttyACM") ||
                                node_family(name) == family))
            continue;
        if (matches(dev_dir + "/" + name))
            found = dev_dir + "/" + name;
    }
    closedir(dir);
    return found;
}

}  // namespace

std::string tty_identity(const std::string& device, std::string& never, const tty_roots& roots)
{
    never.clear();
    std::string resolved = real_path(device);
    if (resolved.empty())
        return "node";
    usb_id id;
    if (usb_identity(base_name(resolved), roots.sys, id))
        return "usb\t" + id.vendor + "\t" + id.product + "\t" + id.serial + "\t" + id.interface +
               "\t" + id.path + "\t" + by_id_name(resolved, roots.by_id) + "\t" + resolved;
    if (is_pseudo_terminal(resolved)) {
        std::string stamps = tty_link_stamps(device);
        if (stamps.empty()) {
            never = "a pseudo-terminal does not come back (to follow a new one, name the port by "
                    "a symlink to it)";
            return {};
        }
        return "pty-link" + stamps;
    }
    return "node";
}

std::string tty_identity_find(const std::string& device, const std::string& identity,
                              const tty_roots& roots)
{
    std::vector<std::string> f = split(identity);
    if (f[0] == "usb")
        return find_adapter(device, f, roots);
    if (f[0] == "pty-link") {
        // The same symlink still names the number that hung up.
        if (tty_link_stamps(device) == identity.substr(std::string("pty-link").size()))
            return {};
        return device;
    }
    return device;
}

bool tty_usb_id_of(const std::string& name, const std::string& sys_root, tty_usb_id& id)
{
    return usb_identity(name, sys_root, id);
}
