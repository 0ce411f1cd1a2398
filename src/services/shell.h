// The command interpreter: the user's shell.
#pragma once

// What shell_run gives for a shell that stopped (a stop signal, such as
// kill -STOP $$ in the line): it was ended rather than left stopped.
constexpr int shell_stopped = -2;

// Runs `line` through $SHELL -c (or /bin/sh -c) and waits for it to end,
// with the terminal as the user had it before the session and the default
// signal dispositions; the session's terminal modes come back afterwards.
// Returns the shell's exit status, -1 when it could not be started, or
// shell_stopped.
int shell_run(const char* line);

// True when `program` is an executable file in a directory of PATH, as
// the shell would find it by its name.
bool shell_finds(const char* program);

// While a command runs: called when a script's text waits to go down the
// line (the session sends it meanwhile), or nullptr.
void shell_on_script(void (*send)());
