// Reaching a serial port across the network: a TCP connection made within
// a time limit, for the network kinds of port.
#pragma once

#include <cstddef>
#include <cstdint>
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
