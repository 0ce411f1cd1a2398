// The command interpreter: the user's shell, run in a process group of its
// own while the driver goes on reading the port and lends the line to it.
//
// An F5 command gets the terminal: its group is the terminal's foreground
// group, so the keyboard's Ctrl-C, Ctrl-Z and Ctrl-\ go to it, and the
// session comes back to the foreground when it ends. Ctrl-\ ends the
// session too: a guard of the session's in the command's group passes it
// on, and the session ends as SIGQUIT ends it, the command with it. A receive that the
// far end started keeps the keyboard with the session: its group stays in
// the background, its input is /dev/null, and what it writes to standard
// error is shown through the console.
//
// Nothing of a command outlives it. The session is the subreaper of what
// it starts, so an orphan of the command's (a job its shell moved to a
// group of its own and left running) comes back to it; the command's
// group is looked at every stop_look_ms for a stopped process, which no
// one here could continue: then the group is continued and ended. When the
// shell has ended, what is still there of its group and of the orphans is
// ended too.
#include "services/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "comdrv/driver.h"
#include "comdrv/lent/line_share.h"
#include "os/child_watch.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/process_group.h"
#include "os/quit_guard.h"
#include "os/signals.h"
#include "services/dos_console.h"

extern char** environ;

namespace {

// A command that does not end on the signal that ends it is killed after
// this long.
constexpr int command_end_wait_ms = 3000;
// How often the command's group is looked at for a stopped process.
constexpr int stop_look_ms = 200;
// How often a receive is looked at while nothing wakes the wait.
constexpr int receive_look_ms = 100;

// The command running: its shell, the leader of its group.
pid_t command_pid = -1;
pid_t guard_pid = -1;  // the guard in its group, -1: none
int command_tty = -1;  // the terminal it was given, -1: none
bool command_reaped = false;
bool command_stop_seen = false;
int command_status = 0;
int left_running = 0;
void (*script_hook)();

// Reaps what has ended: the command (its status kept) and the orphans that
// came back to the session. The session's other children are the
// driver's own commands (onconnect=), handed back to it.
void reap()
{
    for (;;) {
        int st = 0;
        pid_t r = waitpid(-1, &st, WNOHANG | WUNTRACED);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        if (r != command_pid || command_reaped) {
            // One of the driver's own commands (onconnect=) ended.
            if (!WIFSTOPPED(st))
                comdrv_child_reaped(r, st);
            continue;
        }
        if (WIFSTOPPED(st))
            command_stop_seen = true;
        else {
            command_reaped = true;
            command_status = st;
        }
    }
}

// What is left of the command: its group and the session's other
// children (orphans), not yet reaped.
std::vector<process_state> what_is_left()
{
    std::vector<process_state> left;
    pid_t self = getpid();
    pid_t own_group = getpgrp();
    for (const process_state& p : processes_of(command_pid, self))
        if (p.state != 'Z' && p.pid != self && p.pgrp != own_group && !comdrv_runs_group(p.pgrp))
            left.push_back(p);
    return left;
}

void signal_all(const std::vector<process_state>& left, int sig)
{
    pid_t own_group = getpgrp();
    if (!command_reaped || !left.empty())
        kill(-command_pid, sig);
    for (const process_state& p : left) {
        kill(p.pid, sig);
        // An orphan that leads a group of its own: its job with it.
        if (p.pgrp == p.pid && p.pgrp != own_group)
            kill(-p.pgrp, sig);
    }
}

// Ends everything that is left of the command: `sig` (continued, so that a
// stopped process acts on it), SIGKILL after command_end_wait_ms; as each
// orphan ends, what it leaves comes back to the session and is ended too.
// Returns how many processes were found to end.
int end_everything(int sig)
{
    long long deadline = now_ms() + command_end_wait_ms;
    bool killing = false;
    std::vector<pid_t> seen;
    for (;;) {
        reap();
        std::vector<process_state> left = what_is_left();
        for (const process_state& p : left)
            if (p.pid != guard_pid && std::find(seen.begin(), seen.end(), p.pid) == seen.end())
                seen.push_back(p.pid);
        if (left.empty() && command_reaped)
            break;
        signal_all(left, killing ? SIGKILL : sig);
        if (!killing)
            signal_all(left, SIGCONT);
        if (now_ms() >= deadline) {
            if (killing)
                break;  // nothing more can be done: not to hang here
            killing = true;
            deadline = now_ms() + command_end_wait_ms;
            continue;
        }
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    reap();  // what ended since the look above: no zombie of ours is left
    return static_cast<int>(seen.size());
}

// An ending signal while the command runs ends the session at once, and
// the command with it: it gets the same signal, and is killed if it is
// still there after command_end_wait_ms.
void end_command(int sig)
{
    end_everything(sig);
    if (command_tty >= 0)
        tcsetpgrp(command_tty, getpgrp());
}

// The controlling terminal, when the session has it in the foreground:
// the command is given it, and it comes back afterwards. -1 when there is
// none to give.
int foreground_terminal()
{
    static int fd = -2;
    if (fd == -2)
        fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && tcgetpgrp(fd) == getpgrp())
        return fd;
    return -1;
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

struct run_options {
    int dir_fd = -1;           // where it runs; -1: the session's directory
    bool (*keys)() = nullptr;  // non-null: the keyboard stays with the session
    int err_fd = -1;           // its standard error; -1: the session's
    int tty = -1;              // the terminal to give it; -1: none
    int hold[2] = {-1, -1};    // a pipe: it takes the terminal at its end
};

// In the child, between fork and exec: async-signal-safe calls only. The
// session ignores SIGTTOU meanwhile, so the child, in the background for a
// moment, may take the terminal; then it starts as system() starts one,
// with default dispositions and no blocked signals.
[[noreturn]] void exec_command(const char* shell, char* const argv[], char* const env[],
                               const run_options& o)
{
    setpgid(0, 0);
    // The keyboard reaches the group only once the session's guard is in
    // it: it waits for the session to close the pipe.
    if (o.hold[1] >= 0)
        close(o.hold[1]);
    char b = 0;
    while (o.hold[0] >= 0 && read(o.hold[0], &b, 1) < 0 && errno == EINTR) {
    }
    if (o.tty >= 0)
        tcsetpgrp(o.tty, getpid());
    if (o.dir_fd >= 0 && fchdir(o.dir_fd) != 0)
        _exit(127);
    if (o.keys != nullptr) {
        int none = open("/dev/null", O_RDONLY);
        if (none >= 0 && none != 0) {
            dup2(none, 0);
            close(none);
        }
    }
    if (o.err_fd >= 0)
        dup2(o.err_fd, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(shell, argv, env);
    _exit(127);
}

// Shows what the command wrote to the pipe of its standard error; false
// once the pipe has ended.
bool show_errors(int fd)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            con_write_text(2, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

// Waits for the command to end, relaying the line meanwhile. Returns
// shell_stopped, shell_cut_off or shell_ended_by_key when it was ended for
// that, else 0 with its status in command_status.
int wait_command(const run_options& o)
{
    int result = 0;
    int err = o.err_fd;
    signals_on_ending(end_command);
    int watch = child_watch_start();
    long long next_look = now_ms() + stop_look_ms;
    for (;;) {
        child_watch_clear();
        reap();
        if (command_reaped)
            break;
        long long now = now_ms();
        if (!command_stop_seen && now >= next_look) {
            next_look = now + stop_look_ms;
            command_stop_seen = group_stopped(command_pid);
        }
        if (command_stop_seen || comdrv_share_cut_off()) {
            result = command_stop_seen ? shell_stopped : shell_cut_off;
            break;
        }
        // A script's text for the line goes out while the command runs.
        unsigned want = script_hook != nullptr ? ev_script : 0;
        if (o.keys != nullptr)
            want |= ev_key;
        int fd = err >= 0 ? err : watch;
        int timeout = static_cast<int>(next_look - now);
        if (fd != watch || watch < 0)
            timeout = std::min(timeout, receive_look_ms);
        unsigned got = event_wait(want | (fd >= 0 ? ev_fd : 0), fd, timeout);
        if ((got & ev_fd) && fd == err && !show_errors(err)) {
            close(err);
            err = -1;
        }
        if (got & want & ev_script)
            script_hook();
        if ((got & want & ev_key) && o.keys()) {
            result = shell_ended_by_key;
            break;
        }
    }
    int ended = end_everything(SIGTERM);
    left_running = result == 0 ? ended : 0;
    if (err >= 0) {
        show_errors(err);
        close(err);
    }
    child_watch_stop();
    signals_on_ending(nullptr);
    return result;
}

// Runs the line; the result as shell_run gives it.
int run(const char* line, run_options o)
{
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr || *shell == '\0')
        shell = "/bin/sh";
    static bool reaper = become_subreaper();
    (void)reaper;

    // The line is offered before the terminal goes: a line of the driver's
    // about it still comes out in order.
    bool shared = comdrv_share_begin(o.keys != nullptr);
    if (o.keys == nullptr) {
        con_release_terminal();
        o.tty = foreground_terminal();
    } else
        con_flush();

    // The session ignores the keyboard's interrupt meanwhile, as system()
    // does, and the terminal's stops for background processes: while the
    // command has the terminal, the session is one.
    struct sigaction ignore {
    }, old_int{}, old_ttou{}, old_ttin{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGTTOU, &ignore, &old_ttou);
    sigaction(SIGTTIN, &ignore, &old_ttin);

    int err_pipe[2] = {-1, -1};
    if (o.keys != nullptr && pipe2(err_pipe, O_CLOEXEC) == 0) {
        fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
        o.err_fd = err_pipe[1];
    }

    char* argv[] = {const_cast<char*>(shell), const_cast<char*>("-c"), const_cast<char*>(line),
                    nullptr};
    std::vector<std::string> entries;
    std::vector<char*> env = command_environment(entries);
    int result = -1;
    bool quit = false;
    command_reaped = command_stop_seen = false;
    left_running = 0;
    if (o.tty >= 0 && pipe2(o.hold, O_CLOEXEC) != 0)
        o.hold[0] = o.hold[1] = -1;
    pid_t pid = fork();
    if (pid == 0)
        exec_command(shell, argv, env.data(), o);
    if (err_pipe[1] >= 0)
        close(err_pipe[1]);
    if (o.hold[0] >= 0)
        close(o.hold[0]);
    if (pid > 0) {
        command_pid = pid;
        setpgid(pid, pid);  // also here: no signal may find it in the session's group
        if (o.tty >= 0)
            guard_pid = quit_guard_start(pid);
    }
    if (o.hold[1] >= 0)
        close(o.hold[1]);
    if (pid > 0) {
        if (o.tty >= 0)
            tcsetpgrp(o.tty, pid);
        command_tty = o.tty;
        o.err_fd = err_pipe[0];
        result = wait_command(o);
        if (result == 0) {
            quit =
                guard_pid < 0 && WIFSIGNALED(command_status) && WTERMSIG(command_status) == SIGQUIT;
            result = WIFEXITED(command_status) ? WEXITSTATUS(command_status)
                                               : 128 + WTERMSIG(command_status);
        }
        if (o.tty >= 0)
            tcsetpgrp(o.tty, getpgrp());
        command_pid = command_tty = guard_pid = -1;
    } else if (err_pipe[0] >= 0)
        close(err_pipe[0]);
    if (shared)
        comdrv_share_end();

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTTOU, &old_ttou, nullptr);
    sigaction(SIGTTIN, &old_ttin, nullptr);
    if (o.keys == nullptr)
        con_reclaim_terminal();
    // Without a guard, Ctrl-\ on the keyboard reached only the command's
    // group: when it ended the command, it ends the session too.
    if (quit && o.tty >= 0) {
        raise(SIGQUIT);
        signals_check();
    }
    return result;
}

}  // namespace

int shell_run(const char* line)
{
    return run(line, run_options{});
}

int shell_run_receive(const char* line, int dir_fd, bool (*keys)())
{
    run_options o;
    o.dir_fd = dir_fd;
    o.keys = keys;
    return run(line, o);
}

int shell_left_running()
{
    return left_running;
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

long long shell_clock_ms()
{
    return now_ms();
}
