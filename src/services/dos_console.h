// The DOS-like console service the system is written against: keyboard
// status and reads, character output, direct screen output, the device
// information word of a handle, and message output in text mode. Everything written shares one
// cursor and reaches the terminal in the order it was produced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pc/device_info.h"

// Makes the console ready for use (finds the terminal, reads its settings);
// changes nothing on it. Safe to call more than once.
void con_init();

// 0xFF when a key byte is waiting, or when the input has ended (see
// con_input_ended), 0 when none; never waits.
uint8_t con_input_status();

// 1 once the console's input has ended (standard input at its end) and
// every key typed before the end has been read.
uint8_t con_input_ended();

// The next key byte, without echo; waits for a key.
uint8_t con_direct_input();

// Waits until a key byte is waiting (or the input has ended), 1, or a
// script's text waits to go down the line, 0.
uint8_t con_wait_key_or_script();

// The bytes the terminal sent for the last extended key read as
// KEY_UNNAMED (a sequence that names no PC key): their count, and *bytes
// set to them; valid until the next key is read.
size_t con_key_sequence(const uint8_t** bytes);

// Writes one byte to the console unchanged; con_block_output: n of them,
// as n calls of con_char_output would.
void con_char_output(uint8_t ch);
void con_block_output(const uint8_t* bytes, size_t n);

// Where the next bytes for the console go, and in *room how many fit there
// now (0 when its buffer has no room for received text);
// con_output_commit: the first n of them were put there, as
// con_block_output would have written them. Nothing else may be written to
// the console in between.
uint8_t* con_output_reserve(size_t* room);
void con_output_commit(size_t n);

// Waits until con_output_reserve has room again, or (with `keys`) until a
// key byte is waiting: 1 for the key, 0 for room.
uint8_t con_wait_output_room(int keys);

// A key whose bytes have begun to arrive (a lone ESC may begin a longer
// key) is waited for until it is whole; returns at once when none has.
void con_settle_input();

// How many bytes may be written before a key status really looks at the
// keyboard again (at least 1): a block of received bytes no longer than
// this lets typed keys in exactly where they come between single bytes.
size_t con_output_before_look();

// Writes a message string to handle 1 (standard output) or 2 (standard
// error) in text mode: on a terminal each LF reaches it as CR LF.
void con_write_text(int handle, const char* text, size_t n);

// Draws one byte of prompt input at the cursor as a visible character.
void con_direct_screen(uint8_t ch);

// The terminal's character set as iconv names it ("UTF-8" as a rule).
const char* con_codeset();

// The device information word of a handle; bit 5 set in the word written
// to handle 1 puts the console terminal in raw mode, and writing back the
// word read before restores the terminal exactly as it was found.
uint16_t con_get_devinfo(int handle);
void con_set_devinfo(int handle, uint16_t word);

// Waits until a byte has arrived on the line, a key is waiting, the
// input has ended or a script's text waits to go down the line; first
// writes out everything produced so far.
void con_idle_wait();

// Writes out everything produced so far.
void con_flush();

// Around a child that uses the terminal (the shell): everything written
// out and the terminal as the user had it, then the session's modes again.
void con_release_terminal();
void con_reclaim_terminal();
