// The one place the program waits: until a key is typed, a byte arrives on
// the line, the line or the console can take more, or a child ends. While
// it waits, the driver keeps reading the port and pending output is
// written out, so nothing stalls behind the wait.
#pragma once

#include <poll.h>

constexpr unsigned ev_key = 0x01;           // a key byte is waiting
constexpr unsigned ev_port_data = 0x02;     // a received byte is in the driver's buffer
constexpr unsigned ev_port_room = 0x04;     // the port can take a byte
constexpr unsigned ev_console_room = 0x08;  // the console output buffer has room
constexpr unsigned ev_drained = 0x10;       // all console and line output written
constexpr unsigned ev_fd = 0x20;            // the extra descriptor is readable
constexpr unsigned ev_fd_room = 0x40;       // the extra descriptor can take more
constexpr unsigned ev_line_sent = 0x80;     // what a command wrote to the line is handed over
constexpr unsigned ev_keys_ended = 0x100;   // the keyboard's input ended, every key before it taken
constexpr unsigned ev_script = 0x200;       // a script's text waits to go down the line

// Something the wait looks after: the console, the driver.
struct wait_source {
    // Conditions of `want` that hold now. May do non-waiting I/O.
    unsigned (*ready)(unsigned want);
    // Fills up to `max` poll entries for what it needs watched.
    int (*setup)(pollfd* fds, int max, unsigned want);
    // Takes the poll results for the entries it set up.
    void (*result)(const pollfd* fds, int n);
    // Milliseconds until it needs to look again without any event, -1 never.
    int (*timeout)(unsigned want);
};

void wait_register(const wait_source* source);
void wait_unregister(const wait_source* source);

// The longest the program waits for output to be taken (a byte by the
// line, a capture write by its file) before it gives up on it: a stalled
// line or file must never leave the keyboard dead.
constexpr int stall_bound_ms = 3000;

// Waits until one of `want` holds (or `fd` is readable for ev_fd, can be
// written for ev_fd_room), or timeout_ms passes (-1: no limit). Returns the
// conditions that hold.
unsigned event_wait(unsigned want, int fd = -1, int timeout_ms = -1);

// Looks once at everything a wait for `want` watches (the keyboard is read
// into the key decoder, the line into the driver's buffer, pending output
// written) without waiting; returns the conditions that hold. For work
// that never has to wait, such as reading a file that is always ready, so
// that keys and the line keep moving meanwhile.
unsigned event_look(unsigned want, int fd = -1);

#include "os/clock.h"
