/*
 * Keeps the registered callbacks packed at the front of a fixed array, in the order they were
 * added, and calls each of them in turn for a block.
 */
#include "comdrv/line_tap.h"

#include <algorithm>

int line_tap_listeners;

namespace {

line_listener listeners[line_tap_max];

}  // namespace

bool line_tap_listen(line_listener listener)
{
    // Adding a listener twice leaves one entry, and succeeds even when the table is full.
    if (std::find(listeners, listeners + line_tap_listeners, listener) !=
        listeners + line_tap_listeners)
        return true;
    if (line_tap_listeners == line_tap_max)
        return false;
    listeners[line_tap_listeners++] = listener;
    return true;
}

void line_tap_stop(line_listener listener)
{
    auto end = std::remove(listeners, listeners + line_tap_listeners, listener);
    line_tap_listeners = static_cast<int>(end - listeners);
}

void line_tap_pass(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
                   long long ms)
{
    // A listener may stop listening while it is called.
    line_listener now[line_tap_max];
    int count = line_tap_listeners;
    // A listener taken away during this pass is still called for this block.
    std::copy(listeners, listeners + count, now);
    for (int i = 0; i < count; ++i)
        now[i](port, direction, bytes, n, ms);
}
