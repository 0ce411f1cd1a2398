// A raw TCP connection as the line: a console server, ser2net's raw
// accepter, socat. Bytes pass unchanged both ways; the far end owns the
// line's settings.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"
#include "os/clock.h"

namespace {

// More than this from the server at once is not a refusal but the line.
constexpr size_t refusal_longest = 4096;

struct tcp_port {
    int fd = -1;
    net_early early;  // what came while the connection was watched
    int ended = 0;    // the errno of an end seen then, for after that data

    net_end_watch end;  // what the connection's end is judged by
};

// Watches a new connection for a server that refuses with a line of text
// and closes; false with `error` set when it did.
bool accepted(tcp_port& port, size_t room, long long until, std::string& error)
{
    port.early.limit = std::min(refusal_longest, room);
    for (;;) {
        long long left = until - now_ms();
        if (left <= 0 || net_early_room(port.early) == 0)
            return true;
        pollfd w{port.fd, POLLIN, 0};
        int r = poll(&w, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return true;
        uint8_t buf[refusal_longest];
        long n = net_recv(port.fd, buf, net_early_room(port.early));
        if (n < 0) {
            port.ended = errno;
            return !net_refused(errno, port.early, error);
        }
        if (!net_early_keep(port.early, buf, static_cast<size_t>(n))) {
            error = "out of memory";
            return false;
        }
    }
}

void* tcp_open(const port_entry& entry, const open_context& context, std::string& error,
               int timeout_ms)
{
    long long start = now_ms();
    int fd = net_connect(entry.host, entry.service, timeout_ms, error);
    if (fd < 0)
        return nullptr;
    auto* port = new (std::nothrow) tcp_port;
    if (port == nullptr) {
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    port->fd = fd;
    port->end.host = entry.host;
    port->end.service = entry.service;
    port->end.connected = now_ms();
    long long until =
        net_refusal_watch_end(entry.host, entry.service, start, port->end.connected, timeout_ms);
    if (!accepted(*port, context.receive_room, until, error)) {
        close(fd);
        delete port;
        return nullptr;
    }
    return port;
}

long tcp_read(void* p, uint8_t* buf, size_t n)
{
    auto& port = *static_cast<tcp_port*>(p);
    long got;
    if (port.early.size > 0) {
        got = static_cast<long>(net_early_take(port.early, buf, n));
    } else if (port.ended != 0) {
        errno = port.ended;
        got = -1;
    } else {
        got = net_recv(port.fd, buf, n);
    }
    net_note_read(port.end, buf, got);
    return got;
}

long tcp_write(void* p, const uint8_t* buf, size_t n)
{
    auto& port = *static_cast<tcp_port*>(p);
    // A connection already ended is reported by the read, after its data.
    if (port.ended != 0)
        return 0;
    return net_send(port.fd, buf, n);
}

// A socket has no modem lines.
int tcp_cts(void*)
{
    return 1;
}

int tcp_fd(void* p)
{
    return static_cast<tcp_port*>(p)->fd;
}

void tcp_close(void* p)
{
    auto* port = static_cast<tcp_port*>(p);
    close(port->fd);
    delete port;
}

// TCP's own flow control holds the server back.
int tcp_pauses_sender(void*)
{
    return 1;
}

}  // namespace

// Bytes only: a BREAK, the settings and the modem lines of the far end's
// port are out of reach.
const port_ops tcp_port_ops = {"tcp",   tcp_open,  tcp_read, tcp_write,         tcp_cts,
                               tcp_fd,  tcp_close, nullptr,  tcp_pauses_sender, nullptr,
                               nullptr, nullptr,   nullptr,  nullptr,           nullptr};
