// Paths as the tty kinds and the comdrv tool take them apart, and what
// sysfs says of a tty's device: the few file-system reads they share.
#pragma once

#include <string>

// The tty kinds' own path helpers, which the comdrv tool borrows.
namespace kinds {

// The path with every symlink followed, or "" when it does not resolve.
std::string real_path(const std::string& path);

// The last part of a path ("ttyUSB0" of "/dev/ttyUSB0"), and all before
// it ("/dev"; "." without a slash, "/" for one at the root).
std::string base_name(const std::string& path);
std::string dir_name(const std::string& path);

// The letters a tty node's name begins with: "ttyUSB" of "ttyUSB3".
std::string node_family(const std::string& name);

}  // namespace kinds

// The first line of the sysfs attribute `name` in `dir`, without its line
// end and trailing spaces; "" when there is none.
std::string sysfs_attribute(const std::string& dir, const char* name);

// The sysfs directory of the USB device behind the tty `name` (its sysfs
// name, "ttyUSB0"): the first one up from its device with idVendor and
// idProduct, under `sys_root`. "" for a tty that is not on USB; else
// `below` is the name of the directory under it on the way (the
// interface, "1-1.2:1.0").
std::string sysfs_usb_device(const std::string& name, const std::string& sys_root,
                             std::string& below);
