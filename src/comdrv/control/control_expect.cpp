// `expect`: the last expect_window bytes received on the session's port
// (and the one before them, which decides whether `^` matches at their
// start) are kept in a ring, one copy of each block, for the backlog.
// While expects wait they are also kept in one run (history_capacity,
// made from the ring when the first expect begins), from which each
// expect's search (pattern_match.h) is fed; the run keeps at least what
// any search may still need for its match's text.
//
// The searches are fed as the blocks come, within a budget of work per
// turn of the program's waits, so that no pattern holds the line, the
// screen or the keyboard: what a search has not taken yet is taken in the
// next turns (the wait is asked to come back at once). A search that falls
// so far behind that the run would have to grow starts again at the
// oldest byte kept.
//
// `$` matches at the end of what has arrived only once the line has been
// quiet for the expect's quiet time; a match that ends there is held until
// then, or until the next byte shows whether it goes on.
#include "comdrv/control/control_expect.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "comdrv/control/control_clients.h"
#include "comdrv/line_tap.h"
#include "comdrv/pattern/pattern_match.h"
#include "comdrv/port_access.h"
#include "comdrv/table/port_table.h"
#include "os/clock.h"

namespace {

constexpr size_t ring_size = expect_window + 1;
constexpr size_t history_capacity = 4 * expect_window;
constexpr long long timeout_max_ms = 7LL * 24 * 3600 * 1000;
constexpr long long quiet_max_ms = 3600 * 1000;
constexpr int max_expects = 128;  // as many as the socket has clients
// The steps of matching (pattern_match.h) done in one turn of the waits,
// for all expects together: well under a millisecond.
constexpr long long turn_budget = 100000;

std::unique_ptr<uint8_t[]> ring;  // ring_size bytes, the newest before ring_at
size_t ring_at;
std::unique_ptr<uint8_t[]> history;  // the run, while expects wait
size_t history_len;
unsigned long long total;  // bytes received since the session began
long long last_arrival;    // when the newest of them came (now_ms)
uint16_t history_port;
// Where the next expect begins: the end of the last match or send, once
// there was one.
unsigned long long resume_at;
bool resume_set;
bool port_lost;  // the port is lost now
std::string loss_event;
int next_first;  // the expect whose turn it is to be fed first

struct expect {
    bool on = false;
    pattern_program program;
    pattern_search search;
    bool several = false;  // its answer says which pattern matched
    int group = 0;
    long long deadline = -1;  // -1: none
    long long timeout_ms = 0;
    long long quiet_ms = 0;
    bool through_loss = false;
    uint64_t quiet_tried = no_position;  // where the data's end was looked at
    bool lost = false;                   // its port was lost: ends once it took what came before
};

// Made when the first expect begins: a session that no script asks to
// expect never touches it.
std::unique_ptr<expect[]> expects;
int expecting;

// Every expect's place; none before the first expect began.
std::span<expect> all_expects()
{
    return {expects.get(), expects != nullptr ? static_cast<size_t>(max_expects) : 0};
}

std::string prefix()
{
    return comdrv_port_prefix(control_port()) + ": ";
}

unsigned long long history_first()
{
    return total - history_len;
}

void finish(int id, int status, const std::string& text)
{
    expects[id] = expect{};
    --expecting;
    control_client_answer(id, status, text);
}

std::string text_between(uint64_t from, uint64_t to)
{
    if (from == no_position || to == no_position || to < from)
        return {};
    return std::string(reinterpret_cast<const char*>(history.get()) + (from - history_first()),
                       static_cast<size_t>(to - from));
}

void answer_match(int id)
{
    expect& e = expects[id];
    const pattern_result& m = e.search.best;
    resume_at = m.end;
    resume_set = true;
    std::string text =
        e.group > 0 ? text_between(m.group_start, m.group_end) : text_between(m.start, m.end);
    if (e.several)
        text = std::to_string(m.pattern + 1) + "\t" + text;
    finish(id, 0, text);
}

// Feeds expect `id` what it has not taken, within `budget`; true when it
// ended.
bool feed(int id, long long now, long long& budget)
{
    expect& e = expects[id];
    pattern_search& s = e.search;
    while (s.at < total && budget > 0 && !s.done) {
        size_t from = static_cast<size_t>(s.at - history_first());
        pattern_feed(s, history.get() + from, history_len - from, budget);
    }
    if (s.done) {
        answer_match(id);
        return true;
    }
    if (s.at < total)
        return false;
    bool quiet = now - last_arrival >= e.quiet_ms;
    if ((quiet || e.lost) && e.quiet_tried != s.at && budget > 0) {
        e.quiet_tried = s.at;
        if (pattern_data_ends(s, budget)) {
            answer_match(id);
            return true;
        }
    }
    if (e.lost) {
        finish(id, 3, prefix() + "expect: " + loss_event + " before a match\n");
        return true;
    }
    return false;
}

// A turn's work for every expect, the first of them in turn.
void work(long long now)
{
    long long budget = turn_budget;
    for (int k = 0; k < max_expects && expecting > 0; ++k) {
        int id = (next_first + k) % max_expects;
        if (expects[id].on)
            feed(id, now, budget);
        if (budget <= 0) {
            next_first = (id + 1) % max_expects;
            return;
        }
    }
}

// The oldest byte an expect may still need: its search's next one, the
// start of its match held and of every way still open.
uint64_t needed_from(const expect& e)
{
    uint64_t from = e.search.at;
    if (e.search.has_best)
        from = std::min(from, e.search.best.start);
    for (const pattern_thread& t : e.search.threads)
        from = std::min(from, t.start);
    return from;
}

// Makes room in the run for `n` more bytes (n <= expect_window).
void make_room(size_t n)
{
    if (history_len + n <= history_capacity)
        return;
    unsigned long long after = total + n;
    // At least the ring's worth stays, for a new expect's backlog.
    unsigned long long keep_from = after - ring_size;
    for (const expect& e : all_expects())
        if (e.on)
            keep_from = std::min<unsigned long long>(keep_from, needed_from(e));
    unsigned long long floor = after - history_capacity;
    if (keep_from < floor) {
        keep_from = floor;
        for (int id = 0; id < max_expects; ++id) {
            expect& e = expects[id];
            if (!e.on || needed_from(e) >= keep_from)
                continue;
            if (e.search.has_best) {
                answer_match(id);
                continue;
            }
            uint64_t at = std::max<uint64_t>(e.search.at, keep_from);
            int before = history[at - 1 - history_first()];
            pattern_search_begin(e.search, e.program, at, before, expect_window);
        }
    }
    size_t drop = static_cast<size_t>(keep_from - history_first());
    std::memmove(history.get(), history.get() + drop, history_len - drop);
    history_len -= drop;
}

void keep(const uint8_t* bytes, size_t n)
{
    make_room(n);
    std::memcpy(history.get() + history_len, bytes, n);
    history_len += n;
    total += n;
}

void keep_in_ring(const uint8_t* bytes, size_t n)
{
    if (n > ring_size) {
        bytes += n - ring_size;
        n = ring_size;
    }
    size_t first = std::min(n, ring_size - ring_at);
    std::memcpy(ring.get() + ring_at, bytes, first);
    std::memcpy(ring.get(), bytes + first, n - first);
    ring_at = (ring_at + n) % ring_size;
}

// The run made afresh from the ring, for the first expect.
void run_from_ring()
{
    history_len = static_cast<size_t>(std::min<unsigned long long>(total, ring_size));
    size_t start = (ring_at + ring_size - history_len) % ring_size;
    size_t first = std::min(history_len, ring_size - start);
    std::memcpy(history.get(), ring.get() + start, first);
    std::memcpy(history.get() + first, ring.get(), history_len - first);
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n, long long)
{
    if (port != history_port || direction != line_direction::received)
        return;
    keep_in_ring(bytes, n);
    last_arrival = now_ms();
    if (expecting == 0) {
        total += n;
        return;
    }
    while (n > 0) {
        size_t piece = std::min(n, expect_window);
        keep(bytes, piece);
        bytes += piece;
        n -= piece;
    }
    work(last_arrival);
}

void port_event(uint16_t port, bool open, const std::string& text)
{
    if (port != history_port)
        return;
    port_lost = !open;
    if (open)
        return;
    loss_event = text;
    for (expect& e : all_expects())
        if (e.on && !e.through_loss)
            e.lost = true;
    if (expecting > 0)
        work(now_ms());
}

bool parse_number(std::string_view text, long long most, long long& value)
{
    if (text.empty() || text.size() > 12)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= most;
}

// "B MS Q G L": the backlog (0 or 1), the time-out and the quiet time in
// milliseconds, the group to print and whether to wait through a loss.
bool parse_args(std::string_view args, long long values[5])
{
    const long long most[5] = {1, timeout_max_ms, quiet_max_ms, 255, 1};
    for (int k = 0; k < 5; ++k) {
        size_t space = args.find(' ');
        if ((space == std::string_view::npos) != (k == 4))
            return false;
        if (!parse_number(args.substr(0, space), most[k], values[k]))
            return false;
        args = k == 4 ? std::string_view() : args.substr(space + 1);
    }
    return true;
}

bool compile(expect& e, std::string_view payload, std::string& error)
{
    std::vector<std::string> patterns;
    for (size_t at = 0;;) {
        size_t end = payload.find('\0', at);
        patterns.emplace_back(payload.substr(at, end == std::string_view::npos ? end : end - at));
        if (patterns.back().empty() || patterns.size() > expect_patterns_max) {
            error = "expect: a wrong request";
            return false;
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    for (size_t k = 0; k < patterns.size(); ++k) {
        pattern_program one;
        std::string why;
        if (!pattern_compile({patterns[k]}, e.group, one, why)) {
            error = "expect: bad pattern" +
                    (patterns.size() > 1 ? " " + std::to_string(k + 1) : std::string()) + ": " +
                    why;
            return false;
        }
    }
    std::string why;
    if (!pattern_compile(patterns, e.group, e.program, why)) {
        error = "expect: bad patterns: " + why;
        return false;
    }
    e.several = patterns.size() > 1;
    return true;
}

}  // namespace

void expect_history_start(uint16_t port)
{
    if (history != nullptr)
        return;
    ring.reset(new (std::nothrow) uint8_t[ring_size]);
    history.reset(new (std::nothrow) uint8_t[history_capacity]);
    if (ring == nullptr || history == nullptr) {
        ring.reset();
        history.reset();
        return;
    }
    history_port = port;
    line_tap_listen(line_seen);
    comdrv_on_port_event(port_event);
}

unsigned long long expect_history_total()
{
    return total;
}

void expect_history_copy(size_t most, std::string& out)
{
    if (ring == nullptr)
        return;
    size_t n = static_cast<size_t>(
        std::min<unsigned long long>(std::min<unsigned long long>(total, ring_size), most));
    size_t start = (ring_at + ring_size - n) % ring_size;
    size_t first = std::min(n, ring_size - start);
    out.append(reinterpret_cast<const char*>(ring.get() + start), first);
    out.append(reinterpret_cast<const char*>(ring.get()), n - first);
}

bool expect_begin(int id, std::string_view args, std::string_view payload, std::string& error)
{
    long long values[5];
    if (!parse_args(args, values)) {
        error = "expect: a wrong request";
        return false;
    }
    if (expects == nullptr)
        expects.reset(new (std::nothrow) expect[max_expects]);
    if (history == nullptr || expects == nullptr) {
        error = "expect: no memory for the received bytes";
        return false;
    }
    expect& e = expects[id];
    e = expect{};
    e.group = static_cast<int>(values[3]);
    if (!compile(e, payload, error)) {
        e = expect{};
        return false;
    }
    if (expecting == 0)
        run_from_ring();
    e.on = true;
    ++expecting;
    e.timeout_ms = values[1];
    e.quiet_ms = values[2];
    e.through_loss = values[4] != 0;
    long long now = now_ms();
    e.deadline = e.timeout_ms > 0 ? now + e.timeout_ms : -1;
    control_client_events(id, EPOLLIN | EPOLLRDHUP);
    // A port waited for since the start (its entry's wait: a board still
    // being powered) has not been lost: the expect waits for what it says.
    control_target target;
    bool awaited =
        comdrv_control_target(control_port(), target) && std::strcmp(target.gone, "awaited") == 0;
    if (!comdrv_port_open(control_port()) && !e.through_loss && !awaited) {
        std::string what = port_lost ? loss_event : "port not there";
        finish(id, 3, prefix() + "expect: " + what + "; --through-loss waits for it\n");
        return true;
    }
    unsigned long long window_start = total - std::min<unsigned long long>(total, expect_window);
    unsigned long long start = values[0] != 0 ? window_start : resume_set ? resume_at : total;
    start = std::max(start, window_start);
    int before = start == 0 ? -1 : history[start - 1 - history_first()];
    pattern_search_begin(e.search, e.program, start, before, expect_window);
    long long budget = turn_budget;
    feed(id, now, budget);
    return true;
}

void expect_event(int id, uint32_t events)
{
    if (expects == nullptr || !expects[id].on)
        return;
    if (!control_client_gone(id, events))
        return;
    // Gone: nothing of it is kept.
    expects[id] = expect{};
    --expecting;
    control_client_end(id);
}

long long expect_next_time()
{
    if (expecting == 0)
        return -1;
    long long now = now_ms();
    long long soonest = -1;
    auto sooner = [&](long long at) {
        if (at >= 0 && (soonest < 0 || at < soonest))
            soonest = at;
    };
    for (const expect& e : all_expects()) {
        if (!e.on)
            continue;
        if (e.search.at < total || e.lost)
            return now;
        if (e.quiet_tried != e.search.at)
            sooner(last_arrival + e.quiet_ms);
        sooner(e.deadline);
    }
    return soonest;
}

void expect_time(long long now)
{
    if (expecting == 0)
        return;
    work(now);
    for (int id = 0; id < max_expects; ++id) {
        expect& e = expects[id];
        if (!e.on || e.deadline < 0 || now < e.deadline)
            continue;
        long long s = e.timeout_ms / 1000;
        std::string span = e.timeout_ms % 1000 == 0 ? std::to_string(s) + " s"
                                                    : std::to_string(e.timeout_ms) + " ms";
        finish(id, 1, prefix() + "expect: no match within " + span + "\n");
    }
}

void expect_after_send()
{
    resume_at = total;
    resume_set = true;
}

void expect_session_end()
{
    if (expects == nullptr)
        return;
    for (int id = 0; id < max_expects; ++id)
        if (expects[id].on)
            finish(id, 2, prefix() + "expect: the session ended before a match\n");
}
