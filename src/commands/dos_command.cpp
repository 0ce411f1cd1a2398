#include <string>

#include "commands/commands.h"
#include "device/command_shell.h"
#include "device/console.h"

namespace {

// While the command has the terminal: a script's text goes down the line,
// its echo shown once the session is back.
void send_script_text()
{
    echo_hold();
    script_send_all();
}

}  // namespace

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
    else {
        shell_script_sender(send_script_text);
        int result = shell_execute(cmd_line);
        shell_script_sender(nullptr);
        if (result == command_stopped)
            msg_printf("\nThe command stopped; it was ended, as nothing here could continue it.\n");
        // Nothing of a command outlives it: background jobs it left are
        // ended with it.
        else if (int left = command_left_running())
            msg_printf("\nEnded what the command left running (%s process%s).\n",
                       std::to_string(left).c_str(), left == 1 ? "" : "es");
    }
    msg_printf("\n++< Return to Terminal >++\n");
    echo_release();
}
