// What a log keeps of the bytes sent to a far end that echoes (echo=off,
// as under vt): a typed password is not echoed, and the log is the file
// that goes with a bug report. In the text and hex forms, sent bytes wait
// for their echo up to logecho=MS; those the far end echoes are logged as
// they were sent, the others as a count in their place
// ("> (6 bytes not echoed, not logged)"). logsent=all keeps every byte, as
// the raw form does, and so does a port whose terminal echoes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "comdrv/record/line_log_format.h"

// The most sent bytes that wait for their echo; older ones are counted.
constexpr size_t log_echo_held_max = 4096;

struct log_echo_state {
    bool on = false;
    long long wait_ms = 500;
    std::string held;              // sent, waiting for the echo
    std::vector<long long> times;  // when each held byte was sent
    size_t not_echoed = 0;         // counted, not yet said
    long long not_echoed_ms = 0;   // when the first of them was sent
    long long last_sent_ms = 0;
};

// Whether sent bytes wait for their echo, and how long; bytes waiting when
// it stops are counted.
void log_echo_set(log_echo_state& e, log_form_state& s, std::string& out, bool on,
                  long long wait_ms);

// Bytes that crossed at `ms`, formed into `out` as they are to be logged.
void log_echo_bytes(log_echo_state& e, log_form_state& s, std::string& out,
                    line_direction direction, const uint8_t* bytes, size_t n, long long ms);

// At `now` (wall clock): bytes that waited their time are counted, and the
// count said a pause after the last byte sent; with `all` (before an event,
// a new day's file, the log's end) every byte that waits is counted and
// said at once.
void log_echo_settle(log_echo_state& e, log_form_state& s, std::string& out, long long now,
                     bool all);

// When the oldest waiting byte's time is up (wall clock), -1 when none waits.
long long log_echo_due(const log_echo_state& e);
