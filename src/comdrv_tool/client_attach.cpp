// comdrv attach: the line on standard input and output. Bytes read from
// standard input go to the line as they are (--typed: line ends as Enter
// sends them), bytes received go to standard output as they are; the
// hold's notes (what a replay left out, bytes not shown) go to standard
// error. A terminal on standard input is set raw for the while and put
// back; a pseudo-terminal's master side (a harness's) or a pipe is left
// as it is. The status: 0 at the end of standard input, 3 when the port
// is lost or its hold ends, 128+N on signal N, 2 when not attached.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "comdrv/control/control_attach.h"
#include "comdrv/control/control_watch.h"
#include "comdrv_tool/client_scripts.h"

namespace {

constexpr int answer_time_ms = 5000;

termios saved;
bool restore_tty;

void put_back()
{
    if (restore_tty)
        tcsetattr(0, TCSAFLUSH, &saved);
    restore_tty = false;
}

// A terminal a person types at: not a pseudo-terminal's master side,
// which a harness holds and has set up as it wants.
bool person_terminal(int fd)
{
    if (!isatty(fd))
        return false;
    unsigned pty_number = 0;
    return ioctl(fd, TIOCGPTN, &pty_number) != 0;
}

bool write_all(int fd, const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (w <= 0)
            return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void say(const std::string& text)
{
    std::string line = text + (restore_tty ? "\r\n" : "\n");
    write_all(2, line.data(), line.size());
}

// Reads the answer's status byte within the time; -1 when none came.
int answer_status(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, answer_time_ms) <= 0)
        return -1;
    char c = 0;
    ssize_t n;
    do
        n = recv(fd, &c, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && c >= '0' && c <= '3' ? c - '0' : -1;
}

// The refusal's text, read to its end.
std::string rest_of(int fd)
{
    std::string text;
    char buf[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, answer_time_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The records that came; the status to end with, or -1 to go on.
int take_records(std::string& in)
{
    size_t at = 0;
    int end = -1;
    while (end < 0 && in.size() - at >= watch_head_size) {
        uint32_t n = 0;
        std::memcpy(&n, in.data() + at + 4, sizeof n);
        if (in.size() - at - watch_head_size < n)
            break;
        char kind = in[at];
        const char* bytes = in.data() + at + watch_head_size;
        if (kind == 'r' && !write_all(1, bytes, n))
            end = 0;
        else if (kind == attach_note)
            say(std::string(bytes, n));
        else if (kind == attach_lost) {
            say("comdrv: the port was lost");
            end = 3;
        } else if (kind == 'e') {
            say("comdrv: the hold of the port ended");
            end = 3;
        }
        at += watch_head_size + n;
    }
    in.erase(0, at);
    return end;
}

}  // namespace

int script_attach(const script_plan& plan, const script_connect& connect)
{
    // The signals that end it are taken only in the wait, so that the
    // terminal is put back before the end.
    sigset_t ending, normal;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, sig);
    sigprocmask(SIG_BLOCK, &ending, &normal);
    static volatile sig_atomic_t got_signal;
    struct sigaction sa {};
    sa.sa_handler = [](int sig) { got_signal = sig; };
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int fd = connect();
    if (fd < 0)
        return 2;
    std::string request = "attach";
    if (plan.read_only)
        request += " ro";
    if (plan.typed)
        request += " typed";
    if (plan.replay > 0)
        request += " replay=" + std::to_string(plan.replay);
    request += "\n";
    if (!write_all(fd, request.data(), request.size())) {
        close(fd);
        return std::fprintf(stderr, "comdrv: attach: the session did not take the request\n"), 2;
    }
    int status = answer_status(fd);
    if (status != 0) {
        std::string why = status < 0 ? "comdrv: attach: no answer" : rest_of(fd);
        close(fd);
        std::fprintf(stderr, "%s\n", why.c_str());
        return status < 0 ? 2 : status;
    }

    bool use_stdin = !plan.read_only;
    if (use_stdin && person_terminal(0) && tcgetattr(0, &saved) == 0) {
        termios raw = saved;
        cfmakeraw(&raw);
        restore_tty = tcsetattr(0, TCSAFLUSH, &raw) == 0;
    }
    std::string in, out;
    size_t out_at = 0;
    int end = -1;
    while (end < 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, 0, 0}};
        if (out_at < out.size())
            fds[0].events |= POLLOUT;
        else if (use_stdin)
            fds[1].events = POLLIN;
        int n = ppoll(fds, use_stdin ? 2 : 1, nullptr, &normal);
        if (got_signal != 0) {
            end = 128 + got_signal;
            break;
        }
        if (n < 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[65536];
            ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) {
                say("comdrv: the hold let go of this connection");
                end = 3;
                break;
            }
            if (k > 0) {
                in.append(buf, static_cast<size_t>(k));
                end = take_records(in);
            }
        }
        if (end < 0 && (fds[0].revents & POLLOUT)) {
            ssize_t k =
                send(fd, out.data() + out_at, out.size() - out_at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (k > 0)
                out_at += static_cast<size_t>(k);
            if (out_at == out.size()) {
                out.clear();
                out_at = 0;
            }
        }
        if (end < 0 && use_stdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            ssize_t k = read(0, buf, sizeof buf);
            if (k > 0)
                out.append(buf, static_cast<size_t>(k));
            else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                // The end of standard input: what was read goes out first.
                int flags = fcntl(fd, F_GETFL);
                fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                if (out_at < out.size())
                    write_all(fd, out.data() + out_at, out.size() - out_at);
                end = 0;
            }
        }
    }
    put_back();
    close(fd);
    return end;
}
