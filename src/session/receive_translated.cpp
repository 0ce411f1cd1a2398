// What arrives from a far end whose line ends or character set are not
// the terminal's (lf=crlf, charset=): the terminal loop hands its blocks
// here only while one of them is in force, so that the plain block path
// costs nothing more.
//
// The loop's rules hold as they are: a CR gets its LF (cr=crlf), every
// byte up to ESC and those of an escape sequence pass vt_watch, and the
// capture holds the line's own bytes with the line ends as the screen
// shows them. What changes is that a bare LF is shown and captured as CR
// LF, and that the screen gets the text in the terminal's set.
#include <cstring>

#include "commands/commands.h"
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

void capture(int ch)
{
    if (capture_is_open())
        capture_write(ch);
}

// One byte that needs its own handling: a line end, ESC, or a byte of an
// escape sequence.
void receive_byte(int ch, int settings, int converting)
{
    uint8_t cr = CR;
    uint8_t lf = LF;
    uint8_t byte = static_cast<uint8_t>(ch);
    bool add_cr = ch == LF && (settings & term_lf_crlf) && !after_cr;
    bool add_lf = ch == CR && !(settings & term_cr_only);
    if (add_cr)
        show(&cr, 1, converting);
    show(&byte, 1, converting);
    if (add_lf)
        show(&lf, 1, converting);
    if (add_cr)
        capture(CR);
    capture(ch);
    if (add_lf)
        capture(LF);
    if (ch <= vt_watch_limit)
        vt_watch(ch);
    after_cr = ch == CR;
}

// How many of the n bytes are text to be shown as a block: up to the
// first CR, ESC or (lf=crlf) LF; none while an escape sequence is read.
size_t text_run(const uint8_t* bytes, size_t n, int settings)
{
    if (vt_watch_limit > ESC)
        return 0;
    for (uint8_t stop : {CR, ESC, (settings & term_lf_crlf) ? LF : CR})
        if (const void* at = std::memchr(bytes, stop, n))
            n = static_cast<size_t>(static_cast<const uint8_t*>(at) - bytes);
    return n;
}

}  // namespace

int receive_translated(const uint8_t* waiting, size_t n, int settings)
{
    int converting = (settings & term_charset) && charset_use(com_charset());
    size_t run = text_run(waiting, n < block_max ? n : block_max, settings);
    if (run == 0) {
        receive_byte(com_getc(), settings, converting);
        return 1;
    }
    uint8_t text[block_max];
    com_take_run(text, run);
    show(text, run, converting);
    if (capture_is_open())
        capture_write_block(text, run);
    after_cr = 0;
    return 1;
}
