#include "device/command_shell.h"

#include "services/shell.h"

// The shell gets the terminal only once everything the session printed is
// on it (shell_run hands the terminal over that way).
void shell_execute(const char* line)
{
    shell_run(line);
}
