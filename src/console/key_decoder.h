// Turns the bytes a terminal sends for keys into the PC's key bytes: an
// ordinary key is one byte, an extended key is a zero byte followed by its
// PC scan code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/scan_codes.h"

// How long a lone ESC waits for the rest of a sequence before it is the
// ESC key.
constexpr int key_escape_wait_ms = 50;

// Scan code given to escape sequences that name no PC key: complete ones,
// and ones cut short by a pause or by a byte that cannot belong to them.
constexpr uint8_t key_scan_unknown = KEY_UNNAMED;

// Starts afresh; `erase` is the terminal's erase character (usually DEL),
// which reads as BS like the PC's Backspace key; 0 (disabled in termios)
// means none.
void key_decoder_reset(uint8_t erase);

// Room left for input, in terminal bytes: feeding at most this many
// before popping can never lose a key.
size_t key_decoder_room();

// Hands over bytes read from the terminal at monotonic time now_ms.
void key_decoder_feed(const uint8_t* bytes, size_t n, long long now_ms);

// Settles a pending lone ESC (or a sequence cut short) once
// key_escape_wait_ms have passed since its last byte. Returns the
// milliseconds still to wait before calling again, or -1 when nothing is
// pending.
int key_decoder_settle(long long now_ms);

// 1 while bytes of an unfinished sequence (or a lone ESC) are held.
int key_decoder_pending();

// 1 when a decoded key byte is waiting.
int key_decoder_has_key();

// Takes the next decoded key byte; -1 when none is waiting.
int key_decoder_pop();

// The bytes of the sequence that the last key_scan_unknown taken stood
// for, as the terminal sent them (a reply to a host's query, a key of no
// PC): their count, and *bytes set to them. Valid until the next pop of
// such a key.
size_t key_decoder_unnamed(const uint8_t** bytes);
