// The command interpreter: the user's shell, run the way system() runs it,
// while the driver goes on reading the port and lends the line to it.
#include "services/shell.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "comdrv/line_share.h"
#include "os/child_watch.h"
#include "os/event_wait.h"
#include "os/signals.h"
#include "services/dos_console.h"

extern char** environ;

namespace {

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// A command that does not end on the session's ending signal is killed
// after this long.
constexpr int command_end_wait_ms = 3000;

// The command running, while it is not yet reaped.
pid_t command_pid = -1;
int command_pidfd = -1;
void (*script_hook)();

// True once the command has ended and been reaped, within ms.
bool reaped_within(int ms)
{
    long long deadline = now_ms() + ms;
    for (;;) {
        pid_t r = waitpid(command_pid, nullptr, WNOHANG);
        if (r == command_pid || (r < 0 && errno != EINTR))
            return true;
        long long left = deadline - now_ms();
        if (left <= 0)
            return false;
        if (command_pidfd >= 0) {
            pollfd p{command_pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        } else {
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

// An ending signal while the command runs ends the session at once, and
// the command with it: it gets the same signal, and is killed if it is
// still there after command_end_wait_ms.
void end_command(int sig)
{
    kill(command_pid, sig);
    if (!reaped_within(command_end_wait_ms)) {
        kill(command_pid, SIGKILL);
        while (waitpid(command_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// A command that stopped (kill -STOP $$, a stop signal it sent itself)
// has no one to continue it: the session cannot give it the terminal
// again later, and waiting would freeze the session. It is ended as an
// ending signal ends it, continued so that it can act on the signal.
void end_stopped_command()
{
    kill(command_pid, SIGTERM);
    kill(command_pid, SIGCONT);
    if (!reaped_within(command_end_wait_ms)) {
        kill(command_pid, SIGKILL);
        while (waitpid(command_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

// The shell's exit status as waitpid gives it, or shell_stopped.
int wait_child(pid_t pid)
{
    int status = 0;
    int pidfd = open_pidfd(pid);
    command_pid = pid;
    command_pidfd = pidfd;
    signals_on_ending(end_command);
    // Waiting here keeps the port read into the driver's buffer. Without
    // the child's signal to wake it, the child is looked for every 50 ms.
    int watch = child_watch_start();
    for (;;) {
        child_watch_clear();
        pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid && WIFSTOPPED(status)) {
            end_stopped_command();
            status = shell_stopped;
            break;
        }
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        // A script's text for the line goes out while the command runs.
        unsigned script = script_hook != nullptr ? ev_script : 0;
        unsigned got = watch >= 0 ? event_wait(ev_fd | script, watch) : event_wait(script, -1, 50);
        if (got & script)
            script_hook();
    }
    child_watch_stop();
    signals_on_ending(nullptr);
    command_pid = command_pidfd = -1;
    if (pidfd >= 0)
        close(pidfd);
    return status;
}

// The program's environment with the driver's entries for the command:
// each "NAME=VALUE" replaces NAME, a bare "NAME" takes it out.
std::vector<char*> command_environment(std::vector<std::string>& entries)
{
    entries = comdrv_command_environment();
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        for (const std::string& entry : entries) {
            size_t name = entry.find('=');
            if (name == std::string::npos)
                name = entry.size();
            if (std::strncmp(*e, entry.data(), name) == 0 && (*e)[name] == '=')
                replaced = true;
        }
        if (!replaced)
            env.push_back(*e);
    }
    for (std::string& entry : entries)
        if (entry.find('=') != std::string::npos)
            env.push_back(entry.data());
    env.push_back(nullptr);
    return env;
}

}  // namespace

int shell_run(const char* line)
{
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";

    // The line is offered before the terminal goes: a line of the driver's
    // about it still comes out in order.
    bool shared = comdrv_share_begin();
    con_release_terminal();

    // As system(): the child starts with default dispositions and no
    // blocked signals; the parent ignores the keyboard's interrupt
    // meanwhile. SIGQUIT still ends the session, as at any other time.
    struct sigaction ignore {
    }, old_int{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const char* argv[] = {shell, "-c", line, nullptr};
    pid_t pid;
    int result = -1;
    std::vector<std::string> entries;
    std::vector<char*> env = command_environment(entries);
    if (posix_spawn(&pid, shell, nullptr, &attr, const_cast<char**>(argv), env.data()) == 0) {
        int status = wait_child(pid);
        if (status == shell_stopped)
            result = shell_stopped;
        else
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawnattr_destroy(&attr);
    if (shared)
        comdrv_share_end();

    sigaction(SIGINT, &old_int, nullptr);
    con_reclaim_terminal();
    return result;
}

bool shell_finds(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        // An empty entry is the current directory.
        std::string dir = end > at ? dirs.substr(at, end - at) : ".";
        std::string file = dir + "/" + program;
        struct stat st {};
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

void shell_on_script(void (*send)())
{
    script_hook = send;
}
