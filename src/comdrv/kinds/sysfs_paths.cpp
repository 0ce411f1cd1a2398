/*
 * Takes paths apart and climbs sysfs from a tty to the USB device above it. The climb resolves
 * both ends first, then tests one directory at a time; a failed lookup gives an empty string.
 */
#include "comdrv/kinds/sysfs_paths.h"

#include <climits>
#include <cstdlib>
#include <fstream>

using namespace kinds;

std::string kinds::real_path(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) != nullptr)
        return buf;
    return {};
}

std::string kinds::base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string kinds::dir_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string sysfs_attribute(const std::string& dir, const char* name)
{
    // A file that cannot be opened leaves the value empty, just as a blank one does.
    std::ifstream in(dir + "/" + name);
    std::string value;
    std::getline(in, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

std::string sysfs_usb_device(const std::string& name, const std::string& sys_root,
                             std::string& below)
{
    below.clear();
    std::string top = real_path(sys_root);
    std::string dir = real_path(sys_root + "/class/tty/" + name + "/device");
    if (top.empty() || dir.empty())
        return {};
    // The tty hangs below its USB interface, which hangs below the USB
    // device: the first directory up the tree with idVendor is the device.
    while (dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        if (!sysfs_attribute(dir, "idVendor").empty() && !sysfs_attribute(dir, "idProduct").empty())
            return dir;
        // Overwritten at each step up: from 1-1.2/1-1.2:1.0/ttyUSB0 it is ttyUSB0, then 1-1.2:1.0,
        // which stays when 1-1.2 has both ids.
        below = base_name(dir);
        dir.erase(dir.rfind('/'));
    }
    return {};
}

std::string kinds::node_family(const std::string& name)
{
    // Without a digit the search gives npos, so the whole name comes back.
    return name.substr(0, name.find_first_of("0123456789"));
}
