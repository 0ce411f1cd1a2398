// `expect`: waits until the bytes received from the line match one of a
// few patterns (pattern_match.h), never across more than expect_window
// bytes; only bytes received after the request count, or with the
// backlog also the last expect_window before it. A script runs its
// requests one after another, so "after the request" reaches back to the
// end of the last send's text or of the last match, whichever came
// later: the answer to a send that came before the expect's request was
// made is not missed. A loss of the port ends an expect (status 3) unless
// it asked to wait through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t expect_window = 64 * 1024;
constexpr size_t expect_pattern_max = 4096;
constexpr size_t expect_patterns_max = 16;
// The request's patterns, each ended by a NUL but the last.
constexpr size_t expect_payload_max = expect_patterns_max * (expect_pattern_max + 1);

// Starts keeping the last expect_window bytes received on `port`, for
// the backlog.
void expect_history_start(uint16_t port);

// The count of bytes received since the history began, and the last
// `most` of them (no more than expect_window) appended to `out`.
unsigned long long expect_history_total();
void expect_history_copy(size_t most, std::string& out);

// Starts client `id`'s expect ("B MS Q G L": backlog 0 or 1, time-out
// and quiet time in milliseconds, the group to print, 0 the whole match,
// and 1 to wait through a loss of the port) for the patterns in
// `payload`; false with `error` for a bad request or pattern.
bool expect_begin(int id, std::string_view args, std::string_view payload, std::string& error);

// The client's connection has something (it went away).
void expect_event(int id, uint32_t events);

// When the soonest time-out or held-back look is due, -1 for none; and
// the looks and time-outs due at `now`.
long long expect_next_time();
void expect_time(long long now);

// A send's text has all been handed to the line: later expects count
// what is received from now on.
void expect_after_send();

// The session ends: every expect still waiting is told so.
void expect_session_end();
