// Files named at a prompt: the upload file and the capture file.
#pragma once

#include <cstdio>

// The upload file, opened for reading in binary mode: a handle, or -1 when
// it cannot be opened or is not a file to read (a directory). Never waits.
int open_read_file(const char* name);

// What read_file_chunk gives.
constexpr int chunk_read = 1;  // a chunk is in the buffer
constexpr int chunk_none = 0;  // the end of the file, or a read error
constexpr int chunk_key = -1;  // a key (or a script's text) came while the file had nothing yet

// Reads the next chunk of the upload file into `buf` as the C library's
// fgets does: the bytes up to and including the next LF, at most size - 1
// of them, followed by a zero byte. chunk_none at the end of the file and
// on a read error, also when part of a chunk had been read: that part is
// not given. chunk_key when a key was typed while the file had nothing to
// give (a FIFO whose writer is quiet): nothing of the file is taken, and
// the same call goes on where it left off.
int read_file_chunk(int file, char* buf, int size);

void close_read_file(int file);

// The capture file, opened in `mode` "wb" (created or truncated) or "ab"
// (appended to, created if needed); none when it cannot be opened. A write
// that the file does not take within a few seconds fails, as one to a
// full disk does.
FILE* open_capture_file(const char* name, const char* mode);

// 1 when a normal file answers to `name`, which may hold wildcards.
int normal_file_exists(const char* name);
