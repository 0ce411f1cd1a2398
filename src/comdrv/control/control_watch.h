// `watch`: a copy of what crosses the line for a client, in records of
// the blocks the driver reads (and, asked for, writes), each with its
// direction and the time it crossed, written to it in batches. A client
// that does not keep up is dropped when watch_bound bytes wait for it:
// the line, the screen and the other clients never wait for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t watch_bound = 256 * 1024;

// A watcher's records go out once this many bytes of them wait, or this
// long after the first of them came.
constexpr size_t watch_batch = 64 * 1024;
constexpr long long watch_hold_ms = 5;

// A record's head: kind ('r' received, 's' sent, '#' an event of the
// port, its text after the head, 'e' the session ended),
// three zero bytes, the count of bytes after it (32 bits) and the time
// in milliseconds since the epoch (64 bits), in the host's byte order.
constexpr size_t watch_head_size = 16;

// Starts client `id`'s watch ("" or "both"); false with `error`.
bool watch_begin(int id, std::string_view args, std::string& error);

// The client's connection can take more, or went away.
void watch_event(int id, uint32_t events);

// Writes the records of every watcher whose batch is due by `now`
// (now_ms()); and when the next is due, -1 when none waits.
void watch_write_due(long long now);
long long watch_next_due();

// The session ends: every watcher gets the end record, as far as it takes it.
void watch_session_end();
