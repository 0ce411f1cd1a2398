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
#include <string_view>
#include <vector>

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

// ---- a USB adapter named by what it is ----
//
// usb:VID:PID[:SERIAL][:IFACE]: the tty of the adapter with that vendor
// and product id (four hex digits each, as lsusb shows them), serial
// number (empty or left out: any) and interface number (left out: any),
// for an adapter with several ports. A third field is the serial number,
// so an interface without one is usb:VID:PID::IFACE.

// 1 when `device` is written in the usb: form (well formed or not).
bool tty_is_usb_form(std::string_view device);

// "" when `device` is a well formed usb: form, else why not.
std::string tty_usb_form_error(std::string_view device);

// The tty node of the one adapter `device` (a usb: form) names, in
// roots.dev; "" with `error` set when none or several match, listing
// the candidates with their usb: forms.
std::string tty_usb_resolve(std::string_view device, std::string& error,
                            const tty_roots& roots = {});

// The path a tty entry's device stands for now: a usb: form resolved
// ("" when it does not resolve), any other device as it is.
std::string tty_device_path(const std::string& device, const tty_roots& roots = {});

// The usb: form that names the tty `device` (a node or a link to one):
// the serial number when the adapter has one, the interface when the
// adapter has several ttys; "" for a tty that is not on USB. `others`
// counts the other USB ttys the form matches too (adapters of one make
// without serial numbers).
std::string tty_usb_form_of(const std::string& device, int& others, const tty_roots& roots = {});
