// What arrives from a far end whose line ends or character set are not
// the terminal's (lf=crlf, charset=): the terminal loop hands its blocks
// here only while one of them is in force, so that its own block path
// costs nothing more.
//
// The loop's rules hold as they are: a CR gets its LF (cr=crlf), every
// byte of an escape sequence passes vt_watch, and the capture holds the
// line's own bytes with the line ends as the screen shows them. What
// changes is that a bare LF is shown and captured as CR LF (lf=crlf), and
// that the screen gets the text in the terminal's set (charset=): the
// line ends go through the conversion, which passes them unchanged.
#include <cstring>

#include "commands/commands.h"
#include "device/arrival_stamp.h"
#include "device/charset.h"
#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

constexpr size_t block_max = 8192;

int after_cr;  // the last byte taken was a CR: an LF then ends that line

// Shows received bytes, converted when a character set is in force.
void show(const uint8_t* bytes, size_t n, int converting)
{
    if (!converting) {
        screen_write(bytes, n);
        return;
    }
    std::string_view shown = charset_from_line(bytes, n);
    screen_write(reinterpret_cast<const uint8_t*>(shown.data()), shown.size());
}

// The n received bytes with their line ends as they are shown and
// captured, into `out` (room for 2n); their count.
size_t line_ends(const uint8_t* in, size_t n, int settings, uint8_t* out)
{
    bool add_lf = !(settings & term_cr_only);
    bool bare_lf = (settings & term_lf_crlf) != 0;
    size_t count = 0;
    for (size_t i = 0; i < n; i++) {
        uint8_t ch = in[i];
        if (ch == LF && bare_lf && !after_cr)
            out[count++] = CR;
        out[count++] = ch;
        if (ch == CR && add_lf)
            out[count++] = LF;
        after_cr = ch == CR;
    }
    return count;
}

// A byte of an escape sequence (ESC itself among them), shown, captured
// and watched one at a time.
void receive_byte(int ch, int settings, int converting)
{
    uint8_t byte = static_cast<uint8_t>(ch);
    if (settings & term_stamp)
        stamp_received(&byte, 1, vt_watch_limit > ESC);
    uint8_t shown[3];
    size_t n = line_ends(&byte, 1, settings, shown);
    show(shown, n, converting);
    if (capture_is_open())
        capture_write_block(shown, n);
    vt_watch(ch);
}

// How many of the n bytes are text, taken in blocks: up to the first ESC;
// none while an escape sequence is read.
size_t text_run(const uint8_t* bytes, size_t n)
{
    if (vt_watch_limit > ESC)
        return 0;
    if (const void* esc = std::memchr(bytes, ESC, n))
        n = static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes);
    return n;
}

}  // namespace

int receive_translated(const uint8_t* waiting, size_t n, int settings)
{
    int converting = (settings & term_charset) && charset_use(com_charset());
    size_t run = text_run(waiting, n < block_max ? n : block_max);
    if (run == 0) {
        receive_byte(com_getc(), settings, converting);
        return 1;
    }
    // Stamped lines come a line a block, each stamp before its block.
    if (settings & term_stamp)
        run = stamp_line_length(waiting, run);
    uint8_t text[block_max];
    com_take_run(text, run);
    if (settings & term_stamp)
        stamp_received(text, run, 0);
    uint8_t shown[2 * block_max];
    size_t count = line_ends(text, run, settings, shown);
    show(shown, count, converting);
    if (capture_is_open())
        capture_write_block(shown, count);
    return 1;
}
