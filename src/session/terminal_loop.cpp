#include <algorithm>
#include <cstring>

#include "commands/commands.h"
#include "device/arrival_stamp.h"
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

// A received byte up to ESC, or inside the host's escape sequence, that
// does not come in a block of text (a CR inside a sequence still ends
// its line).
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
    uint8_t byte = static_cast<uint8_t>(ch);
    if (stamps_wanted())
        stamp_received(&byte, 1, vt_watch_limit > ESC);
    screen_putc(ch);
    if (ch <= vt_watch_limit)
        receive_control(ch);
    else if (capture_is_open())
        capture_write(ch);
}

// How many of the n received bytes are text, taken in blocks: up to the
// first ESC; none while the host's escape sequence is being read (each of
// its bytes is watched). CR and LF outside a sequence change nothing the
// watch follows.
size_t plain_text(const uint8_t* bytes, size_t n)
{
    if (vt_watch_limit > ESC)
        return 0;
    if (const void* esc = std::memchr(bytes, ESC, n))
        n = static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes);
    return n;
}

// The next line of the n bytes of text: up to and with its CR, or all of
// them.
size_t line_length(const uint8_t* text, size_t n)
{
    const void* cr = std::memchr(text, CR, n);
    return cr != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(cr) - text) + 1 : n;
}

// The n bytes of text as shown and captured, each CR followed by an LF,
// into `shown` (room for 2n); their count.
size_t add_line_feeds(const uint8_t* text, size_t n, uint8_t* shown)
{
    size_t count = 0;
    for (size_t line; n > 0; text += line, n -= line) {
        line = line_length(text, n);
        std::memcpy(shown + count, text, line);
        count += line;
        if (text[line - 1] == CR)
            shown[count++] = LF;
    }
    return count;
}

constexpr size_t receive_block = 8192;  // the most taken at once

// An extended key read while the console had no room for received text:
// acted on once the block has been shown (-1: none).
int held_scan_code = -1;

// Waits for room on the console for received text; its count. Meanwhile
// the keyboard is watched: an ordinary key goes out at once, echoed and
// captured where it comes among the received bytes; an extended key waits
// until the block has been shown, and no key after it is read before.
size_t wait_console_room()
{
    size_t room = 0;
    for (screen_reserve(&room); room < 2; screen_reserve(&room)) {
        int keys = held_scan_code < 0 && !key_input_ended();
        if (!screen_wait_room(keys))
            continue;
        int ch = key_read();
        if (ch == 0)
            held_scan_code = key_read();
        else if (!host_key_chord(ch, 0, type_key))
            type_key(ch);
    }
    return room;
}

// stamp=on: the lines that fit in the room with their stamps, shown each
// after its stamp and captured without them.
void receive_stamped(const uint8_t* waiting, size_t n, size_t room, int add_lf)
{
    n = stamp_text_for_room(waiting, n, room, add_lf);
    uint8_t text[receive_block];
    com_take_run(text, n);
    uint8_t line_ends[2 * receive_block];
    const uint8_t* shown = text;
    size_t count = n;
    if (add_lf) {
        count = add_line_feeds(text, n, line_ends);
        shown = line_ends;
    }
    stamp_show_text(text, n, shown, add_lf);
    capture_write_block(shown, count);
}

// Takes what arrived, shows it and captures it: a block of text with its
// line ends, no more than the console has room for and the screen takes
// before the keyboard is looked at again, or else the one byte that needs
// its own handling. Returns 1 when something had arrived.
int receive_arrived()
{
    int settings = com_settings();
    int add_lf = !(settings & term_cr_only);
    const uint8_t* waiting = nullptr;
    size_t n = com_arrived(&waiting);
    if (n == 0)
        return 0;
    if (settings & term_input_line)
        line_input_hide();
    size_t room = 0;
    screen_reserve(&room);
    if (room < 2) {
        room = wait_console_room();
        n = com_arrived(&waiting);
        if (n == 0)
            return 1;
    }
    size_t look = screen_room_before_key_look();
    if (settings & term_show_hex)
        return receive_hex(waiting, std::min({n, look, std::max<size_t>(1, room / 8)}), settings);
    if (settings & (term_lf_crlf | term_charset))
        return receive_translated(waiting, std::min({n, look, room / 2}), settings);
    // A CR at the end of the room still has its LF after it.
    size_t limit = std::min(look, add_lf ? room - 1 : room);
    n = plain_text(waiting, std::min({n, receive_block, limit}));
    if (n == 0) {
        receive_one(com_getc());
        return 1;
    }
    if (settings & term_stamp) {
        receive_stamped(waiting, n, limit, add_lf);
        return 1;
    }
    if (capture_is_open()) {
        uint8_t shown[2 * receive_block];
        size_t count = com_take_lines(shown, n, limit, add_lf);
        screen_write(shown, count);
        capture_write_block(shown, count);
        return 1;
    }
    // Straight from the line into the console's buffer.
    uint8_t* at = screen_reserve(&room);
    screen_commit(com_take_lines(at, n, limit, add_lf));
    return 1;
}

// Acts on one extended key; returns 0 for F10.
int dispatch(int scan_code)
{
    if ((com_settings() & term_input_line) && line_input_extended(scan_code))
        return 1;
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

// Acts on a typed key: an ordinary one (ch), or an extended one (ch 0 and
// its scan code); returns 0 for F10.
int act_on_key(int ch, int scan_code)
{
    if (host_key_chord(ch, scan_code, type_key))
        return 1;
    if (ch != 0) {
        type_key(ch);
        return 1;
    }
    return dispatch(scan_code);
}

}  // namespace

void terminal_loop()
{
    msg_printf("\n\t      <<** Terminal mode Start **>>");
    show_guidance();
    vt_watch_reset();
    stamp_session_start();

    int running = 1;
    while (running) {
        int received = receive_arrived() || receive_zmodem();
        if (held_scan_code >= 0) {
            int scan_code = held_scan_code;
            held_scan_code = -1;
            running = act_on_key(0, scan_code);
            continue;
        }
        // A script's text goes out as typed keys do, a piece at a time.
        if (script_due()) {
            script_send_some();
            continue;
        }
        if (!key_ready()) {
            // Nothing moved in this pass: rather than spin, wait until
            // the line or the keyboard has something.
            if (!received) {
                line_input_show();
                wait_for_traffic();
            }
            continue;
        }
        // The end of the keyboard's input ends the session as F10 does,
        // once every key before it has been acted on.
        if (key_input_ended())
            break;
        int ch = key_read();
        running = act_on_key(ch, ch == 0 ? key_read() : 0);
    }

    if (capture_is_open())
        capture_end();
}
