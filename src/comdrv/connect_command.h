// onconnect=CMD: the command run in the background at every open and
// reopen of the port, through $SHELL -c (else /bin/sh), with SOLKAV_CONTROL
// set (so that it can reach the session with comdrv) and standard input
// from /dev/null. What it writes is shown line by line among the received
// lines, never inside one (at a line's end, or once the line has been
// quiet), and goes into the line's record as its events; it reaches the
// line only through the session (comdrv send). Whatever of it still runs
// is ended with the session.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace comdrv {
struct port;
}

// Some port's command is due (port.onconnect_due): it is started from the
// next wait, once the port is the session's.
void connect_command_due();

// Lines of the port's commands wait to be shown, and whether they may be
// shown now: nothing received waits to be taken, and the last byte
// received ended a line or the line has been quiet since.
bool connect_output_waiting(uint16_t port);
bool connect_output_due(const comdrv::port& p);
// Shows them, on the screen and in the record.
void connect_output_show(comdrv::port& p);

// The session ends: whatever of the commands still runs is ended (SIGTERM,
// SIGKILL after a while), before the record's last line.
void connect_commands_end();
