#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"

void send_char(int ch)
{
    send_char_with(ch, com_settings());
}

void send_char_with(int ch, int settings)
{
    ch &= 0xFF;
    if (ch == CR)
        return;
    if (ch == LF)
        ch = CR;
    // A host that echoes shows what it got; the local echo would double
    // it.
    if (ch != NUL && !(settings & term_echo_off)) {
        screen_putc(ch);
        if (ch == CR)
            screen_putc(LF);
    }
    if (ch != CR) {
        com_putc(ch);
        return;
    }
    // The line end as the far end wants it (enter=): CR, CR LF or LF.
    int enter = settings & term_enter_mask;
    if (enter != term_enter_lf) {
        com_putc(CR);
        if (enter == 0 || com_timed_out())
            return;
    }
    com_putc(LF);
}
