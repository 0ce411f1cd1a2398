// The echo's character boundaries for UTF-8, the terminal character set of
// the tests: what the prompt line editor asks of the glyph renderer.
#include <cwchar>

#include "fake/fake_platform.h"
#include "platform/screen_glyphs.h"

void glyph_reset()
{
    fake.glyph_resets++;
    fake.echo_since_reset.clear();
}

// Where the last UTF-8 character of `text` begins, how many bytes it
// wants and how many it has.
struct last_utf8 {
    size_t lead, want, have;
};

static last_utf8 find_last(const uint8_t* text, size_t n)
{
    size_t lead = n - 1;
    while (lead > 0 && n - lead < 4 && (text[lead] & 0xC0) == 0x80)
        lead--;
    uint8_t b = text[lead];
    size_t want = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return {lead, want, n - lead};
}

// How many of the last bytes of `text` begin a UTF-8 character not yet
// complete.
static size_t incomplete_tail(const uint8_t* text, size_t n)
{
    if (n == 0)
        return 0;
    last_utf8 c = find_last(text, n);
    return c.have < c.want ? c.have : 0;
}

// The echo holds the bytes of a UTF-8 character not yet complete among
// those drawn since it last started afresh.
size_t glyph_held()
{
    const std::string& e = fake.echo_since_reset;
    return incomplete_tail(reinterpret_cast<const uint8_t*>(e.data()), e.size());
}

size_t glyph_incomplete_tail(const uint8_t* text, size_t n)
{
    return incomplete_tail(text, n);
}

// A whole character takes the columns wcwidth gives it (the tests set a
// UTF-8 locale); controls and stray bytes one glyph cell; bytes still
// waiting for the rest of their character none.
size_t glyph_last_char(const uint8_t* text, size_t n, int* cells)
{
    *cells = 0;
    if (n == 0)
        return 0;
    last_utf8 c = find_last(text, n);
    if (c.want == 1 || c.have > c.want) {
        *cells = 1;
        return 1;
    }
    if (c.have < c.want)
        return c.have;
    wchar_t wc = text[c.lead] & (0x7F >> c.want);
    for (size_t i = c.lead + 1; i < n; i++)
        wc = wc << 6 | (text[i] & 0x3F);
    int width = wcwidth(wc);
    *cells = width < 0 ? 1 : width;
    return c.want;
}
