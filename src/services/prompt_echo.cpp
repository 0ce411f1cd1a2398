// The echo's view of prompt input, from the glyphs that draw it.
#include "services/prompt_echo.h"

#include "console/screen_glyphs.h"

size_t echo_held()
{
    return glyph_held();
}

size_t echo_last_char(const uint8_t* text, size_t n, int* cells)
{
    return glyph_last_char(text, n, cells);
}

size_t echo_incomplete_tail(const uint8_t* text, size_t n)
{
    return glyph_incomplete_tail(text, n);
}

void echo_forget()
{
    glyph_reset();
}
