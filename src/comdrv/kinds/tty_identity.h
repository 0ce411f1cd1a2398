// What a tty port is known by, so that after a hang-up it comes back only
// as the same device, never as another one that was given its name.
//
// - A USB adapter is known by what it says of itself in sysfs: vendor,
//   product, serial number and interface (without a serial number, the USB
//   port it is plugged into instead). It is looked for under its entry's
//   name, its /dev/serial/by-id name and every ttyUSB and ttyACM node, so it
//   is found even when the kernel gives it another node.
// - A pseudo-terminal is a new device each time one is opened: the kernel
//   hands its number to the next program that asks. Named directly
//   (/dev/pts/7), it never comes back. Named by a symlink (socat's link=),
//   the symlink is followed again once it has been made anew; while it is
//   the same symlink, it still points at the number that hung up.
// - Any other tty (an on-board UART) is its node name.
#pragma once

#include <string>

// The symlinks followed from `path`, each as its inode and change time
// (tab before each); "" when `path` is no symlink. A symlink made anew
// (socat restarted) changes it.
std::string tty_link_stamps(std::string path);

// Where the identity is read; tests put trees of their own in place.
struct tty_roots {
    std::string by_id = "/dev/serial/by-id";
    std::string sys = "/sys";
    std::string dev = "/dev";  // where the tty nodes are, by their sysfs names
};

// The identity of `device` (the entry's name; it must exist), in a form
// that only tty_identity_find reads. When the device can never come back,
// "" with the reason, one short phrase, in `never`.
std::string tty_identity(const std::string& device, std::string& never,
                         const tty_roots& roots = {});

// Where the device of `identity` is now: the path to open (`device`
// itself, or another node of the same adapter), or "" when it is not
// there (not yet, or only another device under its name).
std::string tty_identity_find(const std::string& device, const std::string& identity,
                              const tty_roots& roots = {});

// The USB device behind the tty `name` (its sysfs name, "ttyUSB0") as
// sysfs tells it: ids and serial number as given there, the interface
// below the device (":1.0") and the USB port the device is plugged into
// ("1-1.2"). False for a tty that is not on USB.
struct tty_usb_id {
    std::string vendor, product, serial;
    std::string interface;
    std::string path;
};
bool tty_usb_id_of(const std::string& name, const std::string& sys_root, tty_usb_id& id);
