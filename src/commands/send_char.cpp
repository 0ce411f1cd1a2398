#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"

void send_char(int ch)
{
    ch &= 0xFF;
    if (ch == CR)
        return;
    if (ch == LF)
        ch = CR;
    if (ch != NUL) {
        // A host that echoes shows what it got; the local echo would
        // double it. A DEL sent as the erase character shows as the
        // Backspace it stands for, as a received DEL does.
        int settings = com_settings();
        if (!(settings & term_echo_off)) {
            screen_putc(ch == DEL && (settings & term_bs_del) ? BS : ch);
            if (ch == CR)
                screen_putc(LF);
        }
    }
    com_putc(ch);
}
