// A serial console behind a plain telnet server: a console server, qemu's
// -serial telnet:, ser2net's telnet accepter without RFC 2217.
//
// Binary mode both ways and suppress go-ahead carry every byte value a
// character at a time; the server's offer to echo is taken (a console
// server offers it so that its client does not echo by itself), this end
// never echoes. The line's settings are the server's: there is no
// COM-PORT-CONTROL here, and a BREAK is telnet's own IAC BRK, which the
// server turns into a BREAK on its line of its own length.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/kinds/telnet.h"
#include "os/clock.h"

namespace {

constexpr uint8_t opt_echo = 1;
// The options' answers are waited for at open at most this long: many
// console servers (qemu's among them) offer their options and never answer
// a client's. Nothing depends on them having come: until binary mode is
// agreed each side sends a CR as telnet's CR NUL, which the other takes.
constexpr int negotiate_longest_ms = 250;
constexpr size_t write_chunk = 4096;
// What is owed to a server that does not read is kept to about this: past
// it the server is not read until it takes what it is owed.
constexpr size_t owed_limit = 1 << 16;

using q = telnet_q;

struct telnet_port {
    int fd = -1;
    telnet_codec telnet;
    std::vector<uint8_t> owed;  // bytes for the server not yet taken by the socket
    net_early early;            // data that came while the port opened
    int ended = 0;              // the errno of an end seen then, for after that data

    std::string host;
    std::string service;
    long long connected = 0;
    net_first_words words;
    bool end_told = false;
};

bool pay(telnet_port& p)
{
    if (p.owed.empty())
        return true;
    long n = net_send(p.fd, p.owed.data(), p.owed.size());
    if (n < 0)
        return false;
    p.owed.erase(p.owed.begin(), p.owed.begin() + n);
    return true;
}

bool owes_too_much(const telnet_port& p)
{
    return p.owed.size() > owed_limit;
}

bool settled(q state)
{
    return state == q::yes || state == q::no;
}

bool negotiated(const telnet_port& p)
{
    const telnet_codec& t = p.telnet;
    return settled(t.us[opt_binary]) && settled(t.him[opt_binary]) && settled(t.us[opt_sga]) &&
           settled(t.him[opt_sga]);
}

bool take_in(telnet_port& p)
{
    uint8_t buf[4096];
    long n = net_recv(p.fd, buf, std::min(sizeof buf, net_early_room(p.early)));
    if (n < 0)
        return false;
    size_t k = telnet_decode(p.telnet, buf, static_cast<size_t>(n), buf);
    if (!net_early_keep(p.early, buf, k)) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// The connection ended while the port opened: a refusal (with the
// server's words when it said why), or the end of the line's data.
bool refused(telnet_port& p, std::string& error)
{
    p.ended = errno;
    while (net_early_room(p.early) > 0 && take_in(p)) {
        pollfd w{p.fd, POLLIN, 0};
        if (poll(&w, 1, 0) != 1)
            break;
    }
    return net_refused(p.ended, p.early, error);
}

// Until the options are settled, or the time is up; at least until
// `watched`, for a server that refuses with a line of text.
bool negotiate(telnet_port& p, long long watched, long long deadline, std::string& error)
{
    telnet_request_us(p.telnet, opt_binary);
    telnet_request_him(p.telnet, opt_binary);
    telnet_request_us(p.telnet, opt_sga);
    telnet_request_him(p.telnet, opt_sga);
    for (;;) {
        if (!pay(p)) {
            if (refused(p, error))
                return false;
            break;
        }
        bool done = negotiated(p) && p.owed.empty();
        long long left = (done ? std::min(watched, deadline) : deadline) - now_ms();
        if (left <= 0)
            break;
        bool can_read = net_early_room(p.early) > 0 && !owes_too_much(p);
        if (!can_read && p.owed.empty())
            break;
        pollfd w{p.fd, short((can_read ? POLLIN : 0) | (p.owed.empty() ? 0 : POLLOUT)), 0};
        int r = poll(&w, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (r == 0)
            break;
        if (can_read && (w.revents & (POLLIN | POLLHUP | POLLERR)) && !take_in(p)) {
            if (refused(p, error))
                return false;
            break;
        }
    }
    return true;
}

void* telnet_open(const port_entry& entry, const open_context& context, std::string& error,
                  int timeout_ms)
{
    long long start = now_ms();
    int fd = net_connect(entry.host, entry.service, timeout_ms, error);
    if (fd < 0)
        return nullptr;
    long long connected = now_ms();
    long long watched =
        net_refusal_watch_end(entry.host, entry.service, start, connected, timeout_ms);
    long long deadline = std::max(connected + std::min(timeout_ms, negotiate_longest_ms), watched);
    auto* port = new (std::nothrow) telnet_port;
    if (port == nullptr) {
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    port->fd = fd;
    port->host = entry.host;
    port->service = entry.service;
    port->connected = connected;
    port->early.limit = context.receive_room;
    telnet_codec& t = port->telnet;
    t.offer_us[opt_binary] = t.offer_us[opt_sga] = true;
    t.accept_him[opt_binary] = t.accept_him[opt_sga] = t.accept_him[opt_echo] = true;
    t.replies = &port->owed;
    if (!negotiate(*port, watched, deadline, error)) {
        close(fd);
        delete port;
        return nullptr;
    }
    return port;
}

long read_data(telnet_port& p, uint8_t* buf, size_t n)
{
    if (p.early.size > 0)
        return static_cast<long>(net_early_take(p.early, buf, n));
    if (p.ended != 0) {
        errno = p.ended;
        return -1;
    }
    if (!pay(p))
        return -1;
    if (owes_too_much(p))
        return 0;
    long r = net_recv(p.fd, buf, n);
    if (r <= 0)
        return r;
    size_t k = telnet_decode(p.telnet, buf, static_cast<size_t>(r), buf);
    if (!pay(p))
        return -1;
    return static_cast<long>(k);
}

long telnet_read(void* pp, uint8_t* buf, size_t n)
{
    auto& p = *static_cast<telnet_port*>(pp);
    long got = read_data(p, buf, n);
    if (got > 0)
        net_note_words(p.words, buf, static_cast<size_t>(got));
    if (got < 0 && !p.end_told) {
        int e = errno;
        p.end_told = true;
        net_connection_ended(p.host, p.service, p.connected, p.words, e);
        errno = e;
    }
    return got;
}

// Data bytes taken: a byte goes out whole (0xFF doubled, CR with its NUL
// outside binary mode) or its second half is owed, to go before anything
// else.
long telnet_write(void* pp, const uint8_t* buf, size_t n)
{
    auto& p = *static_cast<telnet_port*>(pp);
    if (p.ended != 0)
        return 0;
    if (!pay(p))
        return -1;
    if (!p.owed.empty())
        return 0;
    n = std::min(n, write_chunk);
    uint8_t esc[write_chunk * 2];
    size_t len = telnet_escape(p.telnet, buf, n, esc);
    long sent = net_send(p.fd, esc, len);
    if (sent < 0)
        return -1;
    size_t at = 0;
    size_t taken = 0;
    while (taken < n && at < static_cast<size_t>(sent)) {
        size_t width = telnet_width(p.telnet, buf[taken]);
        if (at + width > static_cast<size_t>(sent))
            p.owed.insert(p.owed.end(), esc + sent, esc + at + width);
        at += width;
        ++taken;
    }
    return static_cast<long>(taken);
}

int telnet_cts(void*)
{
    return 1;
}

int telnet_fd(void* p)
{
    return static_cast<telnet_port*>(p)->fd;
}

void telnet_close(void* pp)
{
    auto* p = static_cast<telnet_port*>(pp);
    close(p->fd);
    delete p;
}

int telnet_holding(void* pp)
{
    auto& p = *static_cast<telnet_port*>(pp);
    return !p.owed.empty() && p.ended == 0;
}

int telnet_pauses_sender(void*)
{
    return 1;
}

int telnet_not_reading(void* p)
{
    return owes_too_much(*static_cast<telnet_port*>(p));
}

std::string telnet_break_signal(void* pp, bool& used, std::string& note)
{
    auto& p = *static_cast<telnet_port*>(pp);
    used = true;
    telnet_break(p.telnet);
    if (!pay(p))
        return std::strerror(errno);
    note = "BREAK sent as telnet IAC BRK (its length is the server's)";
    return {};
}

}  // namespace

// Bytes and a BREAK: the settings and the modem lines of the server's
// port are out of reach.
const port_ops telnet_port_ops = {"telnet",     telnet_open,    telnet_read,
                                  telnet_write, telnet_cts,     telnet_fd,
                                  telnet_close, telnet_holding, telnet_pauses_sender,
                                  nullptr,      nullptr,        nullptr,
                                  nullptr,      nullptr,        telnet_not_reading,
                                  nullptr,      nullptr,        telnet_break_signal};
