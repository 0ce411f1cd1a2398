// A USB adapter named by what it is, as a tty entry's device writes it:
// usb:VID:PID[:SERIAL][:IFACE][@USB-PORT] (kinds/usb_form.h says what
// each field means, and finds the adapter).
#pragma once

#include <string>
#include <string_view>

// The fields of a usb: form, the ids in lower case.
struct usb_form_fields {
    std::string vendor, product, serial;
    int interface = -1;  // -1: any
    std::string path;    // the USB port it is plugged into ("1-2.3"); "": any
};

// 1 when `device` is written in the usb: form (well formed or not).
bool tty_is_usb_form(std::string_view device);

// "" when `device` is a well formed usb: form, else why not.
std::string tty_usb_form_error(std::string_view device);

// The fields of the usb: form `device` into `fields`: "" when well formed,
// else why not.
std::string usb_form_parse(std::string_view device, usb_form_fields& fields);

// A USB port path as sysfs names it: bus, then the hub ports on the way,
// "1-2" or "3-1.4.2".
bool usb_is_port_path(std::string_view text);

// Hex digits in lower case, as the form's fields keep them.
std::string usb_hex_lower(std::string_view text);
