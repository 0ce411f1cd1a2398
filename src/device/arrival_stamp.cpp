#include "device/arrival_stamp.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/com_port.h"
#include "device/console.h"
#include "pc/chars.h"
#include "services/serial.h"

namespace {

// The next received byte shown begins a line.
bool line_start = true;

// The next line the local echo shows is a typed line of its own.
bool echo_line_start = true;

// The width of the last stamp shown, "[STAMP] ": what each line but the
// first of a block is given room for (before any, the widest there is).
size_t last_width = com_stamp_max + 3;

// "[STAMP] " for a line that begins at wall-clock ms; its length.
size_t stamp_line(long long ms, char* out)
{
    size_t n = com_stamp(ms, out + 1);
    out[0] = '[';
    out[n + 1] = ']';
    out[n + 2] = ' ';
    last_width = n + 3;
    return n + 3;
}

void show_stamp(size_t taken)
{
    // The bytes have just been taken: the arrival of the first of them.
    char text[com_stamp_max + 3];
    size_t length = stamp_line(com_arrival(taken), text);
    screen_write(reinterpret_cast<const uint8_t*>(text), length);
}

// The CRs and LFs among the sixteen bytes at `at`, a bit each from the
// lowest (0: none): one comparison of all sixteen where the processor has
// one.
inline unsigned line_end_bits(const uint8_t* at)
{
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(CR)), _mm_cmpeq_epi8(v, _mm_set1_epi8(LF)));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
#else
    unsigned bits = 0;
    for (unsigned i = 0; i < 16; i++)
        bits |= static_cast<unsigned>(at[i] == CR || at[i] == LF) << i;
    return bits;
#endif
}

// The length of the line of n bytes at `text`: up to and with its first
// CR or LF, or all of them.
size_t line_of(const uint8_t* text, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (unsigned bits = line_end_bits(text + i))
            return i + static_cast<size_t>(std::countr_zero(bits)) + 1;
    for (; i < n; ++i)
        if (text[i] == CR || text[i] == LF)
            return i + 1;
    return n;
}

}  // namespace

int stamps_wanted()
{
    return (com_settings() & term_stamp) != 0;
}

size_t stamp_line_length(const uint8_t* bytes, size_t n)
{
    return line_of(bytes, n);
}

void stamp_received(const uint8_t* bytes, size_t n, int in_sequence)
{
    if (n == 0)
        return;
    if (line_start && !in_sequence && bytes[0] != CR && bytes[0] != LF) {
        show_stamp(n);
        line_start = false;
    }
    uint8_t last = bytes[n - 1];
    if (last == CR || last == LF)
        line_start = true;
    else if (!in_sequence)
        line_start = false;
}

size_t stamp_text_for_room(const uint8_t* text, size_t n, size_t room, int add_lf)
{
    size_t taken = line_of(text, n);
    if (taken >= room)
        return room > 0 ? room : 1;
    size_t shown = taken + (add_lf && text[taken - 1] == CR);
    while (taken < n) {
        size_t line = line_of(text + taken, n - taken);
        size_t need = line + (add_lf && text[taken + line - 1] == CR);
        if (text[taken] != CR && text[taken] != LF)
            need += last_width;
        if (shown + need > room)
            break;
        shown += need;
        taken += line;
    }
    return taken;
}

void stamp_show_text(const uint8_t* text, size_t n, const uint8_t* shown, int add_lf)
{
    size_t written = 0;  // of `shown`
    size_t at = 0;       // where the line begins in `shown`
    for (size_t taken = 0; taken < n;) {
        size_t line = line_of(text + taken, n - taken);
        if (line_start && text[taken] != CR && text[taken] != LF) {
            screen_write(shown + written, at - written);
            written = at;
            show_stamp(n - taken);
        }
        uint8_t last = text[taken + line - 1];
        line_start = last == CR || last == LF;
        at += line + (add_lf && last == CR);
        taken += line;
    }
    screen_write(shown + written, at - written);
}

void stamp_shown_locally(const uint8_t* bytes, size_t n)
{
    if (n == 0)
        return;
    // A typed line's beginning is one line of the session for a stamp
    // that counts from the previous line; it has no stamp of its own.
    if (echo_line_start && bytes[0] != CR && bytes[0] != LF && stamps_wanted())
        com_stamp_sent();
    echo_line_start = bytes[n - 1] == CR || bytes[n - 1] == LF;
    if (echo_line_start)
        line_start = true;
}

void stamp_session_start()
{
    line_start = true;
    echo_line_start = true;
}

void stamp_row(size_t taken)
{
    show_stamp(taken);
}
