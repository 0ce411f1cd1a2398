// The resident communications driver: the port table in force, the ports it
// has opened, and their receive and transmit buffers. The driver keeps
// reading the port into its receive buffer during every wait of the program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

struct port_ops;

// 1 when the driver serves `port`: its entry exists and its device opens.
// The first query opens the port (why it failed: comdrv_absent_reason).
// A query gives up every other port that queries opened and no data
// operation has named since, so that a program holds only the port it
// uses; a port in use stays open until the program ends.
int comdrv_present(uint16_t port);

// 1 when the table in force has an entry for `port`, well formed or not.
// Asks nothing of its device: the driver is there for a program when its
// table has a port 0, whatever holds that port's device.
int comdrv_has_port(uint16_t port);

// The port that `name` names in the table in force (the port file's
// names); -1 when no entry has that name.
long comdrv_port_named(const std::string& name);

// Why a presence query found `port` absent, as one line ("comdrv: port N:
// ENTRY: REASON", or that the table has no such port); "" when it did not.
std::string comdrv_absent_reason(uint16_t port);

// 1 when a received byte is waiting; reads the port when the buffer is empty.
int comdrv_data_ready(uint16_t port);

// The line status (bit 0 data ready, bit 5 transmit holding register
// empty) in the high byte and the modem status (bit 4 clear to send) in the
// low byte, as the serial service's status function gives them.
uint16_t comdrv_status(uint16_t port);

// The received bytes waiting in one piece: *bytes points at them, valid
// until the next call of the driver; their count, 0 when none (reads the
// port when the buffer is empty, as comdrv_data_ready does). Bytes that
// wrapped round the buffer's end come as the next piece.
size_t comdrv_received(uint16_t port, const uint8_t** bytes);

// The first `n` bytes that comdrv_received pointed at are taken.
void comdrv_taken(uint16_t port, size_t n);

// The next received byte, or -1 when none is waiting.
int comdrv_take(uint16_t port);

// Queues one byte for sending; 1 when it was taken.
int comdrv_send(uint16_t port, uint8_t ch);

// The terminal settings of the port's entry (term_* bits); 0 for a port
// the table does not have. Asks nothing of the port itself. Asked for at
// each pass of the terminal loop, so the port of the last data operation
// is answered without a call.
uint16_t comdrv_terminal(uint16_t port);

// zmodem=DIR: the directory the entry names for what a send the far end
// begins brings, as written; "" for zmodem=auto (the session's own).
std::string comdrv_zmodem_dir(uint16_t port);

// The far end's character set (charset=), "" for none; valid until the
// entry changes. Asked for only when comdrv_terminal has term_charset.
const char* comdrv_charset(uint16_t port);

// The form of the screen's stamps (stamp=), asked for only when
// comdrv_terminal has term_stamp; show=hexN's bytes a line, only with
// term_show_hex.
stamp_form comdrv_stamp_form(uint16_t port);
int comdrv_hex_width(uint16_t port);

// stamp=on: when a received byte arrived, as wall-clock milliseconds since
// the epoch: the first of the `taken` bytes just taken (0: the next one to be
// taken); -1 when it is not known (nothing recorded).
long long comdrv_arrival(uint16_t port, size_t taken);

// Waits until the port can take a byte and clear to send is up.
void comdrv_wait_transmit(uint16_t port);

// 1 while the port is gone (lost, or not there yet with `wait`): what is
// sent to it now is dropped.
int comdrv_gone(uint16_t port);

// Called each time a status query or a look at the received bytes finds
// the buffer empty and refills it from the port (a burst is on): the
// console looks at the keyboard again then.
void comdrv_on_refill(void (*hook)());

// Called when a data operation names a port that the one before it did
// not, while the port is open or lost (waiting to come back): the
// program's port from now on, which the layer above serves with its
// control socket.
void comdrv_on_port_in_use(void (*hook)(uint16_t port, const port_entry& entry));

// Where the driver's lines go: `write` gets handle 1 (the screen, among
// the received bytes) or 2 (standard error) and the text. Without it they
// are written to the descriptors directly.
void comdrv_on_message(void (*write)(int handle, const char* text, size_t n));

// The commands the driver runs in the background (onconnect=): 1 when
// `pgrp` is the process group of one, which the end of another command
// must leave alone; and the end of one of them that another's waitpid
// reaped.
int comdrv_runs_group(pid_t pgrp);
void comdrv_child_reaped(pid_t pid, int status);

// The program holds its ports for others (comdrv hold): a port whose
// device is absent is waited for, as with `wait`, and a port that a hold
// serves already is not used through it but opened as its entry says.
// Without it, a port that a hold serves is used through the hold.
void comdrv_be_hold();

// Ports of `kind` are opened with `ops` from now on (a test's fake line).
void comdrv_use_kind(port_kind kind, const port_ops* ops);

// Writes out what is queued (waiting a little at most), restores every
// port's settings and closes them.
void comdrv_close_all();
