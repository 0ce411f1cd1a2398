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

// Makes the session's control socket for port `number` (once; later calls
// do nothing) and names it in SOLKAV_CONTROL for the programs the session
// starts. The socket is removed when the program exits. "" when it was
// made, else why not (said on standard error too, as a line about the
// port). The serial service has it called when a data operation first
// names the port (comdrv_on_port_in_use); the requests reach the port
// through port_access.h.
std::string control_listen(uint16_t number, const port_entry& entry);

// The socket's path, "" before control_listen made it.
const std::string& control_socket_path();

// The program is a hold: nobody types at it but the clients that attach,
// and a `release` request ends it through `release` (with `force` even
// while a client types), which gives the answer's status and text.
using control_release_fn = int (*)(bool force, std::string& text);
void control_serve_hold(control_release_fn release);
