// Where a session's control socket is: one directory of the user's own,
// and in it one socket for each session, named after the port it holds, so
// that `comdrv N ...` from another terminal finds the session on port N.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "comdrv/table/port_table.h"

// The directory, open: every socket in it is made, renamed, looked at and
// removed through `fd`, so that a path swapped meanwhile (the directory
// renamed, a symlink in its place) leads nowhere else.
struct control_dir_handle {
    int fd = -1;
    std::string path;
    // A service's directory (control_access.h), whose sockets are its
    // user's and whose peers may be the members of its group; otherwise a
    // directory of this user's own.
    bool service = false;
    uid_t owner = 0;  // the directory's owner
};

// Opens the directory: a service's own when the program runs as one
// (control_service_runs), else $XDG_RUNTIME_DIR/solkav when XDG_RUNTIME_DIR is set
// (an absolute path), else solkav-UID in the lock directory. With `create`
// it is made (mode 0700) when missing. It is used only when it is a real
// directory of this user that nobody else may enter, in a directory that
// no other user may rearrange (writable by others only with the sticky
// bit, owned by this user or root); otherwise false and `error` says why,
// and `missing` (when given) tells whether it is simply not there.
bool control_dir_open(bool create, control_dir_handle& dir, std::string& error,
                      bool* missing = nullptr);
void control_dir_close(control_dir_handle& dir);

// Opens `leaf` in `parent` (made with `mode` when `create` and missing) as
// a real directory, not through a link, when `parent` is one that no
// other user may rearrange; its descriptor, or -1 with `error` (and
// `missing` when it is not there).
int control_dir_enter(const std::string& parent, const std::string& leaf, bool create, int mode,
                      std::string& error, bool* missing);

// Opens the directory that holds the socket at `path` (SOLKAV_CONTROL) and
// gives the socket's name in it; false with `error` when it cannot, and
// `missing` when it is not there.
bool control_dir_of(const std::string& path, control_dir_handle& dir, std::string& name,
                    std::string& error, bool& missing);

// The address by which `name` in the directory is bound or connected to:
// through the descriptor where /proc shows it, else by the directory's
// path. "" when it does not fit a socket address.
std::string control_address(const control_dir_handle& dir, const std::string& name);

// The socket's name in that directory for the port of `entry`: a tty by
// its lock file's name (ttyUSB0, pts_7), so every name of one device
// gives the same socket; a network port by kind, host and port; a
// loopback plug, which is every session's own, by its port number as
// "loop-N". Only letters, digits, '.', '_' and '-'. A second session on
// the same name takes NAME.PID.
std::string control_name(unsigned number, const port_entry& entry);

// What the port of `entry` is, so that a terminal's table and a session's
// can be told to name the same device or not: a tty by its device number
// after links ("tty MAJOR:MINOR": a by-id name, a usb: form and the node
// itself alike), by its lock file's name while it is not there
// ("tty-name ttyUSB0"); a network port by its address, whatever it speaks
// ("net HOST:PORT"); a loopback plug, which is each session's own, as
// "loop", which names no device another session could hold.
std::string control_identity(const port_entry& entry);

// What is at `name` in the directory.
enum class control_socket { none, live, stale, foreign };
// A socket the directory trusts (control_trusts) that a session listens on (live), one that a
// session gone without removing it left (stale: removed when `remove`,
// only if it is still the same file), nothing, or something else there
// (foreign: not a socket, or not of a user the directory trusts).
control_socket control_probe(const control_dir_handle& dir, const std::string& name, bool remove);

// The names in the directory that belong to sessions on `base` (base
// itself first, then each base.PID), or with `base` empty every session's.
std::vector<std::string> control_names(const control_dir_handle& dir, const std::string& base);

// The longest socket path a Unix socket address takes.
constexpr size_t control_path_max = 107;

// A socket in `dir` under the hidden name `hidden`, listening (`backlog`),
// with the mode the directory gives its sockets, and in `st` what it is;
// -1 with `error`. One of that name left before goes first.
int control_bind_hidden(const control_dir_handle& dir, const std::string& hidden, int backlog,
                        struct stat& st, std::string& error);
