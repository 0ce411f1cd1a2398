#include "comdrv/receive_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

// New bytes go after the run while it reaches short of the buffer's end,
// else at the front, up to where the run starts.
bool at_front(const receive_buffer& b)
{
    return b.wrapped > 0 || b.run_end == b.data.get() + rx_capacity;
}

}  // namespace

bool rx_allocate(receive_buffer& b)
{
    b.data.reset(new (std::nothrow) uint8_t[rx_capacity]);
    if (!b.data)
        return false;
    rx_clear(b);
    return true;
}

uint8_t* rx_space(receive_buffer& b, size_t max, size_t& room)
{
    uint8_t* base = b.data.get();
    size_t waiting = rx_waiting(b);
    if (waiting == 0)
        rx_clear(b);
    // Keep what is waiting at the front while it is little, so that a
    // steady stream reuses the same few pages of the buffer instead of
    // walking through all of it.
    if (waiting <= rx_compact_limit && b.next >= base + 2 * rx_compact_limit && b.wrapped == 0) {
        std::memmove(base, b.next, waiting);
        b.next = base;
        b.run_end = base + waiting;
    }
    bool front = at_front(b);
    uint8_t* tail = front ? base + b.wrapped : b.run_end;
    room =
        front ? static_cast<size_t>(b.next - tail) : static_cast<size_t>(base + rx_capacity - tail);
    if (room > max)
        room = max;
    size_t allowed = waiting + b.reserved < rx_capacity ? rx_capacity - waiting - b.reserved : 0;
    if (room > allowed)
        room = allowed;
    return tail;
}

void rx_commit(receive_buffer& b, size_t n)
{
    if (at_front(b))
        b.wrapped += n;
    else
        b.run_end += n;
}

size_t rx_put_back(receive_buffer& b, const uint8_t* bytes, size_t n)
{
    if (n == 0)
        return 0;
    uint8_t* base = b.data.get();
    // Usually there is room just before the run: after the front's
    // wrapped bytes, or from the buffer's start.
    if (static_cast<size_t>(b.next - (base + b.wrapped)) >= n) {
        b.next -= n;
        std::memcpy(b.next, bytes, n);
        return 0;
    }
    // Otherwise everything is laid out afresh from the front: the bytes
    // put back, then the run, then what wrapped, as much as fits.
    size_t beyond = n > rx_capacity ? n - rx_capacity : 0;
    n -= beyond;
    size_t run = static_cast<size_t>(b.run_end - b.next);
    size_t waiting = run + b.wrapped;
    size_t kept = std::min(waiting, rx_capacity - n);
    std::vector<uint8_t> old(kept);
    if (kept > 0) {
        size_t from_run = std::min(run, kept);
        std::memcpy(old.data(), b.next, from_run);
        std::memcpy(old.data() + from_run, base, kept - from_run);
    }
    std::memcpy(base, bytes, n);
    if (kept > 0)
        std::memcpy(base + n, old.data(), kept);
    b.next = base;
    b.run_end = base + n + kept;
    b.wrapped = 0;
    return waiting - kept + beyond;
}
