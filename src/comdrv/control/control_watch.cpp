// `watch`: every block the driver reads from the session's port (and,
// for a watch of both directions, every block the port takes) goes to
// each watcher as a record, written at once as far as its connection
// takes it; the rest waits in the watcher's own buffer, and a watcher
// whose buffer would pass watch_bound is dropped: it gets no more, and
// sees its connection end without the session's end record. The port's
// loss and return go to each watcher as event records.
#include "comdrv/control/control_watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/line_tap.h"
#include "comdrv/port_access.h"
#include "os/clock.h"

namespace {

constexpr int max_watchers = 128;  // as many as the socket has clients
constexpr int end_wait_ms = 500;   // for the last records at the session's end

struct watcher {
    bool on = false;
    bool both = false;
    std::string pending;
    uint32_t events = 0;  // what the socket watches its connection for
};

watcher watchers[max_watchers];
int watching;

void make_head(uint8_t* head, char kind, size_t n, long long when)
{
    std::memset(head, 0, watch_head_size);
    head[0] = static_cast<uint8_t>(kind);
    uint32_t count = static_cast<uint32_t>(n);
    int64_t stamp = when;
    std::memcpy(head + 4, &count, sizeof count);
    std::memcpy(head + 8, &stamp, sizeof stamp);
}

void listen_for(int id, uint32_t events)
{
    if (watchers[id].events != events) {
        watchers[id].events = events;
        control_client_events(id, events);
    }
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
               long long ms);

void stop(int id)
{
    watchers[id] = watcher{};
    control_client_end(id);
    if (--watching == 0)
        line_tap_stop(line_seen);
}

// Writes what the watcher has waiting, never waiting; false when its
// connection has failed.
bool flush(int id)
{
    watcher& w = watchers[id];
    size_t at = 0;
    while (at < w.pending.size()) {
        ssize_t n = send(control_client_fd(id), w.pending.data() + at, w.pending.size() - at,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    w.pending.erase(0, at);
    if (w.pending.empty() && w.pending.capacity() > 64 * 1024)
        std::string().swap(w.pending);
    return true;
}

// One record for watcher `id`: straight onto its connection while
// nothing waits before it, else after what waits.
void pass(int id, const uint8_t* head, const uint8_t* bytes, size_t n)
{
    watcher& w = watchers[id];
    size_t at = 0;  // of head and bytes, written
    size_t whole = watch_head_size + n;
    if (!w.pending.empty() && !flush(id))
        return stop(id);
    if (w.pending.empty()) {
        for (;;) {
            iovec parts[2];
            int count = 0;
            if (at < watch_head_size)
                parts[count++] = iovec{const_cast<uint8_t*>(head + at), watch_head_size - at};
            size_t in_bytes = at > watch_head_size ? at - watch_head_size : 0;
            if (in_bytes < n)
                parts[count++] = iovec{const_cast<uint8_t*>(bytes + in_bytes), n - in_bytes};
            if (count == 0)
                break;
            msghdr m{};
            m.msg_iov = parts;
            m.msg_iovlen = static_cast<size_t>(count);
            ssize_t sent = sendmsg(control_client_fd(id), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (sent <= 0)
                return stop(id);
            at += static_cast<size_t>(sent);
        }
    }
    if (at == whole) {
        listen_for(id, EPOLLIN | EPOLLRDHUP);
        return;
    }
    if (w.pending.size() + whole - at > watch_bound)
        return stop(id);
    if (at < watch_head_size) {
        w.pending.append(reinterpret_cast<const char*>(head + at), watch_head_size - at);
        at = watch_head_size;
    }
    w.pending.append(reinterpret_cast<const char*>(bytes + (at - watch_head_size)), whole - at);
    listen_for(id, EPOLLOUT | EPOLLRDHUP);
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
               long long ms)
{
    if (port != control_port())
        return;
    uint8_t head[watch_head_size];
    char kind = direction == line_direction::received ? 'r' : 's';
    make_head(head, kind, n, ms);
    for (int id = 0; id < max_watchers; ++id)
        if (watchers[id].on && (kind == 'r' || watchers[id].both))
            pass(id, head, bytes, n);
}

// The port lost or back: an event record for every watcher (a watch of
// the bytes alone leaves it out).
void port_event(uint16_t port, bool, const std::string& text)
{
    if (port != control_port() || watching == 0)
        return;
    uint8_t head[watch_head_size];
    make_head(head, '#', text.size(), wall_ms());
    for (int id = 0; id < max_watchers; ++id)
        if (watchers[id].on)
            pass(id, head, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

bool watch_begin(int id, std::string_view args, std::string& error)
{
    bool backlog = args == "backlog" || args == "both backlog";
    if (backlog)
        args = args.substr(0, args.size() < 8 ? 0 : args.size() - 8);
    if (!args.empty() && args != "both") {
        error = "watch: unknown option";
        return false;
    }
    comdrv_on_port_event(port_event);
    if (watching == 0 && !line_tap_listen(line_seen)) {
        error = "watch: the line has too many listeners";
        return false;
    }
    ++watching;
    watchers[id] = watcher{true, args == "both", {}, 0};
    // The answer's status byte: the records follow.
    static const uint8_t ok[] = {'0'};
    watchers[id].pending.assign(reinterpret_cast<const char*>(ok), 1);
    // The backlog first, as one record of what was received.
    std::string kept;
    if (backlog)
        expect_history_copy(expect_window, kept);
    if (!kept.empty()) {
        uint8_t head[watch_head_size];
        make_head(head, 'r', kept.size(), wall_ms());
        watchers[id].pending.append(reinterpret_cast<const char*>(head), watch_head_size);
        watchers[id].pending += kept;
    }
    if (!flush(id)) {
        stop(id);
        return true;
    }
    listen_for(id, watchers[id].pending.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT | EPOLLRDHUP);
    return true;
}

void watch_event(int id, uint32_t events)
{
    if (!watchers[id].on)
        return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        char scrap[256];
        ssize_t n;
        do
            n = recv(control_client_fd(id), scrap, sizeof scrap, 0);
        while (n > 0 || (n < 0 && errno == EINTR));
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return stop(id);
    }
    if (!flush(id))
        return stop(id);
    listen_for(id, watchers[id].pending.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT | EPOLLRDHUP);
}

void watch_session_end()
{
    uint8_t head[watch_head_size];
    make_head(head, 'e', 0, wall_ms());
    long long until = now_ms() + end_wait_ms;
    for (int id = 0; id < max_watchers; ++id) {
        if (!watchers[id].on)
            continue;
        watchers[id].pending.append(reinterpret_cast<const char*>(head), watch_head_size);
        // A watcher that reads gets the last of it; one that does not is
        // not waited for past the bound.
        while (flush(id) && !watchers[id].pending.empty()) {
            long long left = until - now_ms();
            if (left <= 0)
                break;
            pollfd p{control_client_fd(id), POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
        stop(id);
    }
}
