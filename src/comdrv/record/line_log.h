// The line's record: a log of every byte that crosses a port (log=PATH in
// its entry), kept by the driver from the moment the port opens to the end
// of the session, whatever the session is doing, with one line for each
// event of the session.
//
// It is a listener of the line's tap: each block goes into a bounded
// buffer in memory at the time it crossed, and the buffer is written out
// with nonblocking writes while the program waits (and as soon as it holds
// a good block). It never holds back the line, the screen or the keyboard:
// a log that takes nothing for the stall bound, or cannot be written or
// opened, is given up with one line ("log: PATH: reason; no more is
// logged") and the session goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

// The record follows the driver's ports from now on (comdrv_on_record):
// called as the serial service starts serving a session.
void line_log_serve();

// The port has opened: its log (when the entry has one) starts with the
// session's line.
void line_log_start(uint16_t port, const port_entry& entry);

// One event's line: "port lost (hung up)", "BREAK of 250 ms"...
void line_log_event(uint16_t port, const std::string& text);

// Bytes to be sent that were dropped because the line took nothing; one
// line says how many, once the drops stop.
void line_log_dropped(uint16_t port, size_t n);

// Before the port's entry changes to `entry` (comdrv set): when its log
// settings start a log anew (another path or form, or the path of a log
// that was given up), its file is opened now, for the change to take.
// False when it cannot be, with the reason's lines in `lines`; else the
// lines to say with the answer (a note on a shared directory), if any.
bool line_log_prepare(uint16_t port, const port_entry& entry, std::string& lines);

// The port's entry has changed (comdrv set): a log named by it starts, or
// stops, or moves to another path or form; the path of a log that was
// given up starts it again.
void line_log_change(uint16_t port, const port_entry& entry);

// What the program is called in the log's first and last lines
// ("session", "hold"): "session start", "hold end (SIGTERM)".
void line_log_name_program(const char* name);

// The session on the port ends (`why`; nullptr: the program's end line,
// "session end"): the log's last line, everything written out (waiting a
// little at most), the file closed; at the session's end, standard error
// names each record of the port that lacks bytes (given up, or fallen
// behind).
void line_log_end(uint16_t port, const char* why);

// The port was given up before the session used it: its log is dropped
// unwritten.
void line_log_discard(uint16_t port);

// The file the log writes to now ("" without one, or once given up).
std::string line_log_path(uint16_t port);

// The lines to say about the port's log (a note on its directory, why it
// was given up), one at a time, each once; "" when there is none to say. Asked on the driver's
// every refill: a load while no log has anything to say.
extern int line_log_news;  // logs with a line still to say
bool line_log_news_for(uint16_t port);
inline bool line_log_has_news(uint16_t port)
{
    return line_log_news > 0 && line_log_news_for(port);
}
std::string line_log_take_news(uint16_t port);
