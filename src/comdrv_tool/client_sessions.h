// The running sessions of this user, found in the control directory, and
// the holds of a service that this user may use: to
// reach the one on a port, and for `comdrv sessions`. Sockets that a
// session gone without removing them left (kill -9) are removed when met.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "comdrv/control/control_path.h"

// Text from a session or the command line, fit for the terminal:
// printable ASCII as is, every other byte as \xHH.
std::string control_printable(const std::string& text);

// Connects to the socket `name` in `dir`, used only when it is this
// user's and a session of this user answers on it. -1 when not: with
// `gone` when no session is there (nothing, or a socket nobody listens
// on), else with `error` saying why.
int control_connect(const control_dir_handle& dir, const std::string& name, bool& gone,
                    std::string& error);

// Sends a request line and reads the answer to its end within
// `time_ms`; -1 when the time ran out or the connection failed.
int control_exchange(int fd, const std::string& request, std::string& reply, int time_ms);

struct control_session {
    std::string name;  // the socket's name in the directory
    pid_t pid = 0;
    int port = -1;         // -1: it did not say
    std::string device;    // as the session names its port
    std::string identity;  // what that device is (control_identity)
    std::string refused;   // its line when it would not say (busy), else ""
    // While its port is not open: "lost" (it never comes back), "waiting"
    // (looked for), "awaited" (not there yet at start); "" when open.
    std::string gone;
    bool hold = false;     // a comdrv hold, not a person's session
    bool service = false;  // a hold of the service (control_access.h)
};

// Every live session, asked who it is, in the order of their ports.
std::vector<control_session> control_sessions(const control_dir_handle& dir);

// The sessions in the service's directory, opened into `dir` (closed
// when there is none to ask, or it is `own` itself), marked as the
// service's.
std::vector<control_session> control_service_sessions(const control_dir_handle& own,
                                                      control_dir_handle& dir);

// `comdrv sessions`: the list, the service's holds after the user's own, or the line that there is
// none. The exit status: 0, or 2 when the directory cannot be used.
int control_list_sessions();
