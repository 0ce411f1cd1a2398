#include "device/prompt_text.h"

#include <cwchar>

#include "platform/screen_glyphs.h"

int last_char_bytes(const char* buf, int n, int* cells)
{
    *cells = 0;
    if (n <= 0)
        return 0;
    size_t bytes = glyph_last_char(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), cells);
    // Bytes of an unfinished character that the echo no longer holds were
    // drawn, as one replacement glyph, when a later byte broke them off.
    if (*cells == 0 && bytes > 0 && glyph_held() == 0 && held_char_bytes(buf, n) > 0)
        *cells = 1;
    return static_cast<int>(bytes);
}

int held_char_bytes(const char* buf, int n)
{
    // Decoded from the start, as the echo met the bytes: a byte that
    // cannot continue the held ones ends them and is then taken afresh.
    const size_t broken = static_cast<size_t>(-1);
    const size_t incomplete = static_cast<size_t>(-2);
    std::mbstate_t state{};
    int start = 0;
    for (int i = 0; i < n; i++) {
        size_t r = std::mbrtowc(nullptr, buf + i, 1, &state);
        if (r == broken) {
            state = std::mbstate_t{};
            start = i;
            r = std::mbrtowc(nullptr, buf + i, 1, &state);
        }
        if (r == incomplete)
            continue;
        if (r == broken)
            state = std::mbstate_t{};
        start = i + 1;
    }
    return n - start;
}

void echo_forget_held()
{
    glyph_reset();
}
