#include "commands/commands.h"
#include "device/com_port.h"
#include "device/command_shell.h"
#include "device/console.h"

// zmodem=auto: the far end's sz has begun a send. The driver held its
// header back; rz gets it on the lent line, run as an F5 command would
// be, in the session's directory. Without rz the header is shown as it
// came, after a note that says why nothing started.
int receive_zmodem()
{
    if (!com_zmodem_begun())
        return 0;
    com_zmodem_release();
    if (!command_available("rz")) {
        msg_printf("\nZMODEM send not received: no rz on PATH (lrzsz is not installed)\n");
        return 1;
    }
    msg_printf("\n===< Dos execute here >===\n");
    if (shell_execute("rz <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\"") == command_stopped)
        msg_printf("\nThe command stopped; it was ended, as nothing here could continue it.\n");
    msg_printf("\n++< Return to Terminal >++\n");
    return 1;
}
