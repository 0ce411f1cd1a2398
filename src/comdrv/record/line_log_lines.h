// The words of the line's record's own lines: its first line, its last
// lines and the signal one names, and the line that says a record before
// it in the file never got its last.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comdrv/table/port_table.h"

// The log's first line: who, which port, how ("session start: solkav 1.0
// (pid 4242), port 0, entry ..., settings ...").
std::string line_log_opening(const port_entry& entry, uint16_t port, const char* what);

// "SIGHUP", "SIGTERM", "SIGQUIT" for the signals that end a session, else
// nullptr.
const char* line_log_signal_name(int sig);

// The last line of a log that log=off ends, and how the last line of one
// that moves to another path begins.
inline constexpr const char* line_log_off_line = "log=off: no more is logged";
inline constexpr const char* line_log_moved_line = "the log goes on in ";

// Whether `text`, an event line's text, is one of a log's last lines:
// "session end", "hold end (SIGTERM)", the two above.
bool line_log_is_last_line(std::string_view text);

// Said first when the record in the file before this one has no last line
// (its writer was killed, or the file took nothing at its end).
inline constexpr const char* line_log_cut_short_line =
    "the record before this ended without its end line";
