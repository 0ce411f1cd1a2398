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
        screen_putc(ch);
        if (ch == CR)
            screen_putc(LF);
    }
    com_putc(ch);
}
