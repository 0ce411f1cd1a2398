// Renders fuzzed prompt input and checks that nothing that reaches the
// terminal can act as a control, and that glyph_last_char agrees.
#include "platform/screen_glyphs.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

bool utf8_locale_set = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!utf8_locale_set) {
        check(setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
        utf8_locale_set = true;
    }
    glyph_reset();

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
            check(cells == 0 && last < MB_CUR_MAX);  // what the echo holds
        } else if (data[i] == '\n' || data[i] == '\a') {
            check(last == 1 && cells == 0);
        }
    }

    // What was drawn decodes cleanly, and every character in it is
    // printable: no C1 control that some terminals would act on.
    mbstate_t st {};
    const char* p = drawn.data();
    size_t left = drawn.size();
    while (left > 0) {
        wchar_t wc = 0;
        size_t r = mbrtowc(&wc, p, left, &st);
        check(r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2) && r != 0);
        check(!(wc >= 0x80 && wc < 0xA0));
        check(wc == L'\n' || wc == L'\a' || wcwidth(wc) >= 0);
        p += r;
        left -= r;
    }

    int cells = -1;
    check(glyph_last_char(data, 0, &cells) == 0 && cells == 0);
    return 0;
}
