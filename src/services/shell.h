// The command interpreter: the user's shell.
#pragma once

// Runs `line` through $SHELL -c (or /bin/sh -c) and waits for it to end,
// with the terminal as the user had it before the session and the default
// signal dispositions; the session's terminal modes come back afterwards.
// Returns the shell's exit status, or -1 when it could not be started.
int shell_run(const char* line);
