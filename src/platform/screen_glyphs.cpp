// Prompt echo in the locale's character set. Whatever is typed at a prompt
// is drawn as a visible glyph: no byte of it may reach the terminal as a
// control, since even a decoded character such as U+009B is a CSI to some
// terminals.
#include "platform/screen_glyphs.h"

#include <climits>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint8_t bel = 0x07;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t del = 0x7F;

// How code page 437 draws the control characters, as the PC screen shows
// them when they are written into it.
constexpr wchar_t cp437_controls[32] = {
    L' ',    L'\u263A', L'\u263B', L'\u2665', L'\u2666', L'\u2663', L'\u2660', L'\u2022',
    L'\u25D8', L'\u25CB', L'\u25D9', L'\u2642', L'\u2640', L'\u266A', L'\u266B', L'\u263C',
    L'\u25BA', L'\u25C4', L'\u2195', L'\u203C', L'\u00B6', L'\u00A7', L'\u25AC', L'\u21A8',
    L'\u2191', L'\u2193', L'\u2192', L'\u2190', L'\u221F', L'\u2194', L'\u25B2', L'\u25BC',
};
constexpr wchar_t cp437_del = L'\u2302';
constexpr wchar_t replacement = L'\uFFFD';

// The bytes of a character not yet complete. They are decoded afresh from
// the initial shift state each time, so no mbstate_t is carried along.
struct glyph_state {
    uint8_t held[MB_LEN_MAX];
    size_t held_len;
};

// One drawn character: the input bytes it took and the columns it filled.
struct glyph_group {
    size_t bytes;
    int cells;
};

glyph_state echo_state;

// A glyph the locale's charset cannot hold is drawn as '?'.
size_t put_wide(wchar_t wc, char* out)
{
    char buf[MB_LEN_MAX];
    mbstate_t st {};
    size_t n = wcrtomb(buf, wc, &st);
    if (n == static_cast<size_t>(-1) || n == 0 || n > MB_LEN_MAX) {
        out[0] = '?';
        return 1;
    }
    std::memcpy(out, buf, n);
    return n;
}

bool is_control_char(wchar_t wc)
{
    return wc < 0x20 || (wc >= 0x7F && wc < 0xA0);
}

// Draws the byte `ch` arriving in state `s`; fills up to two groups (a held
// character broken by `ch` and `ch` itself) and returns the output length.
size_t step(glyph_state& s, uint8_t ch, char* out, glyph_group* groups, int* n_groups)
{
    *n_groups = 0;
    size_t len = 0;

    if (s.held_len == 0) {
        if (ch == lf || ch == bel) {
            out[0] = static_cast<char>(ch);
            groups[(*n_groups)++] = {1, 0};
            return 1;
        }
        if (ch < 0x20 || ch == del) {
            len = put_wide(ch == del ? cp437_del : cp437_controls[ch], out);
            groups[(*n_groups)++] = {1, 1};
            return len;
        }
    }

    s.held[s.held_len++] = ch;
    wchar_t wc = 0;
    mbstate_t st {};
    size_t r = mbrtowc(&wc, reinterpret_cast<const char*>(s.held), s.held_len, &st);

    if (r == static_cast<size_t>(-2) && s.held_len < MB_LEN_MAX)
        return 0;
    if (r == static_cast<size_t>(-1) && s.held_len > 1) {
        // The held bytes were a character cut short; `ch` may start the next.
        size_t broken = s.held_len - 1;
        s.held_len = 0;
        len = put_wide(replacement, out);
        groups[(*n_groups)++] = {broken, 1};
        int more = 0;
        len += step(s, ch, out + len, groups + 1, &more);
        *n_groups += more;
        return len;
    }

    size_t took = s.held_len;
    s.held_len = 0;
    int width = -1;
    if (r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2) && r != 0
        && !is_control_char(wc))
        width = wcwidth(wc);
    if (width < 0) {
        len = put_wide(replacement, out);
        groups[(*n_groups)++] = {took, 1};
        return len;
    }
    std::memcpy(out, s.held, took);
    groups[(*n_groups)++] = {took, width};
    return took;
}

}  // namespace

void glyph_reset()
{
    echo_state.held_len = 0;
}

size_t glyph_held()
{
    return echo_state.held_len;
}

size_t glyph_render(uint8_t ch, char* out)
{
    glyph_group groups[2];
    int n_groups = 0;
    return step(echo_state, ch, out, groups, &n_groups);
}

size_t glyph_last_char(const uint8_t* text, size_t n, int* cells)
{
    glyph_state s {};
    glyph_group groups[2];
    glyph_group last {0, 0};
    char out[2 * MB_LEN_MAX + MB_LEN_MAX];
    for (size_t i = 0; i < n; i++) {
        int n_groups = 0;
        step(s, text[i], out, groups, &n_groups);
        if (n_groups > 0)
            last = groups[n_groups - 1];
    }
    if (s.held_len > 0)
        last = {s.held_len, 0};
    *cells = last.cells;
    return last.bytes;
}
