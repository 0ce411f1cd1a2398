/*
 * Turns SIGCHLD into a byte in a pipe that a poll can watch.
 */
#include "os/child_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace {

int child_pipe[2] = {-1, -1};
struct sigaction before {};

void on_child(int)
{
    // The handler may run between a call and its errno check. If the pipe is full the write fails,
    // but the descriptor is readable already.
    int saved = errno;
    char b = 1;
    [[maybe_unused]] ssize_t n = write(child_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

int child_watch_start()
{
    if (child_pipe[0] < 0 && pipe2(child_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        child_pipe[0] = child_pipe[1] = -1;
        return -1;
    }
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_RESTART;  // stops are reported too: no SA_NOCLDSTOP
    if (sigaction(SIGCHLD, &sa, &before) != 0)
        return -1;
    return child_pipe[0];
}

void child_watch_clear()
{
    char buf[64];
    while (child_pipe[0] >= 0 && read(child_pipe[0], buf, sizeof buf) > 0) {
    }
}

void child_watch_stop()
{
    // Restored before the emptying, so no later signal leaves a byte behind; the pipe stays open
    // for the next start.
    sigaction(SIGCHLD, &before, nullptr);
    child_watch_clear();
}
