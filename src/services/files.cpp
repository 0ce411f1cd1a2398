#include "services/files.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptor was opened nonblocking only so that the open itself could
// not wait; reads and writes through the stream should wait as usual.
FILE* stream_over(int fd, const char* mode)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        close(fd);
        return nullptr;
    }
    FILE* fp = fdopen(fd, mode);
    if (fp == nullptr)
        close(fd);
    return fp;
}

int is_regular_file(const char* name)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FILE* file_open_read(const char* name)
{
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    return stream_over(fd, "rb");
}

FILE* file_open_capture(const char* name, bool append)
{
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    flags |= append ? O_APPEND : O_TRUNC;
    int fd = open(name, flags, 0666);
    if (fd == -1)
        return nullptr;
    return stream_over(fd, append ? "ab" : "wb");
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
