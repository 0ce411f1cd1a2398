// The line for a command: while a command started from the session runs,
// the driver lends it the session's line as a pseudo-terminal, so that
// transfer programs (sz, rz, sx, sb) and scripts can use the port that
// the session holds locked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Opens the pseudo-terminal for the line of the session (the port of the
// last data operation) and relays between it and the port in every wait
// from now on. False, with one line on standard error, when it cannot.
// With `counted` (an autostarted receive), the command is handed no more
// than the port's zmodemmax= bytes of the line.
bool comdrv_share_begin(bool counted = false);

// True once a counted command has been handed all it may be: nothing
// more goes to it, and it is to be ended. comdrv_share_most gives the
// bound.
bool comdrv_share_cut_off();
uint64_t comdrv_share_most();

// What the command's environment gets from the driver: "NAME=VALUE" to
// set, or "NAME" alone to take out of what the program inherited (nothing
// to offer: a variable of an outer session must not leak through).
std::vector<std::string> comdrv_command_environment();

// After the command has ended: what it wrote is sent completely (waiting
// while the line takes it, at most 3 seconds without progress), what it
// did not read goes back in front of the receive buffer, and the
// pseudo-terminal is closed.
void comdrv_share_end();
