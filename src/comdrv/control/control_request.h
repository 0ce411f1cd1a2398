// One control request and what it does to the port. A request is one line
// of text as the comdrv tool sends it:
//
//   break MS        a BREAK of MS milliseconds (1 to control_break_max_ms)
//   set SETTINGS    entry settings, comma-separated, from now on
//   lines           the modem lines
//   log             the file the line's record is written to
//   dtr on|off, rts on|off
//   pulse dtr|rts MS  the line at its other level for MS milliseconds
//   flush           drops what waits in both directions
//   stats           what crossed the line
//
// The answer is a status (0 done as asked, 1 done but the far end did not
// take everything as asked, 2 not done) and lines of text for the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

constexpr long control_break_default_ms = 250;
constexpr long control_break_max_ms = 10000;
constexpr long control_pulse_default_ms = 100;
// How long a far end that answers later (RFC 2217) is waited for.
constexpr int control_answer_wait_ms = 3000;

struct control_job {
    uint16_t port = 0;
    unsigned long opened = 0;  // the port's open the request began on
    enum class waits { nothing, break_end, answers, pulse_end, pulse_answer } wait = waits::nothing;
    long long until = 0;  // when the BREAK or pulse ends, or the answers are given up on
    long break_ms = 0;    // also the pulse's length
    // pulse: the line, and the level it goes back to at the end.
    unsigned pulse_line = 0;
    bool pulse_back_on = true;
    std::string before;  // lines of the answer before the far end's last answers
    std::string pacing;  // set: the pauses' and terminal settings' lines, shown after the answers
    int status = 0;
    int at_least = 0;  // set: the least status of the answer (a part of it not done)
    std::string text;  // the answer, once nothing is waited for
};

// Starts a request on `port`: done at once (wait is nothing) or waiting.
control_job control_begin(uint16_t port, std::string_view request);

// Moves a waiting request on at `now`; true once it is done.
bool control_step(control_job& job, long long now);

// The program ends while the request waits: a BREAK is taken off the line.
void control_abandon(control_job& job);
