// A raw TCP connection as the line: a console server, ser2net's raw
// accepter, socat. Bytes pass unchanged both ways; the far end owns the
// line's settings.
#include <unistd.h>

#include <new>

#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"

namespace {

struct tcp_port {
    int fd = -1;
};

void* tcp_open(const port_entry& entry, std::string& error, int timeout_ms)
{
    int fd = net_connect(entry.host, entry.service, timeout_ms, error);
    if (fd < 0) return nullptr;
    auto* port = new (std::nothrow) tcp_port;
    if (port == nullptr) {
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    port->fd = fd;
    return port;
}

long tcp_read(void* p, uint8_t* buf, size_t n)
{
    return net_recv(static_cast<tcp_port*>(p)->fd, buf, n);
}

long tcp_write(void* p, const uint8_t* buf, size_t n)
{
    return net_send(static_cast<tcp_port*>(p)->fd, buf, n);
}

// A socket has no modem lines.
int tcp_cts(void*) { return 1; }

int tcp_fd(void* p) { return static_cast<tcp_port*>(p)->fd; }

void tcp_close(void* p)
{
    auto* port = static_cast<tcp_port*>(p);
    close(port->fd);
    delete port;
}

// TCP's own flow control holds the server back.
int tcp_pauses_sender(void*) { return 1; }

}  // namespace

// Bytes only: a BREAK, the settings and the modem lines of the far end's
// port are out of reach.
const port_ops tcp_port_ops = {"tcp",   tcp_open,  tcp_read, tcp_write,         tcp_cts,
                               tcp_fd,  tcp_close, nullptr,  tcp_pauses_sender, nullptr,
                               nullptr, nullptr,   nullptr,  nullptr};
