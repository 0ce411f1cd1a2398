// The fake line in place of serial devices.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "comdrv/kinds/port_kind.h"

// A line that keeps arriving, read or not (no flow control), to be used
// for the tty kind: comdrv_use_kind(port_kind::tty, &fake_line_ops).
extern const port_ops fake_line_ops;

// The write end of the line's pipe while its port is open, else -1.
extern int fake_line_input;

// Bytes written to the line that the driver has not read yet.
size_t fake_line_unread();

// The line control calls the driver made, in order: "break on", "break
// off", "configure 19200 7E1 rtscts" (speed, frame, flow as the change
// sets them; "-" for unset), "DTR off", "RTS on".
extern std::vector<std::string> fake_line_calls;

// Every byte the driver wrote to the line.
extern std::string fake_line_sent;

// The TIOCM_* bits the line reports as its modem lines; its clear to send
// is TIOCM_CTS here (up unless a test drops it).
extern unsigned fake_line_modem;

// The entry the line was last opened with.
extern port_entry fake_line_entry;

// The RS-485 mode: each one set is a call, "rs485 " and the mode as an
// entry writes it; with a refusal set, the line refuses it with that.
extern std::string fake_line_rs485_refusal;

// While set, writes take nothing (the line is full); a flush of the
// line's queues (a call, "discard") reports `fake_line_queued_out` bytes
// still to go out, and the bytes in its pipe as those come in.
extern bool fake_line_full;
extern long fake_line_queued_out;

// Makes the next read report a hang-up (as an unplugged adapter does).
void fake_line_hang_up();
