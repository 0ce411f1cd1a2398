/*
 * Plays the far end of a TCP connection on the loopback address, so a client can be driven through
 * connecting, traffic and hang-up. The constructor listens, and `entry` gives the address to hand
 * to the client. `accept` must then succeed before bytes can pass, since sending and receiving
 * work on the one connection it stores. Waits go through `poll` with a time limit, so a silent
 * client yields a failed or empty result, not a hang.
 */
#include "e2e/net_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/loopback.h"

namespace e2e {

namespace {

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Stops at 0 because `poll` takes a negative timeout as waiting forever.
int left_ms(long long deadline)
{
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Also true on an error or hang-up, which `poll` reports unasked; the caller's next socket call
// tells which. A signal restarts the wait with the full timeout.
bool wait_for(int fd, short events, int timeout_ms)
{
    pollfd p{fd, events, 0};
    int r;
    do
        r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    return r == 1;
}

}  // namespace

// Port 0 in the zeroed address makes the kernel pick an unused one, which `getsockname` reads
// back; -1 on failure.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

net_peer::net_peer()
{
    listener = loopback_listen(4, port);
}

net_peer::~net_peer()
{
    close_conn();
    stop_listening();
}

std::string net_peer::entry(const char* kind) const
{
    return std::string(kind) + ":127.0.0.1:" + std::to_string(port);
}

bool net_peer::accept(int timeout_ms)
{
    if (listener < 0 || !wait_for(listener, POLLIN, timeout_ms))
        return false;
    // Reached only when a new client is waiting, so a timeout keeps the old connection.
    close_conn();
    conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return conn >= 0;
}

void net_peer::stop_listening()
{
    if (listener >= 0)
        close(listener);
    listener = -1;
}

// The timeout bounds each wait for room, not the whole transfer.
bool net_peer::send(std::string_view bytes, int timeout_ms)
{
    while (!bytes.empty()) {
        if (conn < 0)
            return false;
        // Without MSG_NOSIGNAL, a client that has gone would kill the process with SIGPIPE.
        ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (!wait_for(conn, POLLOUT, timeout_ms))
            return false;
    }
    return true;
}

// Discards what the client sends meanwhile, so two full directions cannot block each other.
bool net_peer::send_reading(std::string_view bytes, int timeout_ms)
{
    while (!bytes.empty()) {
        if (conn < 0)
            return false;
        pollfd p{conn, POLLIN | POLLOUT, 0};
        int r;
        do
            r = poll(&p, 1, timeout_ms);
        while (r < 0 && errno == EINTR);
        if (r != 1)
            return false;
        if (p.revents & POLLIN) {
            char sink[65536];
            if (recv(conn, sink, sizeof sink, 0) == 0)
                return false;
        }
        if (!(p.revents & POLLOUT))
            continue;
        ssize_t n = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0)
            bytes.remove_prefix(static_cast<size_t>(n));
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return true;
}

// Makes one read of at most `max` bytes. Empty means timeout or close; `closed` tells them apart.
std::string net_peer::receive(int timeout_ms, bool* closed, size_t max)
{
    if (closed != nullptr)
        *closed = false;
    std::string got;
    if (conn < 0 || !wait_for(conn, POLLIN, timeout_ms))
        return got;
    got.resize(max);
    ssize_t n = recv(conn, got.data(), max, 0);
    if (n <= 0 && closed != nullptr && !(n < 0 && (errno == EAGAIN || errno == EINTR)))
        *closed = true;
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got;
}

// Searches all of `got`, so a needle split over reads is found: "ab" then "cd" matches "bc".
bool net_peer::receive_until(std::string& got, std::string_view needle, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    while (got.find(needle) == std::string::npos) {
        if (left_ms(deadline) == 0)
            return false;
        bool closed = false;
        got += receive(left_ms(deadline), &closed);
        if (closed)
            return got.find(needle) != std::string::npos;
    }
    return true;
}

// Unread bytes are thrown away, since the close shows only after them.
bool net_peer::wait_client_close(int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    do {
        bool closed = false;
        receive(left_ms(deadline), &closed);
        if (closed)
            return true;
    } while (left_ms(deadline) > 0);
    return false;
}

void net_peer::close_conn()
{
    if (conn >= 0)
        close(conn);
    conn = -1;
}

}  // namespace e2e
