// input=hex: typed keys are hex digits, two a byte. A byte goes down the
// line at its second digit, as it is (no line-end translation, no
// character set), captured as a typed key is unless the host echoes; the
// digits are shown with a blank after each byte, never captured. Blanks
// are passed over; Enter ends the row on the screen and sends nothing; a
// key that is no hex digit, or Enter after a lone digit (which is then
// dropped), rings the bell.
#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"

namespace {

int pending = -1;  // the first digit of a byte, -1 when none

int digit_value(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

void bell()
{
    screen_putc(BEL);
}

void send_byte(int byte)
{
    int settings = com_settings();
    if (!com_gone()) {
        screen_putc(' ');
        if (!(settings & term_echo_off) && capture_is_open())
            capture_write(byte);
    }
    com_putc(byte);
}

}  // namespace

void hex_input_key(int ch)
{
    ch &= 0xFF;
    if (ch == ' ' || ch == '\t')
        return;
    if (ch == CR || ch == LF) {
        if (pending >= 0) {
            pending = -1;
            bell();
            return;
        }
        screen_putc(CR);
        screen_putc(LF);
        return;
    }
    int value = digit_value(ch);
    if (value < 0) {
        bell();
        return;
    }
    if (!com_gone())
        screen_putc(ch);
    if (pending < 0) {
        pending = value;
        return;
    }
    int byte = pending * 16 + value;
    pending = -1;
    send_byte(byte);
}

void hex_input_reset()
{
    pending = -1;
}
