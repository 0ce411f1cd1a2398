// The console on a POSIX terminal: raw mode for the session, keys decoded
// into the PC's key bytes, and one ordered output buffer that every output
// path shares, so that bytes reach the terminal in the order they were
// produced. The console service is built on these.
#pragma once

#include <cstddef>
#include <cstdint>

// Finds the terminal and reads its settings; changes nothing on it. Safe
// to call more than once.
void term_init();

// 0xFF when a key byte is waiting, or when the keyboard's input has
// ended (standard input at its end; see term_keys_ended), 0 when none;
// never waits.
uint8_t term_key_status();

// 1 once standard input has ended and every key read before the end has
// been taken: no key will come again.
int term_keys_ended();

// The next key byte; waits for a key.
uint8_t term_key_read();

// Waits until a key is waiting, the input has ended, or one of the wait's
// conditions in `also` holds (a script's text for the line); 1 for the
// keyboard, 0 for the others.
int term_key_wait(unsigned also);

// The bytes the terminal sent for the last KEY_UNNAMED read: their count,
// *bytes set to them.
size_t term_key_sequence(const uint8_t** bytes);

// One byte for the screen, unchanged; term_put_block: n of them.
void term_put(uint8_t ch);
void term_put_block(const uint8_t* bytes, size_t n);

// Where the next bytes for the screen go, and in *room how many of them
// fit there now without a wait (0 when none: received text leaves room at
// the buffer's end for the echo of keys); term_commit: the first n of them
// were put there. Nothing else may be written in between.
uint8_t* term_reserve(size_t* room);
void term_commit(size_t n);

// Waits until term_reserve has room again, or (with `keys`) until a key is
// waiting: 1 for the key, 0 for room.
int term_wait_room(int keys);

// While the bytes of a key have begun to arrive (a lone ESC may begin a
// longer key), waits until the key is whole: at most the short wait a lone
// ESC has.
void term_key_settle();

// How many more bytes may reach the screen before a key status asks the
// terminal itself (during a burst it is asked only every so many bytes):
// at least 1.
size_t term_output_before_look();

// Text for handle 1 (standard output, through the output buffer) or 2
// (standard error, after what the buffer holds): each LF reaches a
// terminal as CR LF.
void term_write_text(int handle, const char* text, size_t n);

// One byte of prompt input drawn at the cursor as a visible character.
void term_echo(uint8_t ch);

// The device information word of handle 1 (raw bit included); writing it
// with the raw bit puts the terminal in raw mode, without it restores the
// terminal exactly as it was found.
uint16_t term_get_devinfo(int handle);
void term_set_devinfo(int handle, uint16_t word);

// Writes out what is buffered, then waits until a byte has arrived on the
// line, a key is waiting or the keyboard's input has ended.
void term_idle_wait();

// Writes out everything buffered.
void term_flush();

// Around a child that uses the terminal: everything written out and the
// terminal as the user had it, then the session's modes again.
void term_release();
void term_reclaim();

// The next key status asks the terminal itself.
void term_look_soon();
