// Who else sees the bytes that cross a port: the driver's record of the
// line and the control requests that watch it. Each block is passed on as
// the driver reads it from the port (received, also what a full buffer
// then loses, and what the line lent to a command takes) or as the port
// takes it (sent, whoever queued it). Never per byte, and nothing at all
// while no one listens.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/clock.h"

enum class line_direction { received, sent };

// Gets the port's number, the direction, the bytes and when they crossed
// (wall-clock milliseconds, read once for the block where the driver read
// or wrote it, the same for every listener); called inside the driver's
// reads and writes, so it must not wait or call the driver.
using line_listener = void (*)(uint16_t port, line_direction direction, const uint8_t* bytes,
                               size_t n, long long ms);

// Adds a listener (at most line_tap_max; false when that many listen) and
// takes one away again.
constexpr int line_tap_max = 8;
bool line_tap_listen(line_listener listener);
void line_tap_stop(line_listener listener);

// For the driver: hands a block that crossed at `ms` to every listener; the
// form without a time reads the clock (only when someone listens).
extern int line_tap_listeners;
void line_tap_pass(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
                   long long ms);
inline void line_tap(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
                     long long ms)
{
    if (line_tap_listeners > 0 && n > 0)
        line_tap_pass(port, direction, bytes, n, ms);
}
inline void line_tap(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n)
{
    if (line_tap_listeners > 0 && n > 0)
        line_tap_pass(port, direction, bytes, n, wall_ms());
}
