#include "device/command_shell.h"

#include "services/shell.h"

// The shell gets the terminal only once everything the session printed is
// on it (shell_run hands the terminal over that way).
int shell_execute(const char* line)
{
    return shell_run(line) == shell_stopped ? command_stopped : 0;
}

int command_available(const char* program)
{
    return shell_finds(program) ? 1 : 0;
}

void shell_script_sender(void (*send)())
{
    shell_on_script(send);
}
