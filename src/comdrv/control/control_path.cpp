// The control socket's place.
//
// The lock directory is shared by every user (often world-writable with
// the sticky bit), so the socket never sits in it directly: it goes in a
// directory of the user's own, which is refused when someone else made it
// or may enter it, or when the directory around it lets others rename it
// away. The directory is held open and everything in it is done relative
// to that descriptor, never again by its path. The socket itself is mode
// 0600 as well, and both ends check the other's user (SO_PEERCRED).
#include "comdrv/control/control_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comdrv/control/control_access.h"
#include "comdrv/kinds/tty_lock.h"
#include "comdrv/kinds/usb_form.h"

namespace {

constexpr size_t name_max = 64;

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

uint32_t fnv1a(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

// Whether others can rename or remove what is in the directory `st`: its
// owner is another user (who may change its mode), or it is writable by
// group or others without the sticky bit.
std::string untrusted(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "is writable by other users without the sticky bit";
    return {};
}

bool private_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & 077) == 0;
}

bool proc_fd_works()
{
    static const bool works = access("/proc/self/fd", X_OK) == 0;
    return works;
}

}  // namespace

int control_dir_enter(const std::string& parent, const std::string& leaf, bool create, int mode,
                      std::string& error, bool* missing)
{
    std::string path = parent + "/" + leaf;
    int up = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT || errno == ENOTDIR;
        error = parent + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st;
    std::string why = fstat(up, &st) == 0 ? untrusted(st) : std::strerror(errno);
    if (!why.empty()) {
        close(up);
        error = parent + " " + why + "; no control socket in it";
        return -1;
    }
    if (create && mkdirat(up, leaf.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        close(up);
        return -1;
    }
    int fd = openat(up, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int open_errno = errno;
    close(up);
    if (fd < 0) {
        if (open_errno == ENOENT) {
            if (missing != nullptr)
                *missing = true;
            error = path + ": " + std::strerror(open_errno);
        } else if (open_errno == ELOOP || open_errno == ENOTDIR) {
            error = path + " is not a directory";
        } else {
            error = path + ": " + std::strerror(open_errno);
        }
        return -1;
    }
    return fd;
}

bool control_dir_open(bool create, control_dir_handle& dir, std::string& error, bool* missing)
{
    control_dir_close(dir);
    if (missing != nullptr)
        *missing = false;
    // A service's own directory, for a hold it runs.
    if (control_service_runs())
        return control_service_dir_own(create, dir, error, missing);
    std::string parent, leaf;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        parent = runtime;
        leaf = "solkav";
    } else {
        parent = port_lock_dir();
        leaf = "solkav-" + std::to_string(geteuid());
    }
    std::string path = parent + "/" + leaf;
    int fd = control_dir_enter(parent, leaf, create, 0700, error, missing);
    if (fd < 0) {
        if (error == path + " is not a directory")
            error = path + " is not a private directory of this user";
        return false;
    }
    if (!private_dir(fd)) {
        close(fd);
        error = path + " is not a private directory of this user";
        return false;
    }
    dir.fd = fd;
    dir.path = path;
    dir.owner = geteuid();
    return true;
}

void control_dir_close(control_dir_handle& dir)
{
    if (dir.fd >= 0)
        close(dir.fd);
    dir = control_dir_handle{};
}

bool control_dir_of(const std::string& path, control_dir_handle& dir, std::string& name,
                    std::string& error, bool& missing)
{
    control_dir_close(dir);
    missing = false;
    size_t slash = path.rfind('/');
    std::string where = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    int fd = open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT || errno == ENOTDIR;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    dir.fd = fd;
    dir.path = where;
    dir.owner = geteuid();
    return true;
}

std::string control_address(const control_dir_handle& dir, const std::string& name)
{
    std::string path = dir.path + "/" + name;
    if (proc_fd_works())
        path = "/proc/self/fd/" + std::to_string(dir.fd) + "/" + name;
    return path.size() <= control_path_max ? path : std::string();
}

control_socket control_probe(const control_dir_handle& dir, const std::string& name, bool remove)
{
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? control_socket::none : control_socket::foreign;
    if (!S_ISSOCK(st.st_mode) || !control_trusts(dir, st.st_uid))
        return control_socket::foreign;
    std::string address = control_address(dir, name);
    if (address.empty())
        return control_socket::live;  // cannot be asked, so never taken for a dead one
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return control_socket::live;
    // Refused is a socket nobody listens on. A session makes its socket
    // under a hidden name and gives it its public name only once it
    // listens, so no live session's socket is ever refused here.
    bool refused =
        connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    close(probe);
    if (!refused)
        return control_socket::live;
    struct stat again;
    if (remove && fstatat(dir.fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == st.st_dev && again.st_ino == st.st_ino)
        unlinkat(dir.fd, name.c_str(), 0);
    return control_socket::stale;
}

std::vector<std::string> control_names(const control_dir_handle& dir, const std::string& base)
{
    std::vector<std::string> names;
    int fd = openat(dir.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return names;
    }
    bool has_base = false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || name.size() > name_max + 16 ||
            !std::all_of(name.begin(), name.end(), name_char))
            continue;
        if (base.empty()) {
            names.push_back(name);
            continue;
        }
        if (name == base) {
            has_base = true;
            continue;
        }
        if (name.size() > base.size() + 1 && name.compare(0, base.size(), base) == 0 &&
            name[base.size()] == '.' &&
            name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos)
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    if (has_base)
        names.insert(names.begin(), base);
    return names;
}

std::string control_identity(const port_entry& entry)
{
    switch (entry.kind) {
    case port_kind::tty: {
        std::string path = tty_device_path(entry.device);
        struct stat st;
        if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
            return "tty " + std::to_string(major(st.st_rdev)) + ":" +
                   std::to_string(minor(st.st_rdev));
        return "tty-name " + port_lock_name(path.empty() ? entry.device : path);
    }
    case port_kind::loop: return "loop";
    case port_kind::tcp:
    case port_kind::rfc2217:
    case port_kind::telnet: {
        std::string host;
        for (char c : entry.host)
            host += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return "net " + host + ":" + entry.service;
    }
    }
    return {};
}

std::string control_name(unsigned number, const port_entry& entry)
{
    std::string key;
    switch (entry.kind) {
    case port_kind::tty: {
        std::string path = tty_device_path(entry.device);
        key = path.empty() ? entry.device : port_lock_name(path);
        break;
    }
    case port_kind::loop: key = "loop-" + std::to_string(number); break;
    case port_kind::tcp: key = "tcp-" + entry.host + "-" + entry.service; break;
    case port_kind::rfc2217: key = "rfc2217-" + entry.host + "-" + entry.service; break;
    case port_kind::telnet: key = "telnet-" + entry.host + "-" + entry.service; break;
    }
    std::string name;
    for (char c : key)
        name += name_char(c) ? c : '_';
    // A name of dots alone would be the directory or its parent; a name
    // that starts with one is hidden, as a socket not yet listening is.
    if (name.empty() || name[0] == '.')
        name = "_" + name;
    if (name.size() > name_max) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08x", static_cast<unsigned>(fnv1a(key)));
        name = name.substr(0, name_max - 9) + hash;
    }
    return name;
}

int control_bind_hidden(const control_dir_handle& dir, const std::string& hidden, int backlog,
                        struct stat& st, std::string& error)
{
    std::string address = control_address(dir, hidden);
    if (address.empty()) {
        error = dir.path + ": path too long for a socket";
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // One left by a process of this PID before (only ever this process's
    // name) goes first.
    unlinkat(dir.fd, hidden.c_str(), 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        fchmodat(dir.fd, hidden.c_str(), static_cast<mode_t>(control_socket_mode(dir)), 0) != 0 ||
        fstatat(dir.fd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        listen(fd, backlog) != 0) {
        error = dir.path + "/" + hidden + ": " + std::strerror(errno);
        close(fd);
        unlinkat(dir.fd, hidden.c_str(), 0);
        return -1;
    }
    return fd;
}
