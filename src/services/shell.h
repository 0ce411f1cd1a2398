// The command interpreter: the user's shell.
#pragma once

// What shell_run gives for a command that was ended rather than left to
// end: it stopped (a stop signal, such as kill -STOP $$ in the line, in any
// process of its group), a receive was handed all the line's zmodemmax=
// allows, or the keyboard ended a receive.
constexpr int shell_stopped = -2;
constexpr int shell_cut_off = -3;
constexpr int shell_ended_by_key = -4;

// Runs `line` through $SHELL -c (or /bin/sh -c) in a process group of its
// own, and waits for it to end, with the terminal as the user had it
// before the session (its foreground group) and the default signal
// dispositions; the session's terminal modes come back afterwards. What
// the command leaves running is ended (shell_left_running). Ctrl-\ typed
// ends the session (status 128 + SIGQUIT) and the command with it.
// Returns the shell's exit status (128 + signal when a signal ended it),
// -1 when it could not be started, or shell_stopped.
int shell_run(const char* line);

// The same for a receive the far end started: in the directory `dir_fd`,
// and the keyboard stays with the session (the terminal raw, the command
// in the background reading /dev/null, its standard error shown through
// the console). `keys` is called when keys wait; it reads them, and
// returns true to end the command. The line's bytes handed to it count
// against the port's zmodemmax=. Returns as shell_run does, or
// shell_cut_off, shell_ended_by_key.
int shell_run_receive(const char* line, int dir_fd, bool (*keys)());

// How many processes the last command left running when its shell ended,
// ended since.
int shell_left_running();

// True when `program` is an executable file in a directory of PATH, as
// the shell would find it by its name.
bool shell_finds(const char* program);

// While a command runs: called when a script's text waits to go down the
// line (the session sends it meanwhile), or nullptr.
void shell_on_script(void (*send)());

// Monotonic milliseconds, for the pauses between receives.
long long shell_clock_ms();
