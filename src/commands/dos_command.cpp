#include "commands/commands.h"
#include "device/command_shell.h"
#include "device/console.h"

void run_dos_command()
{
    msg_printf("\nDOS command : ");
    line_status status = read_line(cmd_line);
    if (cmd_line[0] == 0) {
        msg_printf("\r                                                      \r");
        return;
    }
    msg_printf("\n===< Dos execute here >===\n");
    // A line is run as typed or not at all.
    if (const char* why = line_refusal(status, cmd_line, line_for_command))
        msg_printf("not run: %s\n", why);
    else if (shell_execute(cmd_line) == command_stopped)
        msg_printf("\nThe command stopped; it was ended, as nothing here could continue it.\n");
    msg_printf("\n++< Return to Terminal >++\n");
}
