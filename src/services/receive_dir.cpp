#include "services/receive_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os/home_path.h"

int receive_dir_open(const std::string& setting, std::string& shown, std::string& error)
{
    bool named = !setting.empty();
    std::string path = named ? setting : receive_dir_default;
    shown = path;
    if (!home_expand(shown, path, error))
        return -1;
    shown = path;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::strerror(errno);
        return -1;
    }
    // The default name is taken as it is in the directory; one the entry
    // names may lead through a link of the user's.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (named ? 0 : O_NOFOLLOW);
    int fd = open(path.c_str(), flags);
    if (fd < 0) {
        struct stat st {};
        if (!named && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = "is a symbolic link";
        else
            error = errno == ENOTDIR ? "is not a directory" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0)
        error = std::strerror(errno);
    else if (st.st_uid != geteuid())
        error = "is not yours (owned by uid " + std::to_string(st.st_uid) + ")";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        error = "others may write in it";
    if (!error.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

long receive_dir_entries(int fd)
{
    int copy = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return -1;
    }
    long n = 0;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++n;
    closedir(dir);
    return n;
}

void receive_dir_close(int fd)
{
    if (fd >= 0)
        close(fd);
}
