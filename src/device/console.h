// The console: keyboard, screen, prompt echo, messages, and the session
// frame's controls (raw mode, Ctrl-Break disposition).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/device_info.h"

// Makes the console ready; before anything else of it is used.
void console_init();

// Nonzero when a key is waiting, or when the keyboard's input has ended
// (key_input_ended tells which); never waits.
int key_ready();

// 1 once the keyboard's input has ended (standard input not a terminal,
// at its end) and every key typed before it has been read.
int key_input_ended();

// Waits until a key is waiting (or the keyboard's input has ended), 1, or
// a script's text waits to go down the line, 0.
int key_or_script_wait();

// The next key byte without echo, waiting for one. An extended key is two
// reads: zero, then its scan code.
int key_read();

// After key_read gave the scan code KEY_UNNAMED: the bytes the terminal
// sent for it (a reply to a host's query, a key no PC has), as sent.
std::string_view key_sequence();

// Writes one character to the console; control characters act as usual.
// screen_write: n of them, as n calls of screen_putc would.
void screen_putc(int ch);
void screen_write(const uint8_t* bytes, size_t n);

// Where the next characters for the console go, and in *room how many fit
// there now (0 when the console has no room for received text);
// screen_commit: the first n of them were put there, as screen_write
// would have written them. Nothing else may be written in between.
uint8_t* screen_reserve(size_t* room);
void screen_commit(size_t n);

// Waits until screen_reserve has room again, or (with `keys`) until a key
// is waiting: 1 for the key, 0 for room.
int screen_wait_room(int keys);

// A key whose bytes have begun to arrive (a lone ESC may begin a longer
// key) is waited for until it is whole, a short while at most; at once
// when none has.
void key_settle();

// How many characters may be written to the console before key_ready
// really looks at the keyboard again (at least 1). The keyboard is looked
// at only every so many characters while received bytes pour in: a block
// of them no longer than this lets typed keys come in exactly where they
// would come one received byte at a time.
size_t screen_room_before_key_look();

// Writes one character of prompt input at the cursor: LF moves one row
// down in the same column, other control characters show as characters.
void echo_putc(int ch);

// A message to standard output (msg_printf) or standard error
// (err_printf), text mode.
void msg_printf(const char* fmt, ...);
void err_printf(const char* fmt, ...);

uint16_t get_devinfo(int handle);
void set_devinfo(int handle, uint16_t word);

// Ctrl-Break (the interactive-interrupt signal) disposition.
void ctrl_break_ignore();
void ctrl_break_default();

// Waits until the line or the keyboard has something for the loop (a key,
// or the end of its input); output produced so far is written out first.
void wait_for_traffic();
