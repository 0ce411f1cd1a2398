// Renders fuzzed prompt input, as UTF-8 decoded by the echo itself and as
// the C library decodes it in C.UTF-8, and checks that nothing that
// reaches the terminal can act as a control, that glyph_last_char and
// glyph_incomplete_tail agree with the echo, and that on well-formed UTF-8
// both decoders group the bytes alike.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "console/screen_glyphs.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool utf8_locale_set = false;

// What one byte left behind: the echo's held bytes and the last group.
struct after_byte {
    size_t held;
    size_t last;
};

std::vector<after_byte> run(const uint8_t* data, size_t size, size_t most_held, bool by_locale)
{
    glyph_reset();
    std::vector<after_byte> trace;
    std::string drawn;
    for (size_t i = 0; i < size; i++) {
        char out[64];
        for (char& c : out)
            c = 0x55;
        size_t n = glyph_render(data[i], out);
        check(n <= 32);
        for (size_t j = n; j < sizeof out; j++)
            check(out[j] == 0x55);
        for (size_t j = 0; j < n; j++) {
            uint8_t c = static_cast<uint8_t>(out[j]);
            check(c >= 0x20 || c == '\n' || c == '\a');
            check(c != 0x7F);
        }
        drawn.append(out, n);

        int cells = -1;
        size_t last = glyph_last_char(data, i + 1, &cells);
        check(last >= 1 && last <= i + 1);
        check(cells >= 0 && cells <= 2);
        if (n == 0) {
            check(cells == 0 && last < most_held);  // what the echo holds
            check(last == glyph_held());
        } else if (data[i] == '\n' || data[i] == '\a') {
            check(last == 1 && cells == 0);
        }
        check(glyph_incomplete_tail(data, i + 1) == glyph_held());
        trace.push_back({glyph_held(), last});
    }

    // What was drawn decodes cleanly, and every character in it is a
    // printable Unicode scalar value: no C1 control that some terminals
    // would act on.
    mbstate_t st{};
    const char* p = drawn.data();
    size_t left = drawn.size();
    while (left > 0) {
        wchar_t wc = 0;
        size_t r = mbrtowc(&wc, p, left, &st);
        check(r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2) && r != 0);
        check(!(wc >= 0x80 && wc < 0xA0));
        check(wc <= 0x10FFFF && !(wc >= 0xD800 && wc <= 0xDFFF));
        // The echo's own widths know no unassigned code point; the C
        // library's do, and must then have drawn a replacement.
        check(!by_locale || wc == L'\n' || wc == L'\a' || wcwidth(wc) >= 0);
        p += r;
        left -= r;
    }

    int cells = -1;
    check(glyph_last_char(data, 0, &cells) == 0 && cells == 0);
    check(glyph_incomplete_tail(data, 0) == 0);
    return trace;
}

// Whole characters only, each a Unicode scalar value.
bool well_formed(const uint8_t* data, size_t size)
{
    mbstate_t st{};
    const char* p = reinterpret_cast<const char*>(data);
    while (size > 0) {
        wchar_t wc = 0;
        size_t r = mbrtowc(&wc, p, size, &st);
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2))
            return false;
        if (wc > 0x10FFFF)
            return false;
        if (r == 0)
            r = 1;
        p += r;
        size -= r;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The C library's UTF-8 checks what the echo draws, and is the second
    // decoder under test.
    if (!utf8_locale_set) {
        check(setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
        utf8_locale_set = true;
    }

    glyph_select(glyph_charset::utf8);
    std::vector<after_byte> own = run(data, size, 4, false);
    glyph_select(glyph_charset::locale);
    std::vector<after_byte> libc = run(data, size, MB_CUR_MAX, true);

    if (well_formed(data, size)) {
        for (size_t i = 0; i < size; i++) {
            check(own[i].held == libc[i].held);
            check(own[i].last == libc[i].last);
        }
    }
    return 0;
}
