/*
 * Carries a telnet connection from connect through negotiation to reads, writes and close. Data
 * decoded during negotiation waits in the early buffer, which reads empty before they touch the
 * socket. The codec's answers and the tail of a split send share one owed queue, which is paid
 * before new data moves. An end seen while opening is kept in ended and reported by a read once
 * the early data is gone.
 */
#include "comdrv/kinds/telnet_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/clock.h"

namespace {

constexpr size_t write_chunk = 4096;  // data bytes escaped per write
// Checked between reads, so the answers to one buffer can take the queue past it.
constexpr size_t owed_limit = 1 << 16;

// Reads what the server sent, at most what the receive buffer still takes
// (the data is never longer than what came); false when the connection
// ended or failed.
bool take_in(telnet_link& l)
{
    uint8_t buf[4096];
    long n = net_recv(l.fd, buf, std::min(sizeof buf, net_early_room(l.early)));
    if (n < 0)
        return false;
    size_t k = telnet_decode(l.telnet, buf, static_cast<size_t>(n), buf);
    if (!net_early_keep(l.early, buf, k)) {
        // Callers take the cause of a false return from errno.
        errno = ENOMEM;
        return false;
    }
    return true;
}

// The connection ended while the port opened: a refusal (true, with the
// server's words when it said why), or the end of the line's data.
bool refused(telnet_link& l, std::string& error)
{
    // Saved first, because the calls below can overwrite errno; a later failure in the loop does
    // not replace it.
    l.ended = errno;
    while (net_early_room(l.early) > 0 && take_in(l)) {
        // A zero timeout collects only what has already arrived.
        pollfd w{l.fd, POLLIN, 0};
        if (poll(&w, 1, 0) != 1)
            break;
    }
    return net_refused(l.ended, l.early, error);
}

long read_data(telnet_link& l, uint8_t* buf, size_t n)
{
    if (l.early.size > 0)
        return static_cast<long>(net_early_take(l.early, buf, n));
    if (l.ended != 0) {
        errno = l.ended;
        return -1;
    }
    if (!telnet_link_pay(l))
        return -1;
    // Zero means no data yet. Leaving the socket unread also stops new requests from adding
    // answers.
    if (telnet_link_owes_too_much(l))
        return 0;
    long r = net_recv(l.fd, buf, n);
    if (r <= 0)
        return r;
    // Can be 0 when only commands came; an end is negative, so the two stay distinct.
    size_t k = telnet_decode(l.telnet, buf, static_cast<size_t>(r), buf);
    if (!telnet_link_pay(l))
        return -1;
    return static_cast<long>(k);
}

}  // namespace

bool telnet_link_connect(telnet_link& l, const port_entry& entry, const open_context& context,
                         int timeout_ms, std::string& error, long long& start, long long& watched)
{
    start = now_ms();
    l.fd = net_connect(entry.host, entry.service, timeout_ms, error);
    if (l.fd < 0)
        return false;
    l.end.host = entry.host;
    l.end.service = entry.service;
    l.end.connected = now_ms();
    watched = net_refusal_watch_end(entry.host, entry.service, start, l.end.connected, timeout_ms);
    l.early.limit = context.receive_room;
    // Has to precede the first request, which would otherwise be dropped.
    l.telnet.replies = &l.owed;
    return true;
}

void telnet_link_request_basics(telnet_link& l)
{
    // Only queued here: four requests of three bytes, sent by the first pay in
    // telnet_link_negotiate.
    telnet_request_us(l.telnet, opt_binary);
    telnet_request_him(l.telnet, opt_binary);
    telnet_request_us(l.telnet, opt_sga);
    telnet_request_him(l.telnet, opt_sga);
}

bool telnet_link_basics_settled(const telnet_link& l)
{
    const telnet_codec& t = l.telnet;
    return telnet_settled(t.us[opt_binary]) && telnet_settled(t.him[opt_binary]) &&
           telnet_settled(t.us[opt_sga]) && telnet_settled(t.him[opt_sga]);
}

// True does not mean the options were agreed: a timeout, a full early buffer or an end that is no
// refusal also gives true.
bool telnet_link_negotiate(telnet_link& l, long long watched, long long deadline,
                           bool (*settled)(void* user), void* user, std::string& error)
{
    for (;;) {
        if (!telnet_link_pay(l)) {
            if (refused(l, error))
                return false;
            break;
        }
        bool done = settled(user) && l.owed.empty();
        // With watched at 100 and deadline at 250, options settled at 40 leave 60 ms to wait;
        // unsettled ones leave 210.
        long long left = (done ? std::min(watched, deadline) : deadline) - now_ms();
        if (left <= 0)
            break;
        bool can_read = net_early_room(l.early) > 0 && !telnet_link_owes_too_much(l);
        if (!can_read && l.owed.empty())
            break;
        // POLLOUT is asked for only while something is owed, as a writable socket would otherwise
        // wake the loop at once each time.
        pollfd w{l.fd, short((can_read ? POLLIN : 0) | (l.owed.empty() ? 0 : POLLOUT)), 0};
        int r = poll(&w, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (r == 0)
            break;
        if (can_read && (w.revents & (POLLIN | POLLHUP | POLLERR)) && !take_in(l)) {
            if (refused(l, error))
                return false;
            break;
        }
    }
    return true;
}

bool telnet_link_pay(telnet_link& l)
{
    if (l.owed.empty())
        return true;
    long n = net_send(l.fd, l.owed.data(), l.owed.size());
    if (n < 0)
        return false;
    // A partial send keeps the rest in order, so true does not mean the queue is empty.
    l.owed.erase(l.owed.begin(), l.owed.begin() + n);
    return true;
}

bool telnet_link_owes_too_much(const telnet_link& l)
{
    return l.owed.size() > owed_limit;
}

long telnet_link_read(telnet_link& l, uint8_t* buf, size_t n)
{
    long got = read_data(l, buf, n);
    net_note_read(l.end, buf, got);
    return got;
}

long telnet_link_write(telnet_link& l, const uint8_t* buf, size_t n)
{
    // A connection already ended is reported by the read, after its data.
    if (l.ended != 0)
        return 0;
    if (!telnet_link_pay(l))
        return -1;
    // New data must not overtake the owed second half of an escaped pair.
    if (!l.owed.empty())
        return 0;
    n = std::min(n, write_chunk);
    uint8_t esc[write_chunk * 2];
    size_t len = telnet_escape(l.telnet, buf, n, esc);
    long sent = net_send(l.fd, esc, len);
    if (sent < 0)
        return -1;
    size_t at = 0;
    size_t taken = 0;
    // Turns wire bytes sent back into data bytes taken. For 61 FF 62 the wire holds 61 FF FF 62;
    // if 2 bytes went out, 61 and FF count as taken, the second FF is owed, and 62 is left to the
    // caller.
    while (taken < n && at < static_cast<size_t>(sent)) {
        size_t width = telnet_width(l.telnet, buf[taken]);
        if (at + width > static_cast<size_t>(sent))
            l.owed.insert(l.owed.end(), esc + sent, esc + at + width);
        at += width;
        ++taken;
    }
    return static_cast<long>(taken);
}

int telnet_link_holding(const telnet_link& l)
{
    // After an end, owed bytes can no longer go out, so they are not reported as held.
    return !l.owed.empty() && l.ended == 0;
}

void telnet_link_close(telnet_link& l)
{
    // Bytes still owed are not sent first. The fd field keeps its value, so call this once per
    // connection.
    close(l.fd);
}
