// Reaching a serial port across the network: a TCP connection made within
// a time limit, for the network kinds of port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Connects to host (a name, an IPv4 address or an IPv6 address without
// brackets) and service (a port number), taking at most about timeout_ms
// for the name lookup and the connection together. Returns a non-blocking,
// close-on-exec socket with Nagle's delay off (a terminal sends a byte at a
// time), or -1 with a one-line reason in `error`: "host not found",
// "Connection refused", "connect timed out", ...
int net_connect(const std::string& host, const std::string& service, int timeout_ms,
                std::string& error);

// Never waiting, and never raising SIGPIPE: > 0 bytes moved; 0 none now;
// -1 the connection is gone or failed (errno tells: EPIPE when the peer
// closed it, ECONNRESET when the peer reset it).
long net_recv(int fd, uint8_t* buf, size_t n);
long net_send(int fd, const uint8_t* buf, size_t n);

// A server that will not serve the port (ser2net: "Port's device already
// in use") says so in a line of text and closes at once: a connection is
// watched this long, plus twice the time the connect took, before it
// counts as made.
constexpr int net_refusal_wait_ms = 50;
// One that says it later, after the watch, is seen as a connection whose
// whole data was that line before it closed. Such an end is remembered for
// its host and service, and the next connection to them is watched long
// enough to see it again, twice the time it took, this long at most (even
// past the time given for the connection).
constexpr int net_late_refusal_longest_ms = 1000;

// When the watch of a connection to host and service, begun at `start`
// with timeout_ms for it and made at `connected`, ends (monotonic
// milliseconds).
long long net_refusal_watch_end(const std::string& host, const std::string& service,
                                long long start, long long connected, int timeout_ms);

// The first data bytes of a connection, as far as a refusal can be long:
// what its end is judged by.
struct net_first_words {
    static constexpr size_t most = 128;
    uint8_t data[most];
    size_t size = 0;
    bool more = false;  // it said more than this
};

// Notes bytes the connection delivered; nothing once it said more.
inline void net_note_words(net_first_words& w, const uint8_t* bytes, size_t n)
{
    if (w.more)
        return;
    if (n > net_first_words::most - w.size) {
        w.more = true;
        return;
    }
    for (size_t i = 0; i < n; ++i)
        w.data[w.size + i] = bytes[i];
    w.size += n;
}

// The connection to host and service made at `connected` ended with errno
// `err` after it said `words`: remembered as a late refusal when that was
// one line of text before the server closed it, else forgotten.
void net_connection_ended(const std::string& host, const std::string& service, long long connected,
                          const net_first_words& words, int err);

// What the end of a connection a port uses is judged by: where it goes,
// when it was made, what it said first.
struct net_end_watch {
    std::string host;
    std::string service;
    long long connected = 0;
    net_first_words words;
    bool told = false;  // net_connection_ended has had its end
};

// Notes what a read of the connection into `buf` gave (`got`, as a port's
// read returns it): the bytes it delivered, or, the first time, the end of
// the connection (net_connection_ended). errno is kept.
void net_note_read(net_end_watch& w, const uint8_t* buf, long got);

// Data that came while a port opened, kept for its first reads. It counts
// against the port's receive buffer (`limit` is what that takes); the
// server is not read past it.
struct net_early {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;   // bytes kept
    size_t at = 0;     // bytes handed on
    size_t limit = 0;  // most kept
};

inline size_t net_early_room(const net_early& e)
{
    return e.limit - e.size;
}

// Keeps n bytes, at most the room; false when there was no memory.
bool net_early_keep(net_early& e, const uint8_t* bytes, size_t n);

// Hands on up to n kept bytes; the memory goes with the last.
size_t net_early_take(net_early& e, uint8_t* buf, size_t n);

// A connection that ended (errno `err`) while the port opened, after the
// server `said` what is kept: a refusal when it said nothing or one line of
// text, with `reason` the server's line ("refused by the server: Port's
// device already in use") or what errno says ("the server closed the
// connection" for EPIPE). Anything else was the line's own data: the port
// opens, and the end comes after that data.
bool net_refused(int err, const net_early& said, std::string& reason);

// How a reason given for the server's own refusal begins.
inline constexpr const char* net_refusal_prefix = "refused by the server: ";
