// The forms of the line's record (logformat=): how the bytes that cross a
// port, and the events of its session, become the text of the log.
//
//   text  lines "2026-12-21 06:51:02.137 < bytes": the local time of the
//         line's first byte (or its logstamp= form: delta, start, iso,
//         epoch), a mark (< from the line, > to the line, #
//         an event), the bytes as text: a new line at each line end
//         (CR, LF, CR LF), change of direction and pause of more than a
//         second; escape sequences received left out (typed bytes are
//         kept as typed), other control bytes and bytes that are not UTF-8
//         text as \xNN, C1 controls and bidi overrides as \uXXXX, a
//         backslash as \\; a run of binary data (a window of 64 bytes
//         more than a quarter of which is not text, and the windows after
//         it that are too) as one # line with its size.
//   hex   the same stamps and marks, 16 bytes a line in hex and as
//         characters.
//   raw   the bytes as they crossed, both directions, nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/line_tap.h"
#include "comdrv/table/port_table.h"
#include "os/stamp_text.h"

// A pause longer than this starts a new line.
constexpr long long log_pause_ms = 1000;

// text: binary data is told from text in windows of this many bytes.
constexpr size_t log_binary_window = 64;

// The state of one log's form between blocks: the line being written, and
// what a block left unfinished (an escape sequence, a character split).
struct log_form_state {
    log_format form = log_format::text;
    // The stamps' form (logstamp=): the date and time unless it says
    // otherwise; start counts from the record's start.
    stamp_clock stamp{.with_date = true};
    bool line_open = false;
    line_direction direction = line_direction::received;
    long long last_ms = 0;  // when the last byte came (wall clock), stamps never go back
    bool after_cr = false;  // the last byte ended a line with CR: an LF next is its pair

    // text: per direction, the escape sequence being left out and the
    // UTF-8 character being gathered.
    uint8_t escape[2] = {0, 0};
    uint8_t pending[2][4] = {};
    uint8_t pending_n[2] = {0, 0};

    // text: the window held from a byte that may begin binary data, each
    // byte with its time; the run of binary data being counted.
    uint8_t window[log_binary_window] = {};
    long long window_ms[log_binary_window] = {};
    size_t window_n = 0;
    size_t binary_run = 0;
    long long binary_ms = 0;

    // hex: the line being gathered, written when full or ended.
    uint8_t hex[16] = {};
    size_t hex_n = 0;
    long long hex_ms = 0;
};

// Appends to `out` the form of `n` bytes that crossed in `direction` at
// wall-clock `ms` (milliseconds since the epoch).
void log_form_bytes(log_form_state& s, std::string& out, line_direction direction,
                    const uint8_t* bytes, size_t n, long long ms);

// Appends an event's line ("... # text"); raw holds none.
void log_form_event(log_form_state& s, std::string& out, const std::string& text, long long ms);

// Appends a line of text about bytes of `direction` in place of them
// ("... > (6 bytes not echoed, not logged)"); raw holds none.
void log_form_note(log_form_state& s, std::string& out, line_direction direction,
                   const std::string& text, long long ms);

// Ends the line being written (at a pause, before the log is closed).
void log_form_end_line(log_form_state& s, std::string& out);

// When the line being held (hex; text: bytes held to tell binary data) is
// to be ended for a pause without a next byte: the wall-clock time, -1 when
// nothing is held.
long long log_form_pause_due(const log_form_state& s);

// "2026-12-21 06:51:02.137" for wall-clock `ms`, in local time.
std::string log_stamp(long long ms);
