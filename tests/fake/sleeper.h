// A `sleep` of a test's own, for a test that needs another program beside
// it: one that is alive, or that has a device open. The test kills and
// reaps it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

// Starts `sleep 30` with `device` on its standard input when given.
// Returns once the program runs (the exec closed the pipe), so its /proc
// entry already names it; -1 when it could not start.
inline pid_t start_sleep(const std::string& device = {})
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (!device.empty()) {
            int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(127);
        }
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return pid;
}
