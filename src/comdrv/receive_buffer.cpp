#include "comdrv/receive_buffer.h"

#include <cstring>
#include <new>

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
    room = front ? static_cast<size_t>(b.next - tail) : static_cast<size_t>(base + rx_capacity - tail);
    if (room > max)
        room = max;
    return tail;
}

void rx_commit(receive_buffer& b, size_t n)
{
    if (at_front(b))
        b.wrapped += n;
    else
        b.run_end += n;
}
