// charset=: text between the far end's character set and the terminal's,
// through the C library's iconv.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The far end's set from now on: `name` as iconv knows it, "" for none.
// Opens the converters when the name changes (cheap when it does not);
// 1 when text is converted, 0 when bytes pass as they are (no set, or one
// the terminal's set cannot be converted to and from).
int charset_use(const char* name);

// Received bytes, in the far end's set, as the terminal is to show them;
// valid until the next call. Control bytes (below 0x20, DEL) and escape
// sequences pass unchanged; a character split across calls is held until
// its last byte comes (at most charset_hold_max bytes); a byte that cannot
// be converted shows as U+FFFD, or '?' where the terminal has no such
// character.
std::string_view charset_from_line(const uint8_t* bytes, size_t n);

// Typed or uploaded text, in the terminal's set, as the far end is to get
// it; valid until the next call. A character typed a byte at a time is
// held until complete; one the far end's set has no place for goes as '?'.
std::string_view charset_to_line(const uint8_t* bytes, size_t n);

// Forgets held bytes and escape state, as at the start of a session.
void charset_reset();

constexpr size_t charset_hold_max = 8;
