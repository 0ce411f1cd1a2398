#include "device/command_shell.h"

#include "platform/dos_console.h"
#include "platform/shell.h"

void shell_execute(const char* line)
{
    // What the session printed must be on the terminal before the shell
    // writes to it.
    con_flush();
    shell_run(line);
}
