// Files named by the user at a prompt: the upload file, the capture file,
// and the check whether a capture name is taken. Reads of the upload file
// and writes of the capture file that cannot go on at once wait in the
// program's one event wait, so the line is drained and the session kept
// alive while a FIFO or a slow device holds them up.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens `name` for reading, binary: its descriptor, or -1 when it cannot
// be opened or is a directory. Never waits: a FIFO with no writer opens
// and reads as empty.
int file_open_read(const char* name);

// What file_read gives when a key was typed, or a script's text came for
// the line, while it waited.
constexpr long file_read_key = -2;

// Reads up to n bytes from the file open for reading: the count, 0 at the
// end of the file, -1 on a read error. The keyboard and the line are
// looked at before each read, even one that never has to wait. While the
// file has nothing yet (a FIFO whose writer is quiet) it waits, and gives
// file_read_key as soon as a key (or a script's text) is waiting, without
// reading.
long file_read(int fd, void* buf, size_t n);

void file_close(int fd);

// Opens `name` for writing, binary: appended to, or created and truncated
// (mode 0666 less the umask). None when it cannot be opened, is a
// directory, or is a FIFO with no reader (rather than waiting for one).
// A write to the stream waits while the file takes nothing (a FIFO whose
// reader is slow); when it has taken nothing for 3 seconds, as long as the
// line is given, the write fails, and so does every later one, as on a
// full disk.
FILE* file_open_capture(const char* name, bool append);

// 1 when `pattern` names a regular file (symbolic links followed), taken
// literally or as a glob pattern; dotfiles count, directories and devices
// do not. 0 otherwise.
int file_pattern_exists(const char* pattern);
