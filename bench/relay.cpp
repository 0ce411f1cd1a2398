// A plain relay between the console (stdin/stdout) and a serial port: the
// limit the two pseudo-terminals set. Nonblocking descriptors, poll, one
// 64 KiB buffer per direction; an optional capture file receives what
// the port sent.
//
//   bench_relay PORT [CAPTURE]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t block = 64 * 1024;

// sig_atomic_t and volatile let the handler store the flag while the relay loop reads it afresh on
// each pass.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int)
{
    stop_requested = 1;
}

// While len is 0 the buffer is empty and may be filled from `from`; otherwise the bytes from pos
// up to len still wait for `to`. A refill happens after a full drain only, so data never has to be
// moved within buf.
struct direction {
    int from;
    int to;
    char buf[block];
    size_t len = 0;
    size_t pos = 0;
};

direction down;  // port to console
direction up;    // console to port

// Loops because write may take fewer bytes than asked; false means a real error, with part of the
// data possibly written already.
bool write_capture(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_relay PORT [CAPTURE]\n");
        return 2;
    }
    // O_NOCTTY keeps the port from becoming this process's controlling terminal.
    int port = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (port < 0) {
        std::fprintf(stderr, "bench_relay: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    int capture = -1;
    if (argc > 2) {
        capture = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (capture < 0) {
            std::fprintf(stderr, "bench_relay: %s: %s\n", argv[2], std::strerror(errno));
            return 1;
        }
    }
    termios port_saved, console_saved, t;
    tcgetattr(port, &port_saved);
    t = port_saved;
    cfmakeraw(&t);
    tcsetattr(port, TCSANOW, &t);
    bool console_tty = tcgetattr(0, &console_saved) == 0;
    if (console_tty) {
        t = console_saved;
        cfmakeraw(&t);
        tcsetattr(0, TCSANOW, &t);
    }
    struct sigaction sa {};
    // A signal makes the waiting poll fail with EINTR; the loop then sees the flag and leaves, so
    // the terminal settings below are restored.
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const char ready[] = "relay: Terminal mode Start\r\n";
    if (write(1, ready, sizeof ready - 1) < 0)
        return 1;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);

    down.from = port;
    down.to = 1;
    up.from = 0;
    up.to = port;
    int status = 0;
    while (!stop_requested && status == 0) {
        pollfd fds[4];
        int n = 0;
        direction* dirs[2] = {&down, &up};
        int slot[2][2];
        for (int d = 0; d < 2; d++) {
            direction& x = *dirs[d];
            slot[d][0] = slot[d][1] = -1;
            // A direction waits either for input or for room to write, not both, so a slow
            // receiver stops the reading from its sender.
            if (x.len == 0) {
                fds[n] = {x.from, POLLIN, 0};
                slot[d][0] = n++;
            } else {
                fds[n] = {x.to, POLLOUT, 0};
                slot[d][1] = n++;
            }
        }
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            status = 1;
            break;
        }
        for (int d = 0; d < 2 && status == 0; d++) {
            direction& x = *dirs[d];
            // Any event leads to the read, a hang-up or error included, and the read's result then
            // decides whether the relay ends.
            if (slot[d][0] >= 0 && fds[slot[d][0]].revents) {
                ssize_t r = read(x.from, x.buf, block);
                if (r > 0) {
                    x.len = size_t(r);
                    x.pos = 0;
                    // Captured once per read, before forwarding, so partial writes to the console
                    // cannot put the same bytes in the file twice.
                    if (&x == &down && capture >= 0 && !write_capture(capture, x.buf, x.len))
                        status = 1;
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // End of input counts as a failure too; status stays 0 when a signal ends the
                    // loop.
                    status = 1;
                }
            }
            // Tried right after a read without another poll; on EAGAIN the bytes stay and the next
            // pass polls for POLLOUT.
            if (x.len > 0) {
                ssize_t w = write(x.to, x.buf + x.pos, x.len - x.pos);
                if (w > 0) {
                    x.pos += size_t(w);
                    if (x.pos == x.len)
                        x.len = x.pos = 0;
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    status = 1;
                }
            }
        }
    }
    tcsetattr(port, TCSANOW, &port_saved);
    if (console_tty)
        tcsetattr(0, TCSANOW, &console_saved);
    // close can report a write error that was held back, which would leave the capture incomplete.
    if (capture >= 0 && close(capture) != 0)
        status = 1;
    return status;
}
