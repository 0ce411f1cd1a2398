// Drawing echoed prompt input as visible characters in the terminal's
// character set (set by the locale's LC_CTYPE).
#pragma once

#include <cstddef>
#include <cstdint>

// Starts afresh, forgetting any partly received multi-byte character.
void glyph_reset();

// How many bytes of a partly received character the echo holds undrawn.
size_t glyph_held();

// Takes one byte echoed at a prompt and writes to `out` (room for at
// least 32 bytes) what the terminal must receive to draw it; returns the
// count written. LF and BEL pass as themselves (one row down, the bell);
// other control characters become the PC's glyphs for them; the bytes of a
// multi-byte character are held (0 returned) until it is complete and then
// written whole; a byte that cannot form a character gives a replacement
// glyph (and a held byte that proves incomplete gives its own).
size_t glyph_render(uint8_t ch, char* out);

// The last character of the n bytes at `text`, as read_line stores them:
// its length in bytes and (in *cells) the columns it took when echoed,
// the bytes grouped as glyph_render groups them from a fresh start. LF and
// BEL take 0 columns, as does a trailing incomplete character (still held,
// not drawn). Does not touch the echo's own state. Returns 0 for n == 0.
size_t glyph_last_char(const uint8_t* text, size_t n, int* cells);
