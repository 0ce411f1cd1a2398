// The pattern matcher with a pattern and bytes from outside: the input up
// to its first NUL is the pattern (tried with the group its first byte
// names), the rest the bytes, fed in cuts the input decides. Any pattern
// compiles or is refused with a reason, and a search's work per byte stays
// within the program's bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comdrv/pattern/pattern_match.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t pattern_size = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    std::string pattern(reinterpret_cast<const char*>(data), pattern_size);
    const uint8_t* bytes = nul != nullptr ? nul + 1 : data + size;
    size_t n = static_cast<size_t>(data + size - bytes);
    int group = pattern.empty() ? 0 : static_cast<unsigned char>(pattern[0]) % 3;

    pattern_program program;
    std::string error;
    if (!pattern_compile({pattern, "x$"}, group, program, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (program.code.size() > pattern_program_max)
        std::abort();
    pattern_search s;
    pattern_search_begin(s, program, 0, -1, 512);
    long long bound = 6 * static_cast<long long>(program.code.size()) + 8;
    for (size_t at = 0; at < n && !s.done;) {
        size_t cut = 1 + bytes[at] % 7;
        long long budget = bound * static_cast<long long>(cut) + 1;
        long long before = budget;
        size_t taken = pattern_feed(s, bytes + at, std::min(cut, n - at), budget);
        if (before - budget > bound * static_cast<long long>(taken ? taken : 1))
            std::abort();
        at += taken;
    }
    long long budget = bound;
    pattern_data_ends(s, budget);
    if (s.done && (s.best.end < s.best.start || s.best.end - s.best.start > 512))
        std::abort();
    return 0;
}
