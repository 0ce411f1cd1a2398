#include <algorithm>
#include <cstring>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"
#include "pc/scan_codes.h"
#include "session/session.h"

namespace {

// Every received byte and every typed ordinary key goes to an open
// capture, each CR followed by an LF (unless the host ends its lines
// itself).
void apply_capture_rule(int ch, int add_lf)
{
    if (!capture_is_open())
        return;
    capture_write(ch);
    if (ch == CR && add_lf && capture_is_open())
        capture_write(LF);
}

// A received byte up to ESC (the line ends among them) or inside the
// host's escape sequence, out of the way of plain text.
void receive_control(int ch)
{
    int add_lf = ch == CR && !(com_settings() & term_cr_only);
    if (add_lf)
        screen_putc(LF);
    apply_capture_rule(ch, add_lf);
    vt_watch(ch);
}

// A received byte that needs its own handling, shown and captured.
void receive_one(int ch)
{
    screen_putc(ch);
    if (ch <= vt_watch_limit)
        receive_control(ch);
    else if (capture_is_open())
        capture_write(ch);
}

// How many of the n received bytes are plain text, shown and captured as
// they are: up to the first CR (its LF) or ESC, none while the host's
// escape sequence is being read (each of its bytes is watched).
size_t plain_text(const uint8_t* bytes, size_t n)
{
    if (vt_watch_limit > ESC)
        return 0;
    if (const void* cr = std::memchr(bytes, CR, n))
        n = static_cast<size_t>(static_cast<const uint8_t*>(cr) - bytes);
    if (const void* esc = std::memchr(bytes, ESC, n))
        n = static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes);
    return n;
}

constexpr size_t receive_block = 8192;  // the most shown at once

// Takes what arrived and shows it, and captures it: the plain text up to
// the next byte that needs its own handling, no more than the screen takes
// before the keyboard is looked at again, or else that one byte. Returns 1
// when something had arrived.
int receive_arrived()
{
    const uint8_t* waiting = nullptr;
    size_t n = com_arrived(&waiting);
    if (n == 0)
        return 0;
    n = std::min({n, screen_room_before_key_look(), receive_block});
    size_t plain = plain_text(waiting, n);
    if (plain == 0) {
        receive_one(com_getc());
        return 1;
    }
    uint8_t text[receive_block];
    com_take_run(text, plain);
    screen_write(text, plain);
    capture_write_block(text, plain);
    return 1;
}

// Acts on one extended key; returns 0 for F10.
int dispatch(int scan_code)
{
    switch (scan_code) {
    case KEY_F1: upload_file(); break;
    case KEY_F2: toggle_capture(); break;
    case KEY_F5: run_dos_command(); break;
    case KEY_F10: return 0;
    case KEY_HOME: show_guidance(); break;
    default:
        if (com_settings() & term_vt_keys)
            send_vt_key(scan_code);
        break;
    }
    return 1;
}

}  // namespace

void terminal_loop()
{
    msg_printf("\n\t      <<** Terminal mode Start **>>");
    show_guidance();
    vt_watch_reset();

    int running = 1;
    while (running) {
        int received = receive_arrived();
        // A script's text goes out as typed keys do, a piece at a time.
        if (script_due()) {
            script_send_some();
            continue;
        }
        if (!key_ready()) {
            // Nothing moved in this pass: rather than spin, wait until
            // the line or the keyboard has something.
            if (!received)
                wait_for_traffic();
            continue;
        }
        // The end of the keyboard's input ends the session as F10 does,
        // once every key before it has been acted on.
        if (key_input_ended())
            break;
        int ch = key_read();
        if (ch != 0) {
            type_key(ch);
            continue;
        }
        running = dispatch(key_read());
    }

    if (capture_is_open())
        capture_end();
}
