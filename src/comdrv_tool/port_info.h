// What the system knows about a serial device, for the port listing: its
// stable names, the USB adapter behind it, and its current settings.
#pragma once

#include <termios.h>

#include <string>

// The link in by_id_dir (normally /dev/serial/by-id) that resolves to the
// same device as `device`, as a full path; "" when there is none.
std::string port_by_id_name(const std::string& device,
                            const std::string& by_id_dir = "/dev/serial/by-id");

struct usb_adapter {
    std::string vendor_id;  // four hex digits, as the device reports them
    std::string product_id;
    std::string manufacturer;  // may be empty: not every adapter names itself
    std::string product;
    std::string serial;
};

// The USB device behind the tty `device` (its sysfs entry
// sys_root/class/tty/NAME/device, walked up to the directory that holds
// idVendor and idProduct). False for a tty that is not on USB.
bool port_usb_adapter(const std::string& device, usb_adapter& adapter,
                      const std::string& sys_root = "/sys");

// "FTDI FT232R USB UART (0403:6001)": names where known, ids always.
std::string usb_adapter_text(const usb_adapter& adapter);

// "115200 8N1 rtscts": speed, frame, and flow control (rtscts, xonxoff,
// rtscts+xonxoff or none); a speed outside the standard list as the
// device reports it (`device_rate`, from port_probe).
std::string port_settings_text(const struct termios& t, long device_rate = 0);

// Opens `device` the way the driver would (read and write, no controlling
// terminal, not waiting for carrier) and reads its settings without
// changing them. Returns "" and fills `settings` when it is a usable tty;
// otherwise the reason ("No such file or directory", "not a tty"; for a
// permission problem, the group to join, as the driver says it).
// `locked` tells whether another program holds the device: its flock, or
// its exclusive mode (which refuses the open, EBUSY, except for root;
// root's open is refused while a program other than the far end of a
// pseudo-terminal has the device open). `rate`, when given, gets the
// speed the device reports, any speed (0 when it cannot tell).
std::string port_probe(const std::string& device, struct termios& settings, bool& locked,
                       long* rate = nullptr);
