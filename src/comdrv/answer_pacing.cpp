// What a port paced by the far end's answer waits for, and the listener
// on the line's tap that sees the answers come.
#include "comdrv/answer_pacing.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "comdrv/line_tap.h"
#include "comdrv/pattern/pattern_match.h"
#include "os/clock.h"

namespace comdrv {

// One port's waits.
struct answer_wait {
    // pace=echo: a byte went, and nothing has been received since.
    bool echo_awaited = false;
    long long echo_until = 0;

    // lwait=: a line end went, and what came since has not matched.
    bool line_awaited = false;
    long long line_until = 0;
    std::string compiled;  // the pattern `program` is of
    pattern_program program;
    pattern_search search;
    long long last_arrival = 0;
    uint64_t quiet_tried = no_position;  // where the data's end was looked at
    bool missed = false;
};

}  // namespace comdrv

using namespace comdrv;

namespace {

// `$` matches at the end of what has arrived once the line has been quiet
// this long, as for a script's expect.
constexpr long long quiet_ms = 100;
// A prompt is short: no match is longer than this, and no received block
// costs more work than this budget (what it leaves is not looked at; the
// search begins again after it).
constexpr uint64_t match_window = 4096;
constexpr long long block_budget = 1 << 20;

void stop_waits(answer_wait& a)
{
    a.echo_awaited = a.line_awaited = false;
}

void begin_line_wait(const port& p, answer_wait& a, long long now)
{
    if (a.compiled != p.entry.line_wait) {
        std::string error;
        a.program = pattern_program{};
        if (!pattern_compile({p.entry.line_wait}, 0, a.program, error))
            return;  // refused with the entry; not to be reached
        a.compiled = p.entry.line_wait;
    }
    pattern_search_begin(a.search, a.program, 0, -1, match_window);
    a.line_awaited = true;
    a.line_until = now + p.entry.line_wait_ms;
    a.last_arrival = now;
    a.quiet_tried = no_position;
}

void on_line(uint16_t number, line_direction direction, const uint8_t* bytes, size_t n, long long)
{
    port* p = find(number);
    if (p == nullptr || !p->answer)
        return;
    answer_wait& a = *p->answer;
    long long now = now_ms();
    if (direction == line_direction::sent) {
        // What a command writes on the lent line is not paced, and is no
        // byte of the session's to be answered.
        if (p->line_lent) {
            stop_waits(a);
            return;
        }
        if (p->entry.pace_echo) {
            a.echo_awaited = true;
            a.echo_until = now + p->entry.pace_wait_ms;
        }
        // The line end as ldelay= has it: the LF of enter=crlf and
        // enter=lf, else the CR.
        uint8_t line_end = (p->entry.terminal & term_enter_mask) ? '\n' : '\r';
        if (!p->entry.line_wait.empty() && std::memchr(bytes, line_end, n) != nullptr)
            begin_line_wait(*p, a, now);
        return;
    }
    a.echo_awaited = false;
    if (!a.line_awaited)
        return;
    a.last_arrival = now;
    long long budget = block_budget;
    size_t fed = pattern_feed(a.search, bytes, n, budget);
    if (a.search.has_best)
        a.line_awaited = false;
    else if (fed < n)
        pattern_search_begin(a.search, a.program, a.search.at + (n - fed), bytes[n - 1],
                             match_window);
}

}  // namespace

namespace comdrv {

void answer_watch(port& p)
{
    if (!p.answer)
        p.answer = std::make_shared<answer_wait>();
    line_tap_listen(on_line);
}

bool answer_holds(port& p)
{
    if (!p.answer)
        return false;
    answer_wait& a = *p.answer;
    if (p.state != port_state::open || !answer_paced(p)) {
        stop_waits(a);
        return false;
    }
    long long now = now_ms();
    if (a.echo_awaited && (now >= a.echo_until || !p.entry.pace_echo))
        a.echo_awaited = false;
    if (a.line_awaited && p.entry.line_wait.empty())
        a.line_awaited = false;
    if (a.line_awaited && now - a.last_arrival >= quiet_ms && a.quiet_tried != a.search.at) {
        a.quiet_tried = a.search.at;
        long long budget = block_budget;
        if (pattern_data_ends(a.search, budget) || a.search.has_best)
            a.line_awaited = false;
    }
    if (a.line_awaited && now >= a.line_until) {
        a.line_awaited = false;
        a.missed = true;
    }
    return a.echo_awaited || a.line_awaited;
}

long long answer_look_in(const port& p)
{
    if (!p.answer)
        return -1;
    const answer_wait& a = *p.answer;
    long long now = now_ms();
    long long in = -1;
    auto sooner = [&in, now](long long at) {
        long long t = std::max(0LL, at - now);
        if (in < 0 || t < in)
            in = t;
    };
    if (a.echo_awaited)
        sooner(a.echo_until);
    if (a.line_awaited) {
        sooner(a.line_until);
        if (a.quiet_tried != a.search.at)
            sooner(a.last_arrival + quiet_ms);
    }
    return in;
}

long long answer_left(const port& p)
{
    if (!p.answer)
        return 0;
    const answer_wait& a = *p.answer;
    long long now = now_ms();
    long long left = 0;
    if (a.echo_awaited)
        left = std::max(left, a.echo_until - now);
    if (a.line_awaited)
        left = std::max(left, a.line_until - now);
    return left;
}

bool answer_missed(port& p)
{
    if (!p.answer || !p.answer->missed)
        return false;
    p.answer->missed = false;
    return true;
}

}  // namespace comdrv
