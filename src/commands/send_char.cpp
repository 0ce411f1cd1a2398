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
    com_putc(ch);
}
