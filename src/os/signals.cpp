#include "os/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace {

volatile sig_atomic_t ending_signal;
int wake_pipe[2] = {-1, -1};
crash_restore_fn crash_restore;
ending_fn ending_hook;

void on_ending(int sig)
{
    if (ending_signal == 0)
        ending_signal = sig;
    if (wake_pipe[1] >= 0) {
        int saved = errno;
        char b = 1;
        [[maybe_unused]] ssize_t n = write(wake_pipe[1], &b, 1);
        errno = saved;
    }
}

void on_crash(int sig)
{
    if (crash_restore != nullptr)
        crash_restore();
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void signals_install()
{
    if (wake_pipe[0] >= 0)
        return;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_pipe[0] = wake_pipe[1] = -1;

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_ending;
    for (int sig : {SIGHUP, SIGTERM, SIGQUIT})
        sigaction(sig, &sa, nullptr);

    sa.sa_handler = on_crash;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL})
        sigaction(sig, &sa, nullptr);

    // A console or line that went away shows as a write error, not a kill.
    signal(SIGPIPE, SIG_IGN);
}

void signals_end_on_interrupt()
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_ending;
    sigaction(SIGINT, &sa, nullptr);
}

int signals_fd()
{
    return wake_pipe[0];
}

void signals_check()
{
    // The ending itself waits (a capture's last block): a wait in it must
    // not end the program a second time.
    static bool ending;
    int sig = ending_signal;
    if (sig != 0 && !ending) {
        ending = true;
        if (ending_hook != nullptr)
            ending_hook(sig);
        std::exit(128 + sig);
    }
}

int signals_ending_signal()
{
    return ending_signal;
}

void signals_on_ending(ending_fn fn)
{
    ending_hook = fn;
}

void signals_on_crash(crash_restore_fn fn)
{
    crash_restore = fn;
}
