// libFuzzer target for charset=, the conversion of what a far end sends.
// The first byte chooses the far end's set, the second how the rest is cut
// into reads; the rest is the received bytes. The same bytes read in one
// piece and cut at the chosen points must show the same text (a character
// or escape sequence split by a read is held for the next one), and what
// is typed is converted the same, cut or not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device/charset.h"

// The terminal's set, as the console service would say it.
const char* con_codeset()
{
    return "UTF-8";
}

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

const char* const sets[] = {"sjis",   "euc-jp",   "cp437",  "latin1", "utf-8",  "gb18030",  "big5",
                            "utf-16", "utf-16be", "utf-32", "koi8-r", "cp1252", "shift_jis"};

// The input at `data` read in one piece, or cut every `step` bytes.
std::string received(const std::string& set, const uint8_t* data, size_t size, size_t step)
{
    charset_use("");
    charset_use(set.c_str());
    charset_reset();
    std::string shown;
    if (step == 0)
        step = size;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        shown += charset_from_line(data + at, n);
    }
    return shown;
}

std::string typed(const std::string& set, const uint8_t* data, size_t size, size_t step)
{
    charset_use("");
    charset_use(set.c_str());
    charset_reset();
    std::string sent;
    if (step == 0)
        step = size;
    for (size_t at = 0; at < size; at += step) {
        size_t n = size - at < step ? size - at : step;
        sent += charset_to_line(data + at, n);
    }
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    std::string set = sets[data[0] % (sizeof sets / sizeof sets[0])];
    size_t step = 1 + data[1] % 16;
    data += 2;
    size -= 2;
    if (size == 0)
        return 0;
    check(received(set, data, size, 0) == received(set, data, size, step));
    check(typed(set, data, size, 0) == typed(set, data, size, step));
    return 0;
}
