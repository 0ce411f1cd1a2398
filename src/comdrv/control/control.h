// Line control from outside the session: the driver listens on a Unix
// socket of its own, and the comdrv tool (from an F5 command, or another
// terminal of the same user) asks it for a BREAK, new settings or the
// modem lines of the session's port. Requests are answered inside the
// program's waits like any other event: no thread, and no timer while
// nothing is asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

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

// A script's text for the line (a send through the control socket): the
// rest of the piece now due, in one run; 0 when none waits. The session
// takes it where it takes typed keys and says how much it has handed to
// the line with comdrv_script_taken, which gives what is left of the
// piece; with `refused` (the line took nothing for the stall bound) the
// rest of the piece is dropped and its sender told. A piece begun is
// finished before any other text.
size_t comdrv_script_text(uint16_t port, const uint8_t** bytes);
// A word that is nonzero while a script's text waits: the session looks
// at it each pass for the cost of one load.
const int* comdrv_script_flag();
size_t comdrv_script_taken(uint16_t port, size_t n, int refused);

// The program is a hold: nobody types at it but the clients that attach,
// and a `release` request ends it through `release` (with `force` even
// while a client types), which gives the answer's status and text.
using control_release_fn = int (*)(bool force, std::string& text);
void control_serve_hold(control_release_fn release);
