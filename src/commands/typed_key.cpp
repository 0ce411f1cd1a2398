#include "commands/commands.h"
#include "device/com_port.h"

namespace {

// A typed key goes to an open capture, a CR with an LF after it.
void capture_typed(int ch)
{
    if (!capture_is_open())
        return;
    capture_write(ch);
    if (ch == CR && capture_is_open())
        capture_write(LF);
}

}  // namespace

void type_key(int ch)
{
    int settings = com_settings();
    if (settings & term_input_line)
        line_input_key(ch);
    else if (settings & term_input_hex)
        hex_input_key(ch);
    else
        type_key_as_typed(ch);
}

void type_key_as_typed(int ch)
{
    int settings = com_settings();
    if ((settings & term_bs_del) && (ch == BS || ch == DEL)) {
        // The host's erase character, shown and captured as the Backspace
        // it stands for, as a received DEL is.
        if (!(settings & term_echo_off)) {
            capture_typed(BS);
            echo_show(BS);
        }
        send_char_with(DEL, term_echo_off | (settings & term_charset));
        return;
    }
    if ((settings & term_charset) && ch >= ' ' && ch != DEL) {
        // Text in the terminal's set, sent and captured in the far end's.
        uint8_t typed = static_cast<uint8_t>(ch);
        send_text(&typed, 1, settings, true);
        return;
    }
    if (!(settings & term_echo_off))
        capture_typed(ch);
    if (ch == CR)
        ch = LF;
    send_char_with(ch, settings);
}
