// Line control from outside the session: the driver listens on a Unix
// socket of its own, and the comdrv tool (from an F5 command, or another
// terminal of the same user) asks it for a BREAK, new settings or the
// modem lines of the session's port. Requests are answered inside the
// program's waits like any other event: no thread, and no timer while
// nothing is asked.
#pragma once

#include <cstdint>
#include <string>

#include "comdrv/port_table.h"

struct port_ops;

// Makes the session's control socket for port `number` (once; later calls
// do nothing) and names it in SOLKAV_CONTROL for the programs the session
// starts. The socket is removed when the program exits. "" when it was
// made, else why not.
std::string control_listen(uint16_t number, const port_entry& entry);

// Port `number` was opened again, perhaps as another device under the
// same name (an adapter plugged back in): the socket takes the name that
// the device now gives, so that `comdrv N` still finds the session.
void control_port_reopened(uint16_t number, const port_entry& entry);

// The socket's path, "" before control_listen made it.
const std::string& control_socket_path();

// What a request needs of the driver's port (implemented by the driver).
struct control_target {
    const port_ops* ops = nullptr;
    void* handle = nullptr;    // nullptr while the port is not open (lost)
    unsigned long opened = 0;  // counts the port's opens: a reopen is a new line
    port_entry entry;
};
bool comdrv_control_target(uint16_t number, control_target& target);
// The port's entry from now on, reopens included.
void comdrv_control_entry(uint16_t number, const port_entry& entry);
