// The signals that end the session from outside (the terminal window
// closed, kill) and the crashes after which the terminal must still be
// usable.
#pragma once

// Installs the handlers; safe to call more than once.
void signals_install();

// SIGINT ends the program too, as the others do (a program with no
// keyboard of its own: Ctrl-C at the terminal it was started from).
void signals_end_on_interrupt();

// A descriptor that becomes readable when an ending signal arrived, for
// the program's waits to watch.
int signals_fd();

// Ends the program the way F10 would (capture on disk, port and console
// restored), with status 128 + signal, if an ending signal arrived.
void signals_check();

// The ending signal that is ending the program, 0 when none is.
int signals_ending_signal();

// Called once, from the normal flow, just before an ending signal ends the
// program: for what must end with it (a shell command that is running).
// nullptr for nothing.
using ending_fn = void (*)(int sig);
void signals_on_ending(ending_fn fn);

// Called from the crash handler: puts the terminal back, using only
// async-signal-safe calls.
using crash_restore_fn = void (*)();
void signals_on_crash(crash_restore_fn fn);
