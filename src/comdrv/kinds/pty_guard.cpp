// Whether the pseudo-terminal behind a waited-for entry is the one waited
// for: reached by a symlink made anew since the wait began (as its inode
// and change time tell, the same mark a lost pty's link is followed by),
// and no process's controlling terminal (the tty_nr field of
// /proc/PID/stat).
#include "comdrv/kinds/pty_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "comdrv/kinds/sysfs_paths.h"
#include "comdrv/kinds/tty_identity.h"

using namespace kinds;

namespace {

// Linux numbers the slave sides of pseudo-terminals under majors 136-143.
bool pseudo_terminal(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool all_digits(const char* s)
{
    if (*s == 0)
        return false;
    for (; *s != 0; ++s)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// The kernel's encoding of a device number in /proc/PID/stat.
bool same_device(unsigned long tty_nr, dev_t rdev)
{
    unsigned long major_nr = (tty_nr >> 8) & 0xfff;
    unsigned long minor_nr = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
    return tty_nr != 0 && major_nr == major(rdev) && minor_nr == minor(rdev);
}

// A program's name as another user chose it: printable, and short.
std::string shown_name(const std::string& name)
{
    std::string out;
    for (char c : name.substr(0, 32))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    return out;
}

}  // namespace

std::string tty_controlling_process(dev_t rdev, const std::string& proc_root)
{
    DIR* dir = opendir(proc_root.c_str());
    if (dir == nullptr)
        return {};
    std::string found;
    pid_t self = getpid();
    while (found.empty()) {
        dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        if (!all_digits(e->d_name) || std::to_string(self) == e->d_name)
            continue;
        int fd = open((proc_root + "/" + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            continue;
        std::string stat(buf, static_cast<size_t>(n));
        // "PID (NAME) STATE PPID PGRP SESSION TTY_NR ...": the name may
        // hold blanks and parentheses, so the fields are counted from the
        // last ')'.
        size_t open_paren = stat.find('(');
        size_t close_paren = stat.rfind(')');
        if (open_paren == std::string::npos || close_paren == std::string::npos ||
            close_paren < open_paren)
            continue;
        char state;
        long ppid, pgrp, session;
        unsigned long tty_nr;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld %ld %lu", &state, &ppid, &pgrp,
                        &session, &tty_nr) != 5)
            continue;
        if (same_device(tty_nr, rdev))
            found = shown_name(stat.substr(open_paren + 1, close_paren - open_paren - 1)) +
                    " (process " + e->d_name + ")";
    }
    closedir(dir);
    return found;
}

std::string tty_pty_refusal(const std::string& device, std::string& waited_as,
                            const std::string& proc_root)
{
    // The first look notes the symlinks as they are: what is behind them
    // then is the board's or nobody's.
    bool first_look = waited_as.empty();
    std::string links = tty_link_stamps(device);
    if (first_look)
        waited_as = "links" + links;
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !pseudo_terminal(st))
        return {};
    std::string resolved = real_path(device);
    std::string shown = resolved.empty() || resolved == device ? device : resolved;
    std::string holder = tty_controlling_process(st.st_rdev, proc_root);
    if (!holder.empty())
        return shown + " is the terminal of " + holder;
    if (first_look || links.empty() || "links" + links != waited_as)
        return {};
    return shown + " is another program's: " + device +
           " still leads to it as before the wait began (it is followed once made anew)";
}
