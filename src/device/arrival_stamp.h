// stamp=on: each received line shown begins with "[HH:MM:SS.mmm] ", the
// local time its first byte arrived on port_no (or with stamp=FORM that
// time in the form asked for: "[+0.250] " since the line before it, of
// either direction) (the driver notes when each
// block arrived, at the read that took it from the port), whatever ends the
// line before it: a received line end, or one the local echo showed. Only the screen gets it, never
// the capture, and never inside an escape sequence.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the port's entry asks for stamps (stamp=on).
int stamps_wanted();

// The next line of n received bytes: up to and with its first CR or LF,
// or all of them.
size_t stamp_line_length(const uint8_t* bytes, size_t n);

// How many of the n received bytes of text (no escape sequence among them)
// are shown at once with their stamps in `room` bytes of the screen, each
// CR followed by an LF when add_lf: whole lines, each line but the first
// with room for a stamp as wide as the last one; the first line always,
// cut to the room when it is longer (its stamp, and one wider than the
// last, goes past the room into the screen's spare, as a line's by itself
// does).
size_t stamp_text_for_room(const uint8_t* text, size_t n, size_t room, int add_lf);

// Shows the n received bytes of text just taken as `shown` holds them
// (each CR followed by an LF when add_lf, else the same bytes), each line
// that begins with a byte that is not a line end after its stamp.
void stamp_show_text(const uint8_t* text, size_t n, const uint8_t* shown, int add_lf);

// Before n received bytes are shown (`in_sequence`: inside the host's
// escape sequence): shows the stamp when they begin a line with a byte
// that is not a line end, and notes whether they end one.
void stamp_received(const uint8_t* bytes, size_t n, int in_sequence);

// The local echo showed n bytes: a line end there begins a line for the
// next received byte.
void stamp_shown_locally(const uint8_t* bytes, size_t n);

// The session's screen begins: the next received byte begins a line.
void stamp_session_start();

// show=hex: the stamp of a row whose first byte is the first of the
// `taken` received bytes just taken, shown before it.
void stamp_row(size_t taken);
