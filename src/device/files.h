// Files named at a prompt: the upload file and the capture file.
#pragma once

#include <cstdio>

// The upload file, opened for reading in binary mode; none when it cannot
// be opened or is not a file to read (a directory). Never waits.
FILE* open_read_file(const char* name);

// The capture file, opened in `mode` "wb" (created or truncated) or "ab"
// (appended to, created if needed); none when it cannot be opened.
FILE* open_capture_file(const char* name, const char* mode);

// 1 when a normal file answers to `name`, which may hold wildcards.
int normal_file_exists(const char* name);
