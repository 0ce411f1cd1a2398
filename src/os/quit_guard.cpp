#include "os/quit_guard.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// In the guard: async-signal-safe calls only, and no way out but _exit:
// it is a copy of the program that must do none of the program's work.
[[noreturn]] void guard(pid_t program, pid_t pgrp, const sigset_t& quit)
{
    setpgid(0, pgrp);
    prctl(PR_SET_NAME, "solkav-guard");
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != program)
        _exit(0);  // the program ended before the line above
    // Nothing of the program's stays open in it: no port, lock or socket.
    if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
        for (int fd = 0; fd < 1024; ++fd)
            close(fd);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaction(sig, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &quit, nullptr);

    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&quit, &info) < 0)
            continue;  // EINTR: a stop and continue
        // The terminal's signal comes from the kernel; one that a process
        // sent (the command's own kill -QUIT 0, or the program ending the
        // group) only ends the guard.
        if (info.si_code == SI_KERNEL)
            kill(program, SIGQUIT);
        _exit(0);
    }
}

}  // namespace

pid_t quit_guard_start(pid_t pgrp)
{
    // SIGQUIT is held from the fork on, so that none reaching the group
    // before the guard waits for it is lost or handled as the program's.
    sigset_t quit, old;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    sigprocmask(SIG_BLOCK, &quit, &old);
    pid_t program = getpid();
    pid_t pid = fork();
    if (pid == 0)
        guard(program, pgrp, quit);
    if (pid > 0 && setpgid(pid, pgrp) != 0) {
        // Not in the group, it would guard nothing.
        kill(pid, SIGKILL);
        pid = -1;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}
