// What the system knows about a serial device.
//
// udev names USB adapters in /dev/serial/by-id after the adapter's vendor,
// product and serial number, so that name stays the same whichever ttyUSB
// number the kernel gives the adapter; it is the name worth putting in
// COMDRV. Both it and the USB details are read, never guessed: a device
// without them simply shows none.
#include "comdrv_tool/port_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comdrv/kinds/sysfs_paths.h"
#include "comdrv/kinds/tty.h"
#include "comdrv/kinds/tty_lock.h"
#include "comdrv/kinds/tty_speed.h"
#include "comdrv/table/speeds.h"

std::string port_by_id_name(const std::string& device, const std::string& by_id_dir)
{
    std::string target = kinds::real_path(device);
    if (target.empty())
        return {};
    DIR* dir = opendir(by_id_dir.c_str());
    if (dir == nullptr)
        return {};
    std::string found;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string link = by_id_dir + "/" + e->d_name;
        if (kinds::real_path(link) == target) {
            // Several names for one device (an adapter with two interfaces
            // has one per port): the shortest, in name order, for the same
            // answer on every run.
            if (found.empty() || link.size() < found.size() ||
                (link.size() == found.size() && link < found))
                found = link;
        }
    }
    closedir(dir);
    return found;
}

bool port_usb_adapter(const std::string& device, usb_adapter& adapter, const std::string& sys_root)
{
    std::string resolved = kinds::real_path(device);
    if (resolved.empty())
        return false;
    std::string below;
    std::string dir = sysfs_usb_device(kinds::base_name(resolved), sys_root, below);
    if (dir.empty())
        return false;
    adapter.vendor_id = sysfs_attribute(dir, "idVendor");
    adapter.product_id = sysfs_attribute(dir, "idProduct");
    adapter.manufacturer = sysfs_attribute(dir, "manufacturer");
    adapter.product = sysfs_attribute(dir, "product");
    adapter.serial = sysfs_attribute(dir, "serial");
    return true;
}

std::string usb_adapter_text(const usb_adapter& adapter)
{
    std::string text = adapter.manufacturer;
    if (!adapter.product.empty()) {
        if (!text.empty())
            text += ' ';
        text += adapter.product;
    }
    if (!text.empty())
        text += ' ';
    text += "(" + adapter.vendor_id + ":" + adapter.product_id + ")";
    return text;
}

std::string port_settings_text(const struct termios& t, long device_rate)
{
    return tty_settings_text(t, device_rate);
}

std::string port_probe(const std::string& device, struct termios& settings, bool& locked,
                       long* rate)
{
    locked = false;
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        // A tty in exclusive mode refuses every open but root's.
        locked = err == EBUSY;
        return tty_access_error(device, err);
    }
    // A shared lock is refused only while another program holds the
    // exclusive one, and taking it here keeps no one out: it goes with
    // the close below. Exclusive mode does not refuse root's open; it
    // holds the port, as for the driver, while a program that may have
    // set it has the device open (not one that died, leaving it on a
    // pseudo-terminal whose far end keeps the tty).
    locked = (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) ||
             (kinds::port_exclusive(fd) && !kinds::port_user(device).empty());
    std::string reason;
    if (!isatty(fd))
        reason = "not a tty";
    else if (tcgetattr(fd, &settings) != 0)
        reason = std::strerror(errno);
    else if (rate != nullptr)
        *rate = tty_rate(fd);
    close(fd);
    return reason;
}
