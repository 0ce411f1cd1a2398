#include "device/prompt_text.h"

#include <cstdint>

#include "services/prompt_echo.h"

int last_char_bytes(const char* buf, int n, int* cells)
{
    *cells = 0;
    if (n <= 0)
        return 0;
    size_t bytes =
        echo_last_char(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n), cells);
    // Bytes of an unfinished character that the echo no longer holds were
    // drawn, as one replacement glyph, when a later byte broke them off.
    if (*cells == 0 && bytes > 0 && echo_held() == 0 && held_char_bytes(buf, n) > 0)
        *cells = 1;
    return static_cast<int>(bytes);
}

int held_char_bytes(const char* buf, int n)
{
    if (n <= 0)
        return 0;
    return static_cast<int>(
        echo_incomplete_tail(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)));
}

void echo_forget_held()
{
    echo_forget();
}
