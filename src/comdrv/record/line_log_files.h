// How the line's record opens its file: never through a symbolic link, never
// into another user's file or FIFO, and never in a directory that anyone can
// change names in. The log is often kept in a shared directory (a lab's
// /srv/serial-logs, mode 2775), where another user can plant the name the
// log will open next: a link to the victim's ~/.profile, a file or FIFO the
// other user reads.
#pragma once

#include <string>

#include "comdrv/table/port_table.h"

// The directory that holds the log's files: "" when it may be used (with a
// line for `note` when others can write it, so that only the file checks
// below stand between them and the log), else why not.
std::string line_log_check_directory(const std::string& directory, std::string& note);

// Opens `path` for the log, never waiting: created new (0600), or an
// existing regular file or FIFO that is the user's own, one name only, and
// that no one else can write; a character device only when the log names it
// itself (`named`: log=/dev/full, a tty), not as a file of a directory log.
// The descriptor, or -1 with the reason in `why`.
int line_log_open_file(const std::string& path, bool named, std::string& why);

// The log's name for a file of its own in a directory: the port's device
// or address, the day ("ttyUSB0-2026-12-21.log", "rfc2217-host-2217-...").
std::string line_log_file_name(const port_entry& entry, long long ms);

// The directory a log file named by `path` lies in.
std::string line_log_directory_of(const std::string& path);

// The path with the home directory in place of a ~ at its start
// (home_expand), as written when there is none.
std::string line_log_expand_home(const std::string& path);

// The wall-clock time the local day of wall-clock `ms` ends.
long long line_log_day_end(long long ms);
