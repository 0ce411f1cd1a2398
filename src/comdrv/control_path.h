// Where a session's control socket is: one directory of the user's own,
// and in it one socket for each session, named after the port it holds, so
// that `comdrv N ...` from another terminal finds the session on port N.
#pragma once

#include <string>

#include "comdrv/port_table.h"

// The directory: $XDG_RUNTIME_DIR/solkav when XDG_RUNTIME_DIR is set (an
// absolute path), else solkav-UID in the lock directory. With `create` it
// is made (mode 0700) when missing. It is used only when it is a real
// directory of this user that nobody else may enter; otherwise "" and
// `error` says why, and `missing` (when given) tells whether it is simply
// not there.
std::string control_dir(bool create, std::string& error, bool* missing = nullptr);

// The socket's name in that directory for the port of `entry`: a tty by
// its lock file's name (ttyUSB0, pts_7), so every name of one device
// gives the same socket; a network port by kind, host and port; a
// loopback plug, which is every session's own, by its port number as
// "loop-N". Only letters, digits, '.', '_' and '-'.
std::string control_name(unsigned number, const port_entry& entry);

// The longest socket path a Unix socket address takes.
constexpr size_t control_path_max = 107;
