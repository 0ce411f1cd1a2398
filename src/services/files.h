// Files named by the user at a prompt: the upload file, the capture file,
// and the check whether a capture name is taken.
#pragma once

#include <cstdio>

// Opens `name` for reading, binary. None when it cannot be opened or is a
// directory. Never waits: a FIFO with no writer opens and reads as empty.
FILE* file_open_read(const char* name);

// Opens `name` for writing, binary: appended to, or created and truncated
// (mode 0666 less the umask). None when it cannot be opened, is a
// directory, or is a FIFO with no reader (rather than waiting for one).
FILE* file_open_capture(const char* name, bool append);

// 1 when `pattern` names a regular file (symbolic links followed), taken
// literally or as a glob pattern; dotfiles count, directories and devices
// do not. 0 otherwise.
int file_pattern_exists(const char* pattern);
