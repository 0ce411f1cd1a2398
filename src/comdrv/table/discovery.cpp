// Finding the serial devices of the machine, for a table that COMDRV does
// not give.
#include "comdrv/table/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view unit_digits(std::string_view name, std::string_view prefix)
{
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix)
        return {};
    std::string_view digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), is_digit))
        return {};
    return digits;
}

// Numeric order on digit strings of any length, without converting them.
bool unit_before(std::string_view a, std::string_view b)
{
    auto strip = [](std::string_view d) {
        std::size_t nz = d.find_first_not_of('0');
        return nz == std::string_view::npos ? std::string_view("0") : d.substr(nz);
    };
    std::string_view na = strip(a), nb = strip(b);
    if (na.size() != nb.size())
        return na.size() < nb.size();
    if (na != nb)
        return na < nb;
    return a < b;
}

std::vector<std::string> device_names(const std::string& dev_root)
{
    std::vector<std::string> names;
    DIR* dir = opendir(dev_root.c_str());
    if (!dir)
        return names;
    while (dirent* e = readdir(dir))
        names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

// The names `prefix`N among `names`, in numeric order of N.
std::vector<std::string> units(const std::vector<std::string>& names, std::string_view prefix)
{
    std::vector<std::string> found;
    for (const std::string& name : names)
        if (!unit_digits(name, prefix).empty())
            found.push_back(name);
    std::sort(found.begin(), found.end(), [prefix](const std::string& a, const std::string& b) {
        return unit_before(unit_digits(a, prefix), unit_digits(b, prefix));
    });
    return found;
}

// The 8250 driver registers a ttyS node for every possible UART, present or
// not; serial core's "type" attribute is 0 (PORT_UNKNOWN) for the empty ones.
// A ttyS of another driver may have no "type": then a device behind the
// class entry is taken as hardware.
bool uart_present(const std::string& sys_root, const std::string& name)
{
    std::string base = sys_root + "/class/tty/" + name;
    if (FILE* type_file = std::fopen((base + "/type").c_str(), "r")) {
        char text[32] = {};
        bool read = std::fgets(text, sizeof text, type_file) != nullptr;
        std::fclose(type_file);
        std::string type = read ? std::string(text, std::strcspn(text, " \t\r\n")) : "";
        return !type.empty() && std::all_of(type.begin(), type.end(), is_digit) &&
               type.find_first_not_of('0') != std::string::npos;
    }
    struct stat st;
    return stat((base + "/device").c_str(), &st) == 0;
}

}  // namespace

std::vector<std::string> comdrv_discover_in(const std::string& dev_root,
                                            const std::string& sys_root)
{
    std::vector<std::string> names = device_names(dev_root);
    std::vector<std::string> found;
    for (const char* prefix : {"ttyUSB", "ttyACM"})
        for (const std::string& name : units(names, prefix))
            found.push_back(dev_root + "/" + name);
    for (const std::string& name : units(names, "ttyS"))
        if (uart_present(sys_root, name))
            found.push_back(dev_root + "/" + name);
    return found;
}

std::vector<std::string> comdrv_discover()
{
    return comdrv_discover_in("/dev", "/sys");
}
