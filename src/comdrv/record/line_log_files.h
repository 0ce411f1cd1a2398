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

// The file a log named `target` (~ expanded) writes to at wall-clock `ms`:
// `target` itself, or when it is a directory (`directory` set, the slashes
// at its end taken off) a file of the port's and the day's in it, whose
// day ends at `day_ends`.
std::string line_log_file_for(std::string& target, const port_entry& entry, long long ms,
                              bool& directory, long long& day_ends);

// The directory a log file named by `path` lies in.
std::string line_log_directory_of(const std::string& path);

// The path with the home directory in place of a ~ at its start
// (home_expand), as written when there is none.
std::string line_log_expand_home(const std::string& path);

// The wall-clock time the local day of wall-clock `ms` ends.
long long line_log_day_end(long long ms);

// How the record that a file already holds ends, for one that goes on
// after it in the same file.
enum class log_tail {
    none,       // nothing to say: empty, not a file, not a record's line
    whole,      // a record's last line, with its line end
    cut_short,  // a last line without its line end
    no_end,     // a record's line with its line end, but not its last line
};

// Whether descriptors `fd` and `other` are open on the same file.
bool line_log_same_file(int fd, int other);

// The tail of the regular file open for the log as `fd`, at most a few
// KiB of it, read through a descriptor of its own on the same file.
log_tail line_log_tail(int fd);
