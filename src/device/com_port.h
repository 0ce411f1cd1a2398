// The serial port, through the serial communications service and the
// resident driver behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/serial_service.h"

// The port of the session: 0 is the first port, as the service numbers
// them. Set once at start-up.
extern int8_t port_no;

// 1 if the driver serves `port`, else 0.
int com_present(int8_t port);

// 1 if the driver is installed with a `port` in its table; its device is
// not opened (com_present does that).
int com_installed(int8_t port);

// The port that `name` names in the driver's table (its port file's
// names), -1 when none; the port file whose names COMDRV hides when it
// names `name`, else "".
long com_port_named(const char* name);
const char* com_name_hidden(const char* name);

// Why the driver does not serve `port`, in its own words: one line
// without its line end, after com_present answered 0.
const char* com_absent_reason(int8_t port);

// The received bytes waiting on port_no, as far as they lie in one piece:
// *bytes points at them, as they arrived, until the port or the console is
// asked anything else (screen_room_before_key_look excepted); their count,
// 0 when none.
size_t com_arrived(const uint8_t** bytes);

// Takes the first `n` of the bytes com_arrived pointed at into `buf`, each
// as com_getc would give it (DEL as BS).
void com_take_run(uint8_t* buf, size_t n);

// Takes up to `n` of the bytes com_arrived pointed at into `buf` as
// com_take_run does, with an LF put after each CR when `cr_lf` is set:
// whole lines while fewer than `limit` bytes are in `buf`, the last cut at
// `limit` bytes (an LF after it may make limit + 1). Returns how many bytes
// are in `buf`.
size_t com_take_lines(uint8_t* buf, size_t n, size_t limit, int cr_lf);

// The next received byte of port_no; DEL arrives as BS. Call only after
// com_arrived found bytes waiting.
int com_getc();

// Sends `ch` on port_no once the port can transmit: while its status says
// it cannot, waits for room and asks again.
void com_putc(int ch);

// 1 when the last com_putc ran into the driver's time-out (bit 7 of the
// send reply): the line does not accept data and the byte was dropped.
int com_timed_out();

// 1 while port_no is gone (lost, or not there yet): what is typed now is
// dropped, and is not echoed.
int com_gone();

// zmodem=auto: 1 when the far end of port_no began a ZMODEM send and
// everything received before it has been taken; com_zmodem_release makes
// the send's first bytes received bytes again, for rz or the screen.
int com_zmodem_begun();
void com_zmodem_release();
// zmodem=DIR: the directory port_no's entry names, "" for zmodem=auto.
std::string com_zmodem_dir();

// A script's text for port_no (a send from another program), the rest of
// the piece due: *bytes points at it until the port is asked anything
// else; 0 when none waits. com_script_taken: the first `n` were sent, or
// with `refused` the line took nothing and the rest is dropped; gives
// what is left of the piece.
size_t com_script_text(const uint8_t** bytes);
// Nonzero while a script's text may be waiting (one load to look at).
const int* com_script_flag();
size_t com_script_taken(size_t n, int refused);

// The far end's character set (charset=) on port_no, "" for none; asked
// for when com_settings() has term_charset.
const char* com_charset();

// How the far end of port_no wants the terminal to behave: the term_*
// bits of its entry (0: the plain teletype). Asked anew each time, so a
// change the driver makes to the port takes effect at once.
int com_settings();

// stamp=FORM: the stamp of a received line whose first byte arrived at
// wall-clock `ms`, without its brackets, in the form the port's entry asks
// for, into `out` (com_stamp_max bytes); its length. com_stamp_sent: a
// typed line began now (the next stamp's delta counts from it).
constexpr size_t com_stamp_max = 40;
size_t com_stamp(long long ms, char* out);
void com_stamp_sent();

// show=hexN: the bytes a line of the hex view.
int com_hex_width();

// stamp=on: when the first of the `taken` received bytes of port_no just
// taken arrived, wall-clock milliseconds since the epoch (now when not
// known).
long long com_arrival(size_t taken);
