// `watch`: a copy of what crosses the line for a client, in records of
// the blocks the driver reads (and, asked for, writes), each with its
// direction and the time it crossed. A client that does not keep up is
// dropped when watch_bound bytes wait for it: the line, the screen and
// the other clients never wait for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t watch_bound = 256 * 1024;

// A record's head: kind ('r' received, 's' sent, '#' an event of the
// port, its text after the head, 'e' the session ended),
// three zero bytes, the count of bytes after it (32 bits) and the time
// in milliseconds since the epoch (64 bits), in the host's byte order.
constexpr size_t watch_head_size = 16;

// Starts client `id`'s watch ("" or "both"); false with `error`.
bool watch_begin(int id, std::string_view args, std::string& error);

// The client's connection can take more, or went away.
void watch_event(int id, uint32_t events);

// The session ends: every watcher gets the end record, as far as it takes it.
void watch_session_end();
