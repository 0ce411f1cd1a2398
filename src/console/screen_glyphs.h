// Drawing echoed prompt input as visible characters in the terminal's
// character set.
#pragma once

#include <cstddef>
#include <cstdint>

enum class glyph_charset {
    // Decided on first use: UTF-8 when the environment names it (the first
    // set and non-empty of LC_ALL, LC_CTYPE, LANG contains "UTF-8" or
    // "utf8"), decoded here without the C library's locale; otherwise the
    // locale is taken from the environment (setlocale(LC_CTYPE, "")) and
    // the C library decodes.
    environment,
    utf8,    // UTF-8, decoded here; the locale is not looked at
    locale,  // the C library in the LC_CTYPE locale already set
};

// Chooses how input is decoded from now on (environment is the default)
// and starts afresh.
void glyph_select(glyph_charset charset);

// The terminal's character set as iconv names it: "UTF-8", or the
// locale's (nl_langinfo(CODESET)), decided as above.
const char* glyph_codeset();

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

// How many bytes at the end of the n at `text` are a character not yet
// complete, the bytes grouped as glyph_render groups them from a fresh
// start (a byte that cannot continue the held ones breaks them off and is
// taken afresh). Does not touch the echo's own state.
size_t glyph_incomplete_tail(const uint8_t* text, size_t n);
