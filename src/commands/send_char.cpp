#include <algorithm>
#include <string>

#include "commands/commands.h"
#include "device/arrival_stamp.h"
#include "device/charset.h"
#include "device/com_port.h"
#include "device/console.h"

namespace {

bool holding;
std::string held;

}  // namespace

void echo_show(int ch)
{
    uint8_t byte = static_cast<uint8_t>(ch);
    stamp_shown_locally(&byte, 1);
    if (!holding)
        screen_putc(ch);
    else if (held.size() < echo_held_max)
        held += static_cast<char>(ch);
}

void echo_show_block(const uint8_t* bytes, size_t n)
{
    stamp_shown_locally(bytes, n);
    if (!holding)
        screen_write(bytes, n);
    else
        held.append(reinterpret_cast<const char*>(bytes),
                    std::min(n, echo_held_max - std::min(echo_held_max, held.size())));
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
    // The swap frees the buffer's memory, which clear() would keep.
    std::string().swap(held);
}

namespace {

// One byte for the line: with charset= in force, in the far end's set, so
// that a wide set's host gets its control characters (Enter among them)
// as characters of its own too.
void line_putc(int ch, int settings)
{
    if (!(settings & term_charset) || !charset_use(com_charset())) {
        com_putc(ch);
        return;
    }
    uint8_t byte = static_cast<uint8_t>(ch);
    for (char unit : charset_to_line(&byte, 1)) {
        com_putc(static_cast<uint8_t>(unit));
        if (com_timed_out())
            return;
    }
}

}  // namespace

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
    // it. A key that goes nowhere (the port is gone) is not shown.
    if (ch != NUL && !(settings & term_echo_off) && !com_gone()) {
        echo_show(ch);
        if (ch == CR)
            echo_show(LF);
    }
    if (ch != CR) {
        line_putc(ch, settings);
        return;
    }
    // The line end as the far end wants it (enter=): CR, CR LF or LF.
    int enter = settings & term_enter_mask;
    if (enter != term_enter_lf) {
        line_putc(CR, settings);
        if (enter == 0 || com_timed_out())
            return;
    }
    line_putc(LF, settings);
}

namespace {

bool is_control(uint8_t ch)
{
    return ch < 0x20 || ch == DEL;
}

}  // namespace

int send_text(const uint8_t* text, size_t n, int settings, bool capture)
{
    bool convert = (settings & term_charset) && charset_use(com_charset());
    for (size_t i = 0; i < n;) {
        if (!convert || is_control(text[i])) {
            send_char_with(text[i++], settings);
            if (com_timed_out())
                return 0;
            continue;
        }
        // A run of text: echoed as typed, sent (and captured) in the far
        // end's set.
        size_t end = i;
        while (end < n && !is_control(text[end]))
            end++;
        if (!(settings & term_echo_off) && !com_gone())
            echo_show_block(text + i, end - i);
        std::string_view line = charset_to_line(text + i, end - i);
        if (capture && !(settings & term_echo_off))
            capture_write_block(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        for (char ch : line) {
            com_putc(static_cast<uint8_t>(ch));
            if (com_timed_out())
                return 0;
        }
        i = end;
    }
    return 1;
}
