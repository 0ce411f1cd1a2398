// The actions behind the function keys, the line editor they share, and
// the outgoing-character path that the terminal loop and the upload share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/chars.h"

constexpr int line_size = 128;  // 127 characters and the terminating zero

// The upload file name and the shell command line, as typed at a prompt.
extern char cmd_line[line_size];

// How a line typed at a prompt ended.
enum line_status {
    line_whole,       // the buffer holds what was typed
    line_too_long,    // keys found no room (a bell said so): the buffer holds a part
    line_key_inside,  // an extended key's zero byte cuts off typing after it
};

// Reads a line typed at a prompt into `buf` (line_size bytes), Backspace
// the only editing key; returns on Enter. Extended keys are stored as
// their two bytes, so one typed first gives an empty line.
line_status read_line(char* buf);

// The longest command line the shell is handed, as the command tail of
// the interpreter holds it.
constexpr size_t command_max = 123;

// Why a line that read_line gave must not be acted on, run as a command
// or used as a file name: the reason for a one-line note, or nullptr when
// it may. A line is never acted on cut short, nor a name with control
// characters (an ESC typed in it) used.
enum line_use { line_for_command, line_for_name };
const char* line_refusal(line_status status, const char* line, line_use use);

// Sends one byte down the line with line-end translation and local echo
// (none when the port's host echoes).
void send_char(int ch);

// The same with the port's terminal settings (com_settings()) already
// asked for: an upload asks once a line, not once a byte.
void send_char_with(int ch, int settings);

// Sends n bytes of text in the terminal's character set as send_char
// sends each: with charset= in force, the text between control bytes is
// echoed as it is and goes to the line (and with `capture` to an open
// capture, unless the host echoes) in the far end's set. 0 when the line
// stopped taking data.
int send_text(const uint8_t* text, size_t n, int settings, bool capture = false);

// An ordinary key typed at the terminal: captured and sent with local
// echo, unless the host echoes it (its echo is captured and shown as it
// arrives); with bs=del Backspace goes out as DEL. With input=line or
// input=hex it goes to that editor instead; type_key_as_typed sends it
// as the plain terminal does.
void type_key(int ch);
void type_key_as_typed(int ch);

// input=line: the key for the line being edited; an extended key for it
// (Left, Right, End, Delete, Up, Down: 1), or else 0 with the line out of
// the way of the key's action. The line is taken off the screen before
// received text is shown (line_input_hide) and drawn again after it
// (line_input_show, when the loop is idle).
constexpr size_t line_history_max = 100;
void line_input_key(int ch);
int line_input_extended(int scan_code);
void line_input_hide();
void line_input_show();

// input=hex: a typed key as a hex digit.
void hex_input_key(int ch);

// Both editors back to their start, their history forgotten.
void line_input_reset();
void hex_input_reset();

// Local echo of what is sent: shown, or while held (a script's text sent
// at a prompt or during a command, where the screen is not the line's)
// kept, at most echo_held_max bytes, and shown when released.
constexpr size_t echo_held_max = 64 * 1024;
void echo_show(int ch);
void echo_show_block(const uint8_t* bytes, size_t n);
void echo_hold();
void echo_release();

// A script's text for the line (a send from another program), taken where
// typed keys are taken and sent as they are: 1 when some is due now at
// the terminal (a piece begun, or one waiting and no key before it).
int script_due();
// Sends the next part of it at the terminal: up to a CR, as a typed line.
void script_send_some();
// Sends all of it that waits (between the lines of an upload, during a
// command), each piece whole.
void script_send_all();
// A key at a prompt: meanwhile a script's text goes down the line, its
// echo held until echo_release.
int prompt_key_read();

// keys=vt: sends the escape sequence a VT220/xterm sends for an extended
// key, with no echo and nothing captured; for KEY_UNNAMED, the sequence
// as the terminal sent it; a key it has none for sends nothing.
void send_vt_key(int scan_code);

// keys=vt: Ctrl-] and then F1, F2, F5, F10 or Home sends that key's
// sequence to the host instead of doing what the key does in the session;
// Ctrl-] twice sends one Ctrl-], and Ctrl-] before any other key is typed
// (through `type_key`) ahead of it. Given each key read, `ch` (0 for an
// extended key, whose code is `scan_code`): 1 when the chord took it, 0
// when it is to be acted on as usual. Without keys=vt, always 0.
constexpr int host_key_prefix = 0x1D;  // Ctrl-]
int host_key_chord(int ch, int scan_code, void (*type_key)(int ch));

// The sequence itself, in the cursor-key mode the host last asked for:
// empty for a key without one.
std::string_view vt_key_sequence(int scan_code);

// The host's cursor-key mode (normal CSI A, application SS3 A), followed
// in what it sends as a VT220 follows it. Only received bytes up to
// vt_watch_limit need to pass vt_watch: up to ESC, or every byte while
// a sequence is being read; a plain text byte costs one compare.
extern int vt_watch_limit;
void vt_watch(int ch);

// The cursor-key mode back to normal, as at the start of a session.
void vt_watch_reset();

// F5: runs a command line through the command interpreter.
void run_dos_command();

// zmodem=auto: when the far end has begun a ZMODEM send, runs rz on the
// lent line as an F5 command runs, and returns 1; else 0.
int receive_zmodem();

// F1: sends a text file down the line as if it were typed.
void upload_file();

// F2: opens a capture file, or closes the open one.
void toggle_capture();

// 1 while a capture file is open.
int capture_is_open();

// Appends one byte, or n bytes, to the open capture file (none open:
// nothing).
void capture_write(int ch);
void capture_write_block(const uint8_t* bytes, size_t n);

// Closes the open capture file at the end of the session, with no message
// unless its last bytes could not be written.
void capture_end();
