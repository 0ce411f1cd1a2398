// The stamps of lines, in every form the screen (stamp=), the line's
// record (logstamp=) and a watch (comdrv watch --stamp=) put before them:
// one formatter for all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pc/serial_service.h"  // stamp_form

// The form a word names: on, time, delta, start, iso or epoch; false for
// another word.
bool stamp_form_named(std::string_view word, stamp_form& form);
// Its name, as a setting writes it.
const char* stamp_form_name(stamp_form form);
// The words, for messages: "on, time, delta, start, iso or epoch".
extern const char* const stamp_form_words;

// The most a stamp's text takes, without a terminating zero.
constexpr size_t stamp_text_max = 40;

// One place's stamps: its form, and what the forms need to remember.
struct stamp_clock {
    stamp_form form = stamp_form::time;
    bool with_date = false;  // time: the date before it (2026-12-21 06:51:02.137)
    long long start_ms = 0;  // start: when the place began (wall clock)
    long long last_ms = -1;  // delta: the previous line's, -1 before the first

    // The last stamp's text, for the next line of the same millisecond,
    // and the local time of the last second worked out.
    long long cached_ms = -1;
    char cached[stamp_text_max] = {};
    size_t cached_n = 0;
    long long second = -1;
    char second_text[32] = {};
    size_t second_n = 0;
    int cached_key = -1;  // the form and with_date they were made for
};

// The stamp of a line whose first byte crossed at wall-clock `ms`
// (milliseconds since the epoch) into `out` (stamp_text_max bytes); its
// length. It is the previous line for the next one's delta.
size_t stamp_text(stamp_clock& c, long long ms, char* out);

// A line of the other direction began at `ms`: the next delta counts from
// it, nothing shown.
void stamp_note_line(stamp_clock& c, long long ms);
