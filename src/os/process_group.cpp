#include "os/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The state, parent and group of the process whose /proc directory is
// `name`, from its stat line: "PID (COMM) STATE PPID PGRP ...", where COMM
// may hold blanks and parentheses, so the fields are counted from its last
// ')'. False when it has gone meanwhile.
bool read_state(int proc, const char* name, process_state& p)
{
    char path[64];
    std::snprintf(path, sizeof path, "%s/stat", name);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* end = std::strrchr(text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0')
        return false;
    p.pid = static_cast<pid_t>(std::atol(text));
    p.state = end[2];
    char* at = nullptr;
    p.ppid = static_cast<pid_t>(std::strtol(end + 3, &at, 10));
    p.pgrp = static_cast<pid_t>(std::strtol(at, nullptr, 10));
    return true;
}

}  // namespace

bool become_subreaper()
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
}

std::vector<process_state> processes_of(pid_t pgrp, pid_t parent)
{
    std::vector<process_state> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent* e = readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        process_state p;
        if (read_state(dirfd(proc), e->d_name, p) && (p.pgrp == pgrp || p.ppid == parent))
            found.push_back(p);
    }
    closedir(proc);
    return found;
}

bool group_stopped(pid_t pgrp)
{
    for (const process_state& p : processes_of(pgrp, -1))
        if (p.pgrp == pgrp && p.state == 'T')
            return true;
    return false;
}
