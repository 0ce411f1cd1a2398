// Who else can read a terminal, by the open files of every process in
// /proc: a descriptor there names the same open file (device and inode)
// as ours, and its access mode (fdinfo) allows reading.
#include "comdrv/lent/line_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The access mode of descriptor `fd` of the process whose /proc directory
// is `pid_dir`; false when it cannot be read (the process has ended, or
// the descriptor was closed meanwhile).
bool access_mode(int pid_dir, const char* fd, int& mode)
{
    std::string path = std::string("fdinfo/") + fd;
    int info = openat(pid_dir, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (info < 0)
        return false;
    char text[512];
    ssize_t n = read(info, text, sizeof text - 1);
    close(info);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* flags = std::strstr(text, "flags:");
    if (flags == nullptr)
        return false;
    mode = static_cast<int>(std::strtol(flags + 6, nullptr, 8)) & O_ACCMODE;
    return true;
}

// Whether the process in `pid_dir` holds the file `line` for reading.
bool holds_for_reading(int pid_dir, const struct stat& line)
{
    int fd_dir = openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* fds = fd_dir >= 0 ? fdopendir(fd_dir) : nullptr;
    if (fds == nullptr) {
        if (fd_dir >= 0)
            close(fd_dir);
        return false;  // ended, or another user's
    }
    bool found = false;
    while (dirent* e = readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st {};
        if (fstatat(dirfd(fds), e->d_name, &st, 0) != 0 || st.st_dev != line.st_dev ||
            st.st_ino != line.st_ino)
            continue;
        int mode = O_RDWR;
        // A mode that cannot be read is taken as allowing it.
        if (!access_mode(pid_dir, e->d_name, mode) || mode != O_WRONLY) {
            found = true;
            break;
        }
    }
    closedir(fds);
    return found;
}

}  // namespace

bool line_read_elsewhere(int fd)
{
    struct stat line {};
    if (fd < 0 || fstat(fd, &line) != 0)
        return true;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return true;
    const std::string self = std::to_string(getpid());
    bool found = false;
    while (!found) {
        dirent* e = readdir(proc);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9' || self == e->d_name)
            continue;
        int pid_dir = openat(dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pid_dir < 0)
            continue;
        found = holds_for_reading(pid_dir, line);
        close(pid_dir);
    }
    closedir(proc);
    return found;
}
