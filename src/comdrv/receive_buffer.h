// The driver's receive buffer for one port: what the port delivered and
// the program has not taken yet, 1 MiB of it at most.
//
// The bytes waiting are [next, run_end) and, when they wrap round the end
// of the buffer, the first `wrapped` bytes of it: taking a byte from the
// run is a compare and an increment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t rx_capacity = 1 << 20;
constexpr size_t rx_block = 16 * 1024;  // most read from the port at once
// What waits is moved to the buffer's front when it is no more than this
// and the front is twice this far behind: at most a byte copied per byte
// taken, and a steady stream keeps to the first few dozen KiB.
constexpr size_t rx_compact_limit = 16 * 1024;

struct receive_buffer {
    std::unique_ptr<uint8_t[]> data;
    uint8_t* next = nullptr;
    uint8_t* run_end = nullptr;
    size_t wrapped = 0;
    // Room kept for bytes lent out that may come back (what a command on
    // the line has not read): the buffer counts as full that much earlier.
    size_t reserved = 0;
};

// Allocates the buffer, empty; false when there is no memory for it.
bool rx_allocate(receive_buffer& b);

inline size_t rx_waiting(const receive_buffer& b)
{
    return static_cast<size_t>(b.run_end - b.next) + b.wrapped;
}

// No more may be read into it.
inline bool rx_full(const receive_buffer& b)
{
    return rx_waiting(b) + b.reserved >= rx_capacity;
}

inline void rx_clear(receive_buffer& b)
{
    b.next = b.run_end = b.data.get();
    b.wrapped = 0;
}

// When the run is used up, the bytes at the buffer's front become the run.
inline void rx_unwrap(receive_buffer& b)
{
    if (b.next == b.run_end && b.wrapped > 0) {
        b.next = b.data.get();
        b.run_end = b.next + b.wrapped;
        b.wrapped = 0;
    }
}

// The next byte of the run, or -1 when the run is used up (rx_unwrap
// then makes the wrapped bytes the run).
inline int rx_take(receive_buffer& b)
{
    if (b.next == b.run_end)
        return -1;
    return *b.next++;
}

// Where newly read bytes go, at most `max` of them: the place, and in
// `room` how many fit there (0 when the buffer is full). Call rx_commit
// with the count actually put there before anything else changes the
// buffer.
uint8_t* rx_space(receive_buffer& b, size_t max, size_t& room);
void rx_commit(receive_buffer& b, size_t n);

// Puts `n` bytes back in front of what waits, as the oldest: bytes lent
// out that came back. When the whole no longer fits, the newest bytes that
// waited are given up; returns how many (0 while `reserved` covered them).
size_t rx_put_back(receive_buffer& b, const uint8_t* bytes, size_t n);
