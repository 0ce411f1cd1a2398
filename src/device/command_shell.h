// The command interpreter.
#pragma once

// Runs `line` through the user's shell and waits for it to end. Returns 0
// when it ended, whatever it made of the line (that is not reported), and
// command_stopped when it stopped instead and was ended.
constexpr int command_stopped = 1;
int shell_execute(const char* line);

// 1 when the shell finds `program` by its name.
int command_available(const char* program);

// While a command runs, `send` is called when a script's text waits to go
// down the line (nullptr: it waits for the session).
void shell_script_sender(void (*send)());
