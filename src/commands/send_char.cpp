#include <string>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"

namespace {

bool holding;
std::string held;

}  // namespace

void echo_show(int ch)
{
    if (!holding)
        screen_putc(ch);
    else if (held.size() < echo_held_max)
        held += static_cast<char>(ch);
}

void echo_hold()
{
    holding = true;
}

void echo_release()
{
    holding = false;
    if (held.empty())
        return;
    screen_write(reinterpret_cast<const uint8_t*>(held.data()), held.size());
    std::string().swap(held);
}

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
        echo_show(ch);
        if (ch == CR)
            echo_show(LF);
    }
    com_putc(ch);
}
