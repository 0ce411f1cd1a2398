// The words of the line's record's own lines: its first line and the
// signal its last line names.
#pragma once

#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

// The log's first line: who, which port, how ("session start: solkav 1.0
// (pid 4242), port 0, entry ..., settings ...").
std::string line_log_opening(const port_entry& entry, uint16_t port, const char* what);

// "SIGHUP", "SIGTERM", "SIGQUIT" for the signals that end a session, else
// nullptr.
const char* line_log_signal_name(int sig);
