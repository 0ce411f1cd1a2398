// A process that stands in a command's process group for the program:
// the terminal sends its Ctrl-\ (SIGQUIT) only to the foreground group,
// the command's while it has the terminal, and the guard passes it on to
// the program.
#pragma once

#include <sys/types.h>

// Starts the guard in process group `pgrp` (which must exist: its leader
// forked and not yet reaped). When the terminal's SIGQUIT reaches the
// group, the guard sends SIGQUIT to this program and ends; any other
// SIGQUIT, SIGTERM, SIGKILL or this program's end ends it quietly. It
// ignores the keyboard's other signals and the terminal's stops. Returns
// its pid, -1 when it could not be started.
pid_t quit_guard_start(pid_t pgrp);
