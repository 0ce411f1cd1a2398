// One program per port: the locks a tty port is held with while it is open.
//
// Two conventions together, because programs honour different ones: an
// advisory flock() on the device and the UUCP lock file LCK..NAME in the
// lock directory, holding the owner's pid as "%10d\n" (what minicom,
// picocom, cu, ser2net and the lockdev library look at). Both go with the
// program that held them, however it ends: the flock with its last
// descriptor, the lock file once its pid is dead.
//
// The tty's exclusive mode (TIOCEXCL) is not used: the kernel keeps it on
// a pseudo-terminal whose master stays open after the program that set it
// died, and it would then refuse the next session. Set by another program,
// it refuses only while such a program has the device open.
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
// program's pid. With the descriptor, also drops the flock; call it before
// closing the descriptor.
void port_lock_release(const std::string& device, int fd = -1);

// The holder of a live lock file for `device` other than this process, as
// "PID 1234 (minicom)"; "" when there is none.
std::string port_lock_holder(const std::string& device);

// What the comdrv tool asks of the tty kinds too.
namespace kinds {

// Who else holds `device`: "PID 1234 (picocom)" from a live lock file, the
// owner of a flock on it (/proc/locks) or, failing those, a process with
// the device open (/proc/PID/fd); "" when nobody else is seen. This process
// never counts, nor does the far end of a pseudo-terminal (a process with
// its master open). Without the rights to look into other users'
// processes, only their lock files and flocks are seen.
std::string port_holder(const std::string& device);

// Another process that has `device` open, as "PID 1234 (minicom)"; ""
// when none is seen. The far end of a pseudo-terminal (the process with
// its master open: socat, qemu) is not one, even with the slave open too.
// Having it open holds nothing: only the locks refuse.
std::string port_user(const std::string& device);

// The tty open as `fd` is in exclusive mode (TIOCEXCL): a program asked to
// have it alone (the kernel does not enforce it against root), or did and
// died while the tty stayed open elsewhere.
bool port_exclusive(int fd);

}  // namespace kinds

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
