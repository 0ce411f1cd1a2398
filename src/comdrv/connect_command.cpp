// The commands of onconnect=: started, their output gathered into lines
// and shown among the received ones, reaped, and ended with the session.
// They are a source of the program's waits of their own: their pipes and
// their ends are watched there.
#include "comdrv/connect_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "comdrv/driver.h"
#include "comdrv/port.h"
#include "os/clock.h"
#include "os/event_wait.h"

using namespace comdrv;

namespace {

// At most this many commands run at once; one more is not started.
constexpr size_t commands_max = 8;
// A line of output is cut into pieces of this length.
constexpr size_t line_max = 1024;
// What waits to be shown; beyond it the commands' pipes are not read, and
// the commands wait.
constexpr size_t pending_max = 64 * 1024;
// A line that has received nothing for this long may have a command's
// line put after what it has so far.
constexpr int quiet_ms = 500;
// A command that does not end on SIGTERM at the session's end is killed
// after this long.
constexpr int end_wait_ms = 1000;
// Without a process descriptor, an ended command is looked for this often.
constexpr int reap_look_ms = 1000;

struct command {
    uint16_t port = 0;
    pid_t pid = -1;  // the leader of its process group
    int out = -1;    // its standard output and error; -1 once they ended
    int pidfd = -1;  // readable once it ended; -1 without one
    bool reaped = false;
    std::string partial;  // a line begun
};

struct pending_line {
    uint16_t port;
    std::string text;
};

std::vector<command> commands;
std::deque<pending_line> pending;
size_t pending_bytes;
bool registered;

// The receive side as the lines were last looked at: the count of bytes
// received then, and since when it has stood still.
unsigned long long rx_seen;
long long rx_seen_at;
// The count of bytes received when a command's line was last shown: the
// screen is at a line's start while it stays.
unsigned long long shown_at = ~0ULL;

std::string shell_path()
{
    const char* shell = std::getenv("SHELL");
    return shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
}

void start(port& p)
{
    p.onconnect_due = false;
    size_t running = 0;
    for (const command& c : commands)
        running += c.out >= 0 || !c.reaped;
    if (running >= commands_max) {
        std::string why =
            "onconnect: not started, " + std::to_string(running) + " commands of it still run";
        say(p, ": " + why);
        record.event(p.number, why);
        return;
    }
    std::string shell = shell_path();
    std::string line = p.entry.onconnect;
    char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(line.c_str()), nullptr};
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say(p, std::string(": onconnect: not started: ") + std::strerror(errno));
        return;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig :
             {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD})
            signal(sig, SIG_DFL);
        if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(pipe_fds[1], 1) < 0 ||
            dup2(pipe_fds[1], 2) < 0)
            _exit(127);
        execv(argv[0], argv);
        _exit(127);
    }
    if (null_fd >= 0)
        close(null_fd);
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        say(p, std::string(": onconnect: not started: ") + std::strerror(errno));
        return;
    }
    // Also here: no signal may find it in the session's group.
    setpgid(pid, pid);
    fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    command c;
    c.port = p.number;
    c.pid = pid;
    c.out = pipe_fds[0];
    c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    commands.push_back(std::move(c));
    record.event(p.number, "onconnect started: " + line);
}

// Takes the line out of `text`, which is left empty.
void add_line(uint16_t number, std::string& text)
{
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    pending_bytes += text.size() + 1;
    pending.push_back({number, std::string()});
    pending.back().text.swap(text);
    text.clear();
    if (port* p = find(number))
        settle_quick(*p);
}

// Reads what the command wrote, while there is room for it.
void take_output(command& c)
{
    char buf[4096];
    while (c.out >= 0 && pending_bytes < pending_max) {
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            close(c.out);
            c.out = -1;
            if (!c.partial.empty())
                add_line(c.port, c.partial);
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                add_line(c.port, c.partial);
                continue;
            }
            c.partial += buf[i];
            if (c.partial.size() == line_max)
                add_line(c.port, c.partial);
        }
    }
}

void ended(command& c, int status)
{
    c.reaped = true;
    if (c.pidfd >= 0)
        close(c.pidfd);
    c.pidfd = -1;
    std::string how = WIFEXITED(status)     ? "status " + std::to_string(WEXITSTATUS(status))
                      : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                            : "?";
    record.event(c.port, "onconnect ended (" + how + ")");
}

// Reaps the command when it has ended; another's waitpid may have reaped
// it already (comdrv_child_reaped).
void look_for_end(command& c)
{
    if (c.reaped)
        return;
    int status = 0;
    pid_t r;
    do
        r = waitpid(c.pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == c.pid)
        ended(c, status);
    else if (r < 0)
        ended(c, 0);
}

void forget_finished()
{
    for (size_t i = 0; i < commands.size();)
        if (commands[i].reaped && commands[i].out < 0)
            commands.erase(commands.begin() + static_cast<long>(i));
        else
            ++i;
}

unsigned source_ready(unsigned)
{
    for (auto& p : ports)
        if (p->onconnect_due && p->used && p->state == port_state::open)
            start(*p);
    return 0;
}

int source_setup(pollfd* fds, int max, unsigned)
{
    int n = 0;
    for (const command& c : commands) {
        if (c.out >= 0 && pending_bytes < pending_max && n < max)
            fds[n++] = pollfd{c.out, POLLIN, 0};
        if (!c.reaped && c.pidfd >= 0 && n < max)
            fds[n++] = pollfd{c.pidfd, POLLIN, 0};
    }
    return n;
}

void source_result(const pollfd* fds, int n)
{
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        for (command& c : commands) {
            if (c.out == fds[i].fd)
                take_output(c);
            else if (c.pidfd == fds[i].fd)
                look_for_end(c);
        }
    }
    for (command& c : commands)
        if (c.pidfd < 0)
            look_for_end(c);
    forget_finished();
}

int source_timeout(unsigned)
{
    int wait = -1;
    for (const command& c : commands)
        if (!c.reaped && c.pidfd < 0)
            wait = reap_look_ms;
    if (!pending.empty()) {
        // The line may become quiet: looked at again then.
        long long left = rx_seen_at + quiet_ms - now_ms();
        int t = static_cast<int>(left < 0 ? 0 : left);
        if (left > 0 && (wait < 0 || t < wait))
            wait = t;
    }
    return wait;
}

const wait_source source = {source_ready, source_setup, source_result, source_timeout};

void end_all()
{
    for (command& c : commands) {
        if (!c.reaped || c.out >= 0) {
            kill(-c.pid, SIGTERM);
            kill(-c.pid, SIGCONT);
        }
    }
    long long deadline = now_ms() + end_wait_ms;
    for (command& c : commands) {
        while (!c.reaped && now_ms() < deadline) {
            look_for_end(c);
            if (!c.reaped)
                poll(nullptr, 0, 10);
        }
        if (!c.reaped || c.out >= 0)
            kill(-c.pid, SIGKILL);
        if (!c.reaped) {
            int status = 0;
            if (waitpid(c.pid, &status, 0) == c.pid)
                ended(c, status);
        }
        if (c.out >= 0)
            close(c.out);
        c.out = -1;
        if (c.pidfd >= 0)
            close(c.pidfd);
    }
    commands.clear();
}

// The length of the UTF-8 character `text` begins with at `at`, 0 when
// it begins none.
size_t utf8_length_at(const std::string& text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t n = lead >= 0xc2 && lead <= 0xdf   ? 2
               : lead >= 0xe0 && lead <= 0xef ? 3
               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                              : 0;
    if (n == 0 || at + n > text.size())
        return 0;
    for (size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80)
            return 0;
    return n;
}

// A command's line, fit for the screen: no control byte but a tab, and no
// C1 control or bidi override of UTF-8 (each \uXXXX).
std::string shown(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if ((c < 0x20 && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f)) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
            continue;
        }
        size_t n = c >= 0x80 ? utf8_length_at(text, at) : 0;
        if (n == 0) {
            out += text[at];
            continue;
        }
        unsigned code = c & (0x7f >> n);
        for (size_t i = 1; i < n; ++i)
            code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
        bool hidden = code <= 0x9f || code == 0x061c || code == 0x200e || code == 0x200f ||
                      (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
        if (hidden) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
                out += hex[code >> shift & 0xf];
        } else {
            out.append(text, at, n);
        }
        at += n - 1;
    }
    return out;
}

}  // namespace

void connect_command_due()
{
    if (registered)
        return;
    registered = true;
    wait_register(&source);
    std::atexit(end_all);
}

void connect_commands_end()
{
    end_all();
}

bool connect_output_waiting(uint16_t number)
{
    for (const pending_line& line : pending)
        if (line.port == number)
            return true;
    return false;
}

bool connect_output_due(const port& p)
{
    if (pending.empty() || rx_waiting(p) > 0 || !connect_output_waiting(p.number))
        return false;
    if (p.counted.received != rx_seen) {
        rx_seen = p.counted.received;
        rx_seen_at = now_ms();
    }
    return p.last_received == '\n' || shown_at == p.counted.received ||
           now_ms() - rx_seen_at >= quiet_ms;
}

void connect_output_show(port& p)
{
    std::string text;
    bool line_start = p.last_received == '\n' || shown_at == p.counted.received;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->port != p.number) {
            ++it;
            continue;
        }
        text += shown(it->text) + "\n";
        record.event(p.number, "onconnect: " + it->text);
        pending_bytes -= it->text.size() + 1;
        it = pending.erase(it);
    }
    write_message(1, (line_start ? "" : "\n") + text);
    shown_at = p.counted.received;
    settle_quick(p);
}

int comdrv_runs_group(pid_t pgrp)
{
    for (const command& c : commands)
        if (c.pid == pgrp && (!c.reaped || c.out >= 0))
            return 1;
    return 0;
}

void comdrv_child_reaped(pid_t pid, int status)
{
    for (command& c : commands)
        if (c.pid == pid && !c.reaped)
            ended(c, status);
}
