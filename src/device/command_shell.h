// The command interpreter.
#pragma once

// Runs `line` through the user's shell and waits for it to end; whatever
// the shell makes of it is not reported.
void shell_execute(const char* line);
