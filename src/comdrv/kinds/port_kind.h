// What the driver needs of a kind of port (a tty, the loopback plug, ...):
// one small table of operations, so adding a kind never touches the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/port_table.h"

struct port_ops {
    const char* kind;
    // Opens the port an entry names, taking at most about timeout_ms for
    // it (a network connection); nullptr with `error` set on failure.
    void* (*open)(const port_entry& entry, std::string& error, int timeout_ms);
    // Bytes now available, never waiting: > 0 read, 0 none now, -1 the
    // port hung up or failed (errno tells).
    long (*read)(void* port, uint8_t* buf, size_t n);
    // Bytes taken, never waiting: >= 0 taken (0: no room now), -1 failed.
    long (*write)(void* port, const uint8_t* buf, size_t n);
    // Clear to send from the modem lines: 1 high, 0 low.
    int (*cts)(void* port);
    // The descriptor to watch, or -1 when the port has none.
    int (*fd)(void* port);
    // Restores what open changed and closes.
    void (*close)(void* port);
    // 1 while the kind holds bytes of its own that a write (of nothing, if
    // need be) still has to hand over; nullptr for kinds that never do.
    int (*holding)(void* port);
    // 1 when leaving the port unread holds the far end back (flow control,
    // a socket, a pseudo-terminal, the plug) instead of losing what it
    // sends; 0 for a line that keeps arriving, read or not.
    int (*pauses_sender)(void* port);
};

extern const port_ops tty_port_ops;
extern const port_ops loop_port_ops;
extern const port_ops tcp_port_ops;
extern const port_ops rfc2217_port_ops;
