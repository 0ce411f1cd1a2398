#include "services/file_service.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/event_wait.h"

namespace {

// The descriptor stays non-blocking: the waits are the event wait's.
int open_file(const char* name, int flags)
{
    int fd = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int is_regular_file(const char* name)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// A capture stream's descriptor (-1: the slot is free), and whether it
// has failed for good. The program keeps one capture open at a time.
struct capture_sink {
    int fd = -1;
    bool failed = false;
    bool writing = false;
};
capture_sink sinks[4];

// Writes all of it or fails: a short file must not pass for a whole one.
// A failure gives the count written before it, as a plain file's write
// does in the C library: the stream then reports the error (a -1 here
// would be taken for a count by its buffered writes).
ssize_t capture_write(void* cookie, const char* buf, size_t n)
{
    auto* sink = static_cast<capture_sink*>(cookie);
    // An ending signal during the wait below ends the program from inside
    // it, and the ending flushes the stream again: that flush would write
    // the block a second time, so it fails instead.
    if (sink->writing)
        sink->failed = true;
    sink->writing = true;
    size_t done = 0;
    while (!sink->failed && done < n) {
        ssize_t w = write(sink->fd, buf + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            (event_wait(ev_fd_room, sink->fd, stall_bound_ms) & ev_fd_room))
            continue;
        sink->failed = true;
    }
    sink->writing = false;
    if (sink->failed)
        errno = EIO;
    return static_cast<ssize_t>(done);
}

int capture_close(void* cookie)
{
    auto* sink = static_cast<capture_sink*>(cookie);
    int r = close(sink->fd);
    sink->fd = -1;
    return r;
}

}  // namespace

int file_open_read(const char* name)
{
    return open_file(name, O_RDONLY);
}

long file_read(int fd, void* buf, size_t n)
{
    event_look(ev_key);
    for (;;) {
        ssize_t got = read(fd, buf, n);
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (event_wait(ev_key | ev_script | ev_fd, fd) & (ev_key | ev_script))
            return file_read_key;
    }
}

void file_close(int fd)
{
    close(fd);
}

FILE* file_open_capture(const char* name, bool append)
{
    capture_sink* sink = nullptr;
    for (capture_sink& s : sinks)
        if (s.fd == -1 && sink == nullptr)
            sink = &s;
    if (sink == nullptr)
        return nullptr;
    int fd = open_file(name, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
    if (fd == -1)
        return nullptr;
    *sink = capture_sink{fd, false, false};
    cookie_io_functions_t io{};
    io.write = capture_write;
    io.close = capture_close;
    FILE* fp = fopencookie(sink, append ? "ab" : "wb", io);
    if (fp == nullptr) {
        close(fd);
        sink->fd = -1;
    }
    return fp;
}

int file_pattern_exists(const char* pattern)
{
    // The open uses the name as typed, so a file of exactly that name
    // counts even when the name also reads as a pattern ("log[1]").
    if (is_regular_file(pattern))
        return 1;
    // No hidden attribute here: a wildcard matches dotfiles as well.
    glob_t matches{};
    int found = 0;
    if (glob(pattern, GLOB_PERIOD, nullptr, &matches) == 0) {
        for (size_t i = 0; i < matches.gl_pathc && !found; i++)
            found = is_regular_file(matches.gl_pathv[i]);
    }
    globfree(&matches);
    return found;
}
