// The serial communications service, answered by the resident
// communications driver (comdrv). A port is named by its number as the
// service numbers them: 16 bits, 0 the first port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pc/serial_service.h"

// 1 when the driver serves `port`, else 0.
int serial_present(uint16_t port);

// 1 when the driver's table has `port`, asking nothing of its device.
int serial_installed(uint16_t port);

// The port that `name` names in the driver's table, -1 when none; and,
// while COMDRV keeps the port file's names out of the table, that file
// as messages name it when it names `name`, else "" (valid until the
// next call).
long serial_port_named(const char* name);
const char* serial_name_hidden(const char* name);

// The driver's own reason why serial_present found `port` absent, one
// line without its line end ("" when it did not); valid until the next
// call.
const char* serial_absent_reason(uint16_t port);

// The line status in the high byte and the modem status in the low byte
// (line_data_ready, line_thr_empty, modem_cts).
uint16_t serial_status(uint16_t port);

// The next received byte, as it arrived; -1 when none is waiting.
int serial_take(uint16_t port);

// The received bytes waiting, as far as they lie in one piece: *bytes
// points at them until the service or the console is asked anything else;
// their count, 0 when none. serial_taken takes the first `n` of them.
size_t serial_received(uint16_t port, const uint8_t** bytes);
void serial_taken(uint16_t port, size_t n);

// Hands `ch` to the driver for sending; 0 when the driver timed out (the
// line does not accept data) and dropped it.
int serial_send(uint16_t port, uint8_t ch);

// Waits until the port can transmit (transmit holding register empty,
// clear to send), or until the driver gives up waiting and the status says
// so.
void serial_wait_room(uint16_t port);

// 1 while the port is gone (lost, or not there yet): a byte sent now would
// be dropped.
int serial_gone(uint16_t port);

// zmodem=auto: 1 when the far end began a ZMODEM send and every byte
// before it has been taken; serial_zmodem_release makes its header and
// what came with it received bytes again.
int serial_zmodem_begun(uint16_t port);
void serial_zmodem_release(uint16_t port);
// zmodem=DIR: the directory the entry names, "" for zmodem=auto.
std::string serial_zmodem_dir(uint16_t port);

// A script's text for the line (a send from another program): the rest of
// the piece due, in one run, *bytes valid until the service is asked
// anything else; 0 when none waits. serial_script_taken: the first `n` of
// it were handed to the line, or with `refused` the line took nothing for
// the stall bound and the rest is dropped; gives what is left of the piece.
size_t serial_script_text(uint16_t port, const uint8_t** bytes);
// Nonzero while a script's text may be waiting: a word to look at each
// pass for one load.
const int* serial_script_flag();
size_t serial_script_taken(uint16_t port, size_t n, int refused);

// The far end's character set as iconv names it, "" for none (the
// term_charset bit of serial_terminal says whether there is one).
const char* serial_charset(uint16_t port);

// stamp=on: when the first of the `taken` received bytes just taken
// arrived, wall-clock milliseconds since the epoch; now when not known.
long long serial_arrival(uint16_t port, size_t taken);

// stamp=FORM: the stamp, without its brackets, of a received line of
// `port` whose first byte arrived at wall-clock `ms`, in the form its
// entry asks for, into `out` (serial_stamp_max bytes); its length.
// serial_stamp_sent: a line of the other direction (typed) began now, for
// the next stamp of the form that counts from the previous line.
constexpr size_t serial_stamp_max = 40;
size_t serial_stamp(uint16_t port, long long ms, char* out);
void serial_stamp_sent(uint16_t port);

// show=hexN: the bytes a line of the hex view of `port`.
int serial_hex_width(uint16_t port);

// How the far end of `port` wants the terminal to behave: the term_* bits
// of its entry, 0 for the plain teletype or a port the table does not have.
uint16_t serial_terminal(uint16_t port);
