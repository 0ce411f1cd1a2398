#include "device/files.h"

#include <cstring>

#include "services/file_service.h"

namespace {

// What has been read of the upload file and not yet given as chunks.
char read_buf[16 * 1024];
size_t read_from;
size_t read_to;
bool read_ended;   // the end of the file, or a read error
bool read_failed;  // a read error: the chunk in progress is not given

}  // namespace

int open_read_file(const char* name)
{
    read_from = read_to = 0;
    read_ended = read_failed = false;
    return file_open_read(name);
}

int read_file_chunk(int file, char* buf, int size)
{
    if (size <= 1)
        return chunk_none;
    size_t most = static_cast<size_t>(size - 1);
    // With this cap a full buffer always yields a chunk, so the read below never asks for 0 bytes.
    if (most > sizeof read_buf)
        most = sizeof read_buf;
    for (;;) {
        size_t have = read_to - read_from;
        const char* from = read_buf + read_from;
        size_t take = 0;
        // With size 81, most is 80: an LF at offset 9 gives 10 bytes, no LF in the first 80 gives
        // 80. A shorter tail is given only at a clean end of file.
        if (const void* lf = std::memchr(from, '\n', have < most ? have : most))
            take = static_cast<size_t>(static_cast<const char*>(lf) - from) + 1;
        else if (have >= most)
            take = most;
        else if (read_ended && !read_failed)
            take = have;
        if (take > 0) {
            std::memcpy(buf, from, take);
            buf[take] = 0;
            read_from += take;
            return chunk_read;
        }
        if (read_ended)
            return chunk_none;

        if (read_from > 0) {
            std::memmove(read_buf, from, have);
            read_from = 0;
            read_to = have;
        }
        long n = file_read(file, read_buf + read_to, sizeof read_buf - read_to);
        // The buffered part line stays in place for the next call.
        if (n == file_read_key)
            return chunk_key;
        if (n > 0) {
            read_to += static_cast<size_t>(n);
        } else {
            read_ended = true;
            read_failed = n < 0;
        }
    }
}

void close_read_file(int file)
{
    file_close(file);
}

FILE* open_capture_file(const char* name, const char* mode)
{
    return file_open_capture(name, mode[0] == 'a');
}

int normal_file_exists(const char* name)
{
    return file_pattern_exists(name);
}
