// One program per port.
//
// The UUCP lock file is a convention older than Linux, and programs write
// it in slightly different ways: ASCII pids padded to ten columns, bare
// ASCII pids, and (the oldest) a pid as a binary int. All are read; only
// the ASCII form is written. A lock file is trusted only while its process
// lives, as every program that honours the convention does; a zombie does
// not.
#include "comdrv/kinds/tty_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

using namespace kinds;

namespace {

constexpr const char* default_lock_dir = "/var/lock";

// unreadable: a lock file this program may not read, so its owner is
// unknown and it is left alone.
enum class lock_state { none, stale, live, unreadable };

// The lock files this program made, by the device name it was given, so
// that the right one is removed even when the device has gone meanwhile
// (an adapter unplugged) and its real path can no longer be found.
std::map<std::string, std::string>& our_locks()
{
    // Never destroyed: ports are released from exit handlers, which may run
    // after the destructors of statics made later than they were registered.
    static auto& locks = *new std::map<std::string, std::string>;
    return locks;
}

std::string lock_dir()
{
    const char* dir = std::getenv("SOLKAV_LOCK_DIR");
    return (dir != nullptr && *dir != '\0') ? dir : default_lock_dir;
}

std::string real_path(const std::string& device)
{
    char buf[PATH_MAX];
    if (realpath(device.c_str(), buf) != nullptr)
        return buf;
    return device;
}

std::string lock_name(const std::string& resolved)
{
    std::string name = resolved;
    if (name.compare(0, 5, "/dev/") == 0)
        name.erase(0, 5);
    else if (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    for (char& c : name)
        if (c == '/')
            c = '_';
    return "LCK.." + name;
}

std::string process_name(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/comm";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return {};
    char buf[64] = {};
    bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    if (!got)
        return {};
    std::string name = buf;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
        name.pop_back();
    return name;
}

std::string describe(pid_t pid)
{
    std::string text = "PID " + std::to_string(pid);
    std::string name = process_name(pid);
    if (!name.empty())
        text += " (" + name + ")";
    return text;
}

// An ended process that nobody reaped (state Z: its parent killed too,
// and a first process that does not wait for orphans, as in a container)
// keeps its pid, and kill() finds it, but holds nothing any more.
bool is_zombie(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    // "PID (COMM) STATE ...": the name may hold parentheses itself, so the
    // state follows the last one.
    const char* paren = std::strrchr(buf, ')');
    return paren != nullptr && paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X');
}

bool process_lives(pid_t pid)
{
    return (kill(pid, 0) == 0 || errno == EPERM) && !is_zombie(pid);
}

}  // namespace

int port_lock_pid(const char* content, size_t size)
{
    const char* buf = content;
    ssize_t n = static_cast<ssize_t>(size);
    ssize_t i = 0;
    while (i < n && (buf[i] == ' ' || buf[i] == '\t'))
        ++i;
    long pid = 0;
    ssize_t digits = 0;
    while (i < n && buf[i] >= '0' && buf[i] <= '9' && digits < 10) {
        pid = pid * 10 + (buf[i] - '0');
        ++i;
        ++digits;
    }
    bool rest_blank = true;
    for (ssize_t j = i; j < n; ++j)
        if (buf[j] != ' ' && buf[j] != '\t' && buf[j] != '\n' && buf[j] != '\r')
            rest_blank = false;
    if (digits > 0 && rest_blank)
        return pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
    if (n == ssize_t(sizeof(int))) {
        int binary = 0;
        std::memcpy(&binary, buf, sizeof binary);
        return binary > 0 ? pid_t(binary) : 0;
    }
    return 0;
}

namespace {

lock_state read_lock(const std::string& path, pid_t& pid)
{
    pid = 0;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return lock_state::none;
        return errno == EACCES ? lock_state::unreadable : lock_state::stale;
    }
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0 || n == ssize_t(sizeof buf))
        return lock_state::stale;
    pid = port_lock_pid(buf, static_cast<size_t>(n));
    if (pid == 0)
        return lock_state::stale;
    return process_lives(pid) ? lock_state::live : lock_state::stale;
}

bool write_pid(int fd)
{
    // "%10d\n", as the convention has it
    std::string pid = std::to_string(getpid());
    std::string text = std::string(pid.size() < 10 ? 10 - pid.size() : 0, ' ') + pid + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fchmod(fd, 0644);
    return close(fd) == 0 && ok;
}

enum class create_result { made, exists, failed };

// The lock file appears whole: it is written under a name of its own and
// then linked to its real name, which fails if another program got there
// first. Where the file system cannot link, an exclusive create stands in.
create_result create_lock(const std::string& dir, const std::string& path)
{
    std::string temp = dir + "/LTMP.solkav." + std::to_string(getpid());
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        bool written = write_pid(fd);
        int linked = written ? link(temp.c_str(), path.c_str()) : -1;
        int link_errno = errno;
        unlink(temp.c_str());
        if (linked == 0)
            return create_result::made;
        if (written && link_errno == EEXIST)
            return create_result::exists;
    }
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno == EEXIST ? create_result::exists : create_result::failed;
    if (!write_pid(fd)) {
        unlink(path.c_str());
        return create_result::failed;
    }
    return create_result::made;
}

void undo_flock(int fd)
{
    flock(fd, LOCK_UN);
}

// The process holding a flock on the file, from the kernel's table of
// locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:3 0 EOF".
std::string flock_holder(const std::string& resolved)
{
    struct stat st;
    if (stat(resolved.c_str(), &st) != 0)
        return {};
    FILE* f = std::fopen("/proc/locks", "re");
    if (f == nullptr)
        return {};
    char line[256];
    std::string found;
    pid_t self = getpid();
    while (found.empty() && std::fgets(line, sizeof line, f) != nullptr) {
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long ino = 0;
        if (std::sscanf(line, "%*[^:]: %15s %15s %15s %ld %x:%x:%lu", kind, mode, access, &pid,
                        &maj, &min, &ino) != 7)
            continue;
        if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && pid != self && maj == major(st.st_dev) &&
            min == minor(st.st_dev) && ino == st.st_ino)
            found = describe(pid_t(pid));
    }
    std::fclose(f);
    return found;
}

// The pseudo-terminal number of a slave device (/dev/pts/N), or -1 for
// any other device: Linux numbers slaves under majors 136-143.
long pty_index(const std::string& resolved)
{
    struct stat st;
    if (stat(resolved.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 ||
        major(st.st_rdev) > 143)
        return -1;
    return long(major(st.st_rdev) - 136) * 256 + long(minor(st.st_rdev));
}

// The descriptor `fd` of process `pid` is the master of pseudo-terminal
// `index`: its fdinfo has "tty-index: N".
bool is_master_of(const std::string& pid, const char* fd, long index)
{
    std::string path = "/proc/" + pid + "/fdinfo/" + fd;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char line[128];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        long n = -1;
        if (std::sscanf(line, "tty-index: %ld", &n) == 1)
            found = n == index;
    }
    std::fclose(f);
    return found;
}

// What process `pid` has open of `resolved`: `opened` when the device
// itself, `far_end` when the master of its pseudo-terminal (pty index
// `index`, -1 for a device that is none).
void look_at_process(const std::string& pid, const std::string& resolved, long index, bool& opened,
                     bool& far_end)
{
    opened = far_end = false;
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr)
        return;
    while (dirent* f = readdir(fds)) {
        if (f->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        std::string link_path = fd_dir + "/" + f->d_name;
        ssize_t n = readlink(link_path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        if (resolved == target)
            opened = true;
        else if (index >= 0 &&
                 (std::strcmp(target, "/dev/ptmx") == 0 ||
                  std::strcmp(target, "/dev/pts/ptmx") == 0) &&
                 is_master_of(pid, f->d_name, index))
            far_end = true;
    }
    closedir(fds);
}

// Another process with the device open, other than the far end of a
// pseudo-terminal: the program holding its master (socat, qemu, a test)
// is what the device is the line to, and often has the slave open too.
std::string holder_from_proc(const std::string& resolved)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return {};
    pid_t self = getpid();
    long index = pty_index(resolved);
    std::string found;
    while (found.empty()) {
        dirent* e = readdir(proc);
        if (e == nullptr)
            break;
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        bool opened = false, far_end = false;
        look_at_process(e->d_name, resolved, index, opened, far_end);
        if (opened && !far_end)
            found = describe(pid_t(pid));
    }
    closedir(proc);
    return found;
}

}  // namespace

std::string port_lock_file(const std::string& device)
{
    return lock_dir() + "/" + lock_name(real_path(device));
}

std::string port_lock_dir()
{
    return lock_dir();
}

std::string port_lock_name(const std::string& device)
{
    return lock_name(real_path(device)).substr(5);
}

bool port_lock_acquire(const std::string& device, int fd, std::string& error)
{
    std::string dir = lock_dir();
    std::string path = port_lock_file(device);
    pid_t self = getpid();
    pid_t pid = 0;

    lock_state state = read_lock(path, pid);
    if (state == lock_state::live && pid != self) {
        error = "in use by " + describe(pid);
        return false;
    }
    if (state == lock_state::unreadable) {
        error = "in use by another program (" + path + ")";
        return false;
    }
    if (state == lock_state::stale)
        unlink(path.c_str());

    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        std::string holder = port_holder(device);
        error = holder.empty() ? "in use by another program" : "in use by " + holder;
        return false;
    }
    // Exclusive mode keeps everyone but root out at the open, so a tty in
    // it was opened here by root. The flag outlives the program that set
    // it while the tty stays open elsewhere (the far end of a
    // pseudo-terminal), so it refuses only while a program that may have
    // set it has the device open.
    if (port_exclusive(fd)) {
        std::string user = port_user(device);
        if (!user.empty()) {
            error = "in use by " + user;
            undo_flock(fd);
            return false;
        }
    }

    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        create_result made = create_lock(dir, path);
        if (made == create_result::made) {
            our_locks()[device] = path;
            return true;
        }
        if (made == create_result::failed)
            return true;
        state = read_lock(path, pid);
        if (state == lock_state::live && pid == self) {
            our_locks()[device] = path;
            return true;
        }
        if (state == lock_state::live || state == lock_state::unreadable) {
            undo_flock(fd);
            error = state == lock_state::live ? "in use by " + describe(pid)
                                              : "in use by another program (" + path + ")";
            return false;
        }
        unlink(path.c_str());
    }
    return true;
}

void port_lock_release(const std::string& device, int fd)
{
    if (fd >= 0)
        undo_flock(fd);
    auto& locks = our_locks();
    auto it = locks.find(device);
    std::string path = it != locks.end() ? it->second : port_lock_file(device);
    if (it != locks.end())
        locks.erase(it);
    pid_t pid = 0;
    if (read_lock(path, pid) == lock_state::live && pid == getpid())
        unlink(path.c_str());
}

std::string port_lock_holder(const std::string& device)
{
    pid_t pid = 0;
    if (read_lock(port_lock_file(device), pid) == lock_state::live && pid != getpid())
        return describe(pid);
    return {};
}

std::string kinds::port_user(const std::string& device)
{
    return holder_from_proc(real_path(device));
}

bool kinds::port_exclusive(int fd)
{
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

std::string kinds::port_holder(const std::string& device)
{
    std::string holder = port_lock_holder(device);
    if (holder.empty())
        holder = flock_holder(real_path(device));
    if (holder.empty())
        holder = port_user(device);
    return holder;
}
