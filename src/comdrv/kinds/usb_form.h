// A USB adapter named by what it is, as a tty entry's device:
//
//     usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]
//
// the tty of the adapter with that vendor and product id (four hex digits
// each, as lsusb shows them), serial number (empty or left out: any),
// interface number (left out: any), for an adapter with several ports,
// and USB port it is plugged into (as sysfs names it, 1-2.3; left out:
// any), for adapters of one make with no serial number or the same one. A
// third field is the serial number, so an interface without one is
// usb:VID:PID::IFACE; blanks, commas and colons in it are written \x20,
// \x2c and \x3a (a backslash \\), the escapes of every entry value. It is
// looked up in sysfs each time the port opens, so the adapter is followed
// to whatever node the kernel gives it.
#pragma once

#include <string>
#include <string_view>

#include "comdrv/kinds/tty_identity.h"
#include "comdrv/table/usb_form_text.h"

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
