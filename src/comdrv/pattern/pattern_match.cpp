// The machine that runs a compiled pattern over the bytes
// (pattern_match.h): every way of matching at once, one step a byte.
#include "comdrv/pattern/pattern_match.h"

#include <algorithm>
#include <limits>

namespace {

bool assertion_holds(uint8_t kind, int before, int next)
{
    switch (kind) {
    case at_line_start: return before < 0 || before == '\r' || before == '\n';
    case at_line_end: return next < 0 || next == '\r' || next == '\n';
    default: break;
    }
    bool w0 = before >= 0 && pattern_word_byte(before), w1 = next >= 0 && pattern_word_byte(next);
    switch (kind) {
    case at_word_edge: return w0 != w1;
    case not_at_word_edge: return w0 == w1;
    case at_word_start: return !w0 && w1;
    default: return w0 && !w1;
    }
}

bool better(const pattern_search& s, uint64_t start, uint64_t end)
{
    return !s.has_best || start < s.best.start || (start == s.best.start && end > s.best.end);
}

void next_round(pattern_search& s)
{
    if (++s.round == 0) {
        std::fill(s.seen.begin(), s.seen.end(), 0);
        s.round = 1;
    }
}

// Follows way `t` through what takes no byte, to the instructions that
// take `next` (-1: the end of the data), which go to s.next when `may_take`;
// a match on the way is kept when it is the best yet.
void follow(pattern_search& s, pattern_thread t, int next, bool may_take, long long& budget)
{
    const pattern_program& program = *s.program;
    s.stack.push_back(t);
    while (!s.stack.empty()) {
        pattern_thread f = s.stack.back();
        s.stack.pop_back();
        --budget;
        if (s.seen[f.pc] == s.round)
            continue;
        s.seen[f.pc] = s.round;
        const pattern_inst& i = program.code[f.pc];
        bool takes = false;
        switch (i.op) {
        case op_byte: takes = next == i.arg8; break;
        case op_set:
            takes = next >= 0 &&
                    ((program.sets[i.x * 4 + static_cast<unsigned>(next) / 64] >> (next % 64)) & 1);
            break;
        case op_any: takes = next >= 0 && next != '\n'; break;
        case op_split:
            s.stack.push_back({i.y, f.start, f.group_start, f.group_end});
            s.stack.push_back({i.x, f.start, f.group_start, f.group_end});
            break;
        case op_jump: s.stack.push_back({i.x, f.start, f.group_start, f.group_end}); break;
        case op_save:
            (i.arg8 == 0 ? f.group_start : f.group_end) = s.at;
            if (i.arg8 == 0)
                f.group_end = no_position;
            ++f.pc;
            s.stack.push_back(f);
            break;
        case op_assert:
            if (assertion_holds(i.arg8, s.before, next)) {
                ++f.pc;
                s.stack.push_back(f);
            }
            break;
        case op_match:
            if (better(s, f.start, s.at)) {
                s.has_best = true;
                s.best = pattern_result{f.start, s.at, static_cast<int>(i.x), f.group_start,
                                        f.group_end};
            }
            break;
        }
        if (takes && may_take)
            s.next.push_back({f.pc + 1, f.start, f.group_start, f.group_end});
    }
}

// One position: every way open follows what does not take a byte (with
// `next`, -1 at the end of the data, for the assertions), and takes
// `next`. At the end of the data nothing is taken and nothing changes but
// the match. The ways as long as the window come first (the oldest come
// first): they may still match here but take no byte, and are followed on
// their own, so that they hide no younger way from the next byte.
void step(pattern_search& s, int next, long long& budget)
{
    s.next.clear();
    size_t count = s.threads.size();
    size_t k = 0;
    next_round(s);
    while (k < count && s.window != 0 && s.at - s.threads[k].start >= s.window)
        follow(s, s.threads[k++], next, false, budget);
    next_round(s);
    for (; k <= count; ++k) {
        pattern_thread t;
        if (k < count) {
            t = s.threads[k];
            if (s.has_best && t.start > s.best.start)
                continue;
        } else {
            // A match may begin here, unless one began before.
            if (s.has_best)
                break;
            t = pattern_thread{0, s.at, no_position, no_position};
        }
        follow(s, t, next, true, budget);
    }
    if (next < 0) {
        s.done = s.has_best;
        return;
    }
    s.threads.swap(s.next);
    if (s.has_best) {
        size_t kept = 0;
        for (const pattern_thread& t : s.threads)
            if (t.start <= s.best.start)
                s.threads[kept++] = t;
        s.threads.resize(kept);
        s.done = s.threads.empty();
    }
    ++s.at;
    s.before = next;
}

}  // namespace

void pattern_search_begin(pattern_search& s, const pattern_program& program, uint64_t at,
                          int before, uint64_t window)
{
    s.program = &program;
    s.at = at;
    s.before = before;
    s.window = window;
    s.threads.clear();
    s.next.clear();
    s.stack.clear();
    s.threads.reserve(program.code.size());
    s.next.reserve(program.code.size());
    s.seen.assign(program.code.size(), 0);
    s.round = 0;
    s.has_best = false;
    s.best = pattern_result{};
    s.done = false;
}

size_t pattern_feed(pattern_search& s, const uint8_t* bytes, size_t n, long long& budget)
{
    size_t i = 0;
    while (i < n && !s.done && budget > 0)
        step(s, bytes[i++], budget);
    return i;
}

bool pattern_data_ends(pattern_search& s, long long& budget)
{
    if (!s.done)
        step(s, -1, budget);
    return s.done;
}

bool pattern_search_idle(const pattern_search& s)
{
    return s.threads.empty() && !s.has_best;
}

bool pattern_find(const pattern_program& program, const uint8_t* bytes, size_t n, int before,
                  pattern_result& result)
{
    pattern_search s;
    pattern_search_begin(s, program, 0, before, 0);
    long long budget =
        std::numeric_limits<long long>::max() / 2;  // each byte's work is bounded by the program
    pattern_feed(s, bytes, n, budget);
    if (!pattern_data_ends(s, budget))
        return false;
    result = s.best;
    return true;
}
