// The command interpreter.
#pragma once

#include <string>

// Runs `line` through the user's shell and waits for it to end. Returns 0
// when it ended, whatever it made of the line (that is not reported), and
// command_stopped when it stopped instead and was ended.
constexpr int command_stopped = 1;
int shell_execute(const char* line);

// How many processes the last command left running when it ended; they
// were ended.
int command_left_running();

// A receive the far end started: `line` run in the directory `dir` (from
// receive_dir_open), the keyboard kept: `keys` is called when keys wait,
// reads them and returns 1 to end the command. Returns the command's exit
// status, or one of these when it was ended: it stopped, it was handed
// all the port's zmodemmax= allows, or `keys` ended it.
constexpr int receive_stopped = -2;
constexpr int receive_cut_off = -3;
constexpr int receive_ended_by_key = -4;
int receive_execute(const char* line, int dir, int (*keys)());

// The directory a receive puts its files in, as the port's zmodem=
// setting names it: a descriptor, or -1 with the reason in `error`;
// `shown` names it. receive_dir_entries counts the names it holds.
int receive_dir(std::string& shown, std::string& error);
long receive_dir_count(int dir);
void receive_dir_done(int dir);

// Monotonic milliseconds.
long long command_clock_ms();

// 1 when the shell finds `program` by its name.
int command_available(const char* program);

// While a command runs, `send` is called when a script's text waits to go
// down the line (nullptr: it waits for the session).
void shell_script_sender(void (*send)());
