// `watch`: every block the driver reads from the session's port (and,
// for a watch of both directions, every block the port takes) becomes a
// record, copied once into a journal that all watchers of its kind share;
// each watcher is written from the journal where it stands. A watcher's
// records are written in batches: once watch_batch bytes more wait for
// it, or watch_hold_ms after the first of them came, so that a burst
// costs each watcher one send per batch, not one per block. A watcher that falls
// watch_bound bytes behind is dropped: it gets no more, and sees its
// connection end without the session's end record. The port's loss and
// return go to every watcher as event records.
#include "comdrv/control/control_watch.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/line_tap.h"
#include "comdrv/port_access.h"
#include "os/clock.h"

namespace {

constexpr int max_watchers = 128;  // as many as the socket has clients
constexpr int end_wait_ms = 500;   // for the last records at the session's end
// Room for what a watcher may fall behind, and for the end record after it.
constexpr size_t journal_size = watch_bound + watch_head_size;

// The records of one kind of watch, in a ring: `end` counts every byte
// ever put in, and a watcher's place is a count of the same kind.
struct journal {
    std::unique_ptr<uint8_t[]> bytes;  // while it has readers
    uint64_t end = 0;
    int readers = 0;
};

enum { received_only, both_ways };
journal journals[2];

struct watcher {
    bool on = false;
    int kind = received_only;
    uint64_t at = 0;        // in its journal: written to the connection up to here
    uint64_t next_try = 0;  // in its journal: where a batch is whole, to be written
    std::string own;        // the answer's status byte and a backlog, before any record
    long long due = 0;      // now_ms() by which what waits is written; 0 none waits
    bool full = false;      // the connection took no more: written on its next room
    uint32_t events = 0;    // what the socket watches its connection for
};

watcher watchers[max_watchers];
int active[max_watchers];  // the watchers on, in no order
int watching;              // how many are

void make_head(uint8_t* head, char kind, size_t n, long long when)
{
    std::memset(head, 0, watch_head_size);
    head[0] = static_cast<uint8_t>(kind);
    uint32_t count = static_cast<uint32_t>(n);
    int64_t stamp = when;
    std::memcpy(head + 4, &count, sizeof count);
    std::memcpy(head + 8, &stamp, sizeof stamp);
}

void put(journal& j, const uint8_t* bytes, size_t n)
{
    if (n == 0)
        return;
    size_t at = static_cast<size_t>(j.end % journal_size);
    size_t first = std::min(n, journal_size - at);
    std::memcpy(j.bytes.get() + at, bytes, first);
    std::memcpy(j.bytes.get(), bytes + first, n - first);
    j.end += n;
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
    journal& j = journals[watchers[id].kind];
    if (--j.readers == 0)
        j.bytes.reset();
    watchers[id] = watcher{};
    control_client_end(id);
    *std::find(active, active + watching, id) = active[watching - 1];
    if (--watching == 0)
        line_tap_stop(line_seen);
}

// Sends from `bytes`, never waiting: how much the connection took, -1
// when it failed.
long send_some(int id, const iovec* parts, int count)
{
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = static_cast<size_t>(count);
    for (;;) {
        ssize_t sent = sendmsg(control_client_fd(id), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return sent <= 0 ? -1 : static_cast<long>(sent);
    }
}

// Writes what waits for the watcher as far as its connection takes it;
// false when the connection has failed.
bool write_out(int id)
{
    watcher& w = watchers[id];
    journal& j = journals[w.kind];
    w.full = false;
    w.next_try = j.end + watch_batch;
    while (!w.own.empty()) {
        iovec part{w.own.data(), w.own.size()};
        long sent = send_some(id, &part, 1);
        if (sent < 0)
            return false;
        w.own.erase(0, static_cast<size_t>(sent));
        if (sent == 0) {
            w.full = true;
            return true;
        }
    }
    while (w.at < j.end) {
        size_t from = static_cast<size_t>(w.at % journal_size);
        size_t left = static_cast<size_t>(j.end - w.at);
        size_t first = std::min(left, journal_size - from);
        iovec parts[2] = {{j.bytes.get() + from, first}, {j.bytes.get(), left - first}};
        long sent = send_some(id, parts, left > first ? 2 : 1);
        if (sent < 0)
            return false;
        w.at += static_cast<uint64_t>(sent);
        if (sent == 0) {
            w.full = true;
            return true;
        }
    }
    w.due = 0;
    return true;
}

// Writes the watcher's records, and from now on waits for its connection
// to take more when it took not all, else only for its going away; false
// when the connection has failed.
bool write_on(int id)
{
    if (!write_out(id))
        return false;
    listen_for(id, watchers[id].full ? EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP);
    return true;
}

void write_now(int id)
{
    if (!write_on(id))
        stop(id);
}

// One record into the journal of `kind`, for every watcher of that kind:
// one that would fall too far behind with it is dropped first.
void record(int kind, const uint8_t* head, const uint8_t* bytes, size_t n, size_t bound)
{
    journal& j = journals[kind];
    size_t whole = watch_head_size + n;
    // From the last, as stop() moves the last into the place it frees. One
    // near the bound is written first, as far as its connection takes it:
    // its batch not yet due counts for nothing.
    auto too_far = [&](int id) { return j.end + whole - watchers[id].at > bound; };
    for (int i = watching - 1; i >= 0; --i) {
        int id = active[i];
        if (watchers[id].kind == kind && too_far(id) && (!write_on(id) || too_far(id)))
            stop(id);
    }
    if (j.readers == 0)
        return;
    put(j, head, watch_head_size);
    put(j, bytes, n);
    long long now = -1;
    // A watcher whose connection was full is tried again once it has
    // room, and meanwhile at each batch, so that a connection that makes
    // room quickly is never left to wait for the wake-up that says so.
    for (int i = watching - 1; i >= 0; --i) {
        int id = active[i];
        watcher& w = watchers[id];
        if (w.kind != kind)
            continue;
        if (j.end >= w.next_try) {
            write_now(id);
        } else if (w.due == 0 && !w.full) {
            if (now < 0)
                now = now_ms();
            w.due = now + watch_hold_ms;
        }
    }
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
               long long ms)
{
    if (port != control_port())
        return;
    uint8_t head[watch_head_size];
    bool received = direction == line_direction::received;
    make_head(head, received ? 'r' : 's', n, ms);
    if (received && journals[received_only].readers > 0)
        record(received_only, head, bytes, n, watch_bound);
    if (journals[both_ways].readers > 0)
        record(both_ways, head, bytes, n, watch_bound);
}

// The port lost or back: an event record for every watcher (a watch of
// the bytes alone leaves it out).
void port_event(uint16_t port, bool, const std::string& text)
{
    if (port != control_port() || watching == 0)
        return;
    uint8_t head[watch_head_size];
    make_head(head, '#', text.size(), wall_ms());
    for (int kind : {received_only, both_ways})
        if (journals[kind].readers > 0)
            record(kind, head, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                   watch_bound);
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
    active[watching++] = id;
    int kind = args == "both" ? both_ways : received_only;
    journal& j = journals[kind];
    if (j.readers++ == 0)
        j.bytes.reset(new uint8_t[journal_size]);
    watchers[id] = watcher{};
    watchers[id].on = true;
    watchers[id].kind = kind;
    watchers[id].at = j.end;
    watchers[id].next_try = j.end + watch_batch;
    // The answer's status byte: the records follow, the backlog first, as
    // one record of what was received.
    watchers[id].own = "0";
    std::string kept;
    if (backlog)
        expect_history_copy(expect_window, kept);
    if (!kept.empty()) {
        uint8_t head[watch_head_size];
        make_head(head, 'r', kept.size(), wall_ms());
        watchers[id].own.append(reinterpret_cast<const char*>(head), watch_head_size);
        watchers[id].own += kept;
    }
    write_now(id);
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
    if (events & EPOLLOUT)
        write_now(id);
}

void watch_write_due(long long now)
{
    for (int i = watching - 1; i >= 0; --i) {
        const watcher& w = watchers[active[i]];
        if (!w.full && w.due != 0 && w.due <= now)
            write_now(active[i]);
    }
}

long long watch_next_due()
{
    long long soonest = -1;
    for (int i = 0; i < watching; ++i) {
        const watcher& w = watchers[active[i]];
        if (!w.full && w.due != 0 && (soonest < 0 || w.due < soonest))
            soonest = w.due;
    }
    return soonest;
}

void watch_session_end()
{
    if (watching == 0)
        return;
    uint8_t head[watch_head_size];
    make_head(head, 'e', 0, wall_ms());
    for (int kind : {received_only, both_ways})
        if (journals[kind].readers > 0)
            record(kind, head, nullptr, 0, journal_size);
    long long until = now_ms() + end_wait_ms;
    while (watching > 0) {
        int id = active[watching - 1];
        // A watcher that reads gets the last of it; one that does not is
        // not waited for past the bound.
        while (write_out(id) && watchers[id].full) {
            long long left = until - now_ms();
            if (left <= 0)
                break;
            pollfd p{control_client_fd(id), POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
        stop(id);
    }
}
