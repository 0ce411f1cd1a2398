// The echo's view of prompt input: what the console's echo holds of a
// partly typed character, and how the bytes typed at a prompt group into
// the characters it drew. The same on every console, so the unit tests'
// fake of the console service keeps it.
#pragma once

#include <cstddef>
#include <cstdint>

// How many bytes of a partly typed character the echo holds undrawn.
size_t echo_held();

// Where the last character of `text` begins: its length in bytes, and in
// *cells the columns it took.
size_t echo_last_char(const uint8_t* text, size_t n, int* cells);

// How many of the last bytes of `text` begin a character not yet complete.
size_t echo_incomplete_tail(const uint8_t* text, size_t n);

// Forgets what the echo holds of a partly typed character.
void echo_forget();
