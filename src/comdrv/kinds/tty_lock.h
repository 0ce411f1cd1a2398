// One program per port: the locks a tty port is held with while it is open.
//
// Three conventions together, because programs honour different ones:
// an advisory flock() on the device, the tty's exclusive mode (TIOCEXCL:
// further opens fail with EBUSY, except for root), and the UUCP lock file
// LCK..NAME in the lock directory, holding the owner's pid as "%10d\n"
// (what minicom, picocom, cu, ser2net and the lockdev library look at).
//
// The lock directory is /var/lock. SOLKAV_LOCK_DIR names another one: a
// knob for tests and for packagers whose system keeps its locks elsewhere.
// Where the lock directory is missing or not writable the lock file is left
// out and the other two locks still hold.
#pragma once

#include <cstddef>
#include <string>

// Takes `device`, already open as `fd`, for this program alone. False when
// another program holds it, with `error` saying so: "in use by PID 1234
// (picocom)" when the holder is known, otherwise "in use by another
// program". A stale lock file (its process gone, or content that is not a
// pid) is removed and does not block. Nothing is left held on failure.
bool port_lock_acquire(const std::string& device, int fd, std::string& error);

// Gives the port up: removes the lock file if it still holds this
// program's pid. With the descriptor, also clears the tty's exclusive mode
// and the flock (both outlive a close while another descriptor stays open
// on the device); call it before closing the descriptor.
void port_lock_release(const std::string& device, int fd = -1);

// Who else holds `device`: "PID 1234 (picocom)" from a live lock file, the
// owner of a flock on it (/proc/locks) or, failing those, a process with
// the device open (/proc/PID/fd); "" when nobody else is seen. This process
// never counts. Without the rights to look into other users' processes,
// only their lock files and flocks are seen.
std::string port_holder(const std::string& device);

// The holder of a live lock file for `device` other than this process, as
// "PID 1234 (minicom)"; "" when there is none.
std::string port_lock_holder(const std::string& device);

// Another process that has `device` open, as "PID 1234 (socat)"; "" when
// none is seen. Having it open holds nothing: only the locks refuse.
std::string port_user(const std::string& device);

// The tty open as `fd` is in exclusive mode (TIOCEXCL): another program
// asked to have it alone, which the kernel does not enforce against root.
bool port_exclusive(int fd);

// The pid in a lock file's n bytes of content, or 0 when it is none of the
// known forms (ASCII, padded or not, with white space around; or the
// oldest form, a binary int).
int port_lock_pid(const char* content, size_t n);

// The lock file that stands for `device`: the lock directory, "LCK..", and
// the device's real path without "/dev/", with '/' as '_'
// (/dev/serial/by-id/usb-X -> LCK..ttyUSB0, /dev/pts/7 -> LCK..pts_7).
std::string port_lock_file(const std::string& device);

// The lock directory in force (SOLKAV_LOCK_DIR or /var/lock).
std::string port_lock_dir();

// The name the lock file gives `device`, without "LCK.." and the
// directory: ttyUSB0, pts_7.
std::string port_lock_name(const std::string& device);
