// Which session `comdrv N ...` asks: the one that holds the device that
// port N of this terminal's table names, compared by what the device is,
// never merely a session that runs on its own port N.
#pragma once

#include <cstddef>
#include <string>

#include "comdrv/control/control_path.h"

// Where a request goes: the socket `name` in `dir`.
struct session_target {
    control_dir_handle dir;
    std::string name;
};

// Finds the session for port `n` of the table in force, for `verb`:
//  - the table names a device at N: the session that holds that device,
//    whatever its own port number; a loopback plug only from an F5
//    command of the session on it (SOLKAV_CONTROL names it);
//  - the table names nothing at N (an empty table, or none that long):
//    the one session that runs on its own port N.
// A session on port N that holds another device is never asked: the
// refusal says which session holds what and how to reach it. "" when
// found, else the line that says why not. `label` names the port in
// messages ("port 1", "port 1 (rpi3)").
std::string find_session(size_t n, const std::string& label, const std::string& verb,
                         session_target& to);
