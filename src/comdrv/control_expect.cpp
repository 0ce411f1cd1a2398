// `expect`: the last expect_window bytes received on the session's port
// are kept in a ring, one copy of each block, for the backlog. While
// expects wait they are also kept in one run (a buffer twice that size,
// its tail moved to the front when it fills, made from the ring when the
// first expect begins), so that the bytes an expect may match always lie
// together: from its start (the request, or with the backlog as far back
// as is kept) or expect_window back from the newest, whichever is later.
//
// Each received block is looked at for every expect waiting, in the C
// locale, so that the pattern is over bytes whatever the session's
// locale. A large window is looked at no more than every look_gap_ms: a
// line that brings a byte at a time must not cost a scan of 64 KiB per
// byte; the wait comes back for a look held over.
#include "comdrv/control_expect.h"

#include <locale.h>
#include <regex.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "comdrv/control_clients.h"
#include "comdrv/line_tap.h"
#include "comdrv/port_table.h"
#include "os/clock.h"

namespace {

constexpr size_t history_capacity = 2 * expect_window;
constexpr size_t small_window = 4096;  // looked at on every block
constexpr long long look_gap_ms = 10;
constexpr long long timeout_max_ms = 7LL * 24 * 3600 * 1000;
constexpr int max_expects = 128;  // as many as the socket has clients

std::unique_ptr<uint8_t[]> ring;  // expect_window bytes, the newest before ring_at
size_t ring_at;
std::unique_ptr<uint8_t[]> history;  // the run, while expects wait
size_t history_len;
unsigned long long total;  // bytes received since the history began
uint16_t history_port;
// Where the next expect begins: the end of the last match or send, once
// there was one.
unsigned long long resume_at;
bool resume_set;

struct expect {
    bool on = false;
    regex_t pattern{};
    unsigned long long start = 0;  // the first byte that counts, in `total`'s count
    long long deadline = -1;       // -1: none
    long long timeout_ms = 0;
    long long last_look = 0;
    bool held = false;  // a look is due, held back by look_gap_ms
};

expect expects[max_expects];
int expecting;

locale_t c_locale()
{
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

std::string prefix()
{
    return comdrv_port_prefix(control_port()) + ": ";
}

void finish(int id, int status, const std::string& text)
{
    regfree(&expects[id].pattern);
    expects[id] = expect{};
    --expecting;
    control_client_answer(id, status, text);
}

// Looks for a match in what counts for expect `id`; true when it ended.
bool look(int id, long long now)
{
    expect& e = expects[id];
    e.last_look = now;
    e.held = false;
    unsigned long long first = total - history_len;  // the stream position of history[0]
    unsigned long long from = std::max(e.start, total > expect_window ? total - expect_window : 0);
    from = std::max(from, first);
    size_t at = static_cast<size_t>(from - first);
    if (at >= history_len)
        return false;
    regmatch_t m[1];
    m[0].rm_so = static_cast<regoff_t>(at);
    m[0].rm_eo = static_cast<regoff_t>(history_len);
    int flags = REG_STARTEND;
    // `^` matches where a line begins: not in the middle of one.
    if (from > 0 && history[at - 1] != '\n' && at > 0)
        flags |= REG_NOTBOL;
    locale_t before = uselocale(c_locale());
    int r = regexec(&e.pattern, reinterpret_cast<const char*>(history.get()), 1, m, flags);
    uselocale(before);
    if (r != 0)
        return false;
    resume_at = first + static_cast<unsigned long long>(m[0].rm_eo);
    resume_set = true;
    finish(id, 0,
           std::string(reinterpret_cast<const char*>(history.get()) + m[0].rm_so,
                       static_cast<size_t>(m[0].rm_eo - m[0].rm_so)));
    return true;
}

void look_now_or_soon(int id, long long now)
{
    expect& e = expects[id];
    unsigned long long counted =
        total - std::max(e.start, total - std::min<unsigned long long>(total, expect_window));
    if (counted <= small_window || now - e.last_look >= look_gap_ms)
        look(id, now);
    else
        e.held = true;
}

void keep(const uint8_t* bytes, size_t n)
{
    if (n >= expect_window) {
        std::memcpy(history.get(), bytes + n - expect_window, expect_window);
        history_len = expect_window;
    } else {
        if (history_len + n > history_capacity) {
            size_t kept = std::min(history_len, expect_window);
            std::memmove(history.get(), history.get() + history_len - kept, kept);
            history_len = kept;
        }
        std::memcpy(history.get() + history_len, bytes, n);
        history_len += n;
    }
    total += n;
}

void keep_in_ring(const uint8_t* bytes, size_t n)
{
    if (n > expect_window) {
        bytes += n - expect_window;
        n = expect_window;
    }
    size_t first = std::min(n, expect_window - ring_at);
    std::memcpy(ring.get() + ring_at, bytes, first);
    std::memcpy(ring.get(), bytes + first, n - first);
    ring_at = (ring_at + n) % expect_window;
}

// The run made afresh from the ring, for the first expect.
void run_from_ring()
{
    history_len = static_cast<size_t>(std::min<unsigned long long>(total, expect_window));
    size_t start = (ring_at + expect_window - history_len) % expect_window;
    size_t first = std::min(history_len, expect_window - start);
    std::memcpy(history.get(), ring.get() + start, first);
    std::memcpy(history.get() + first, ring.get(), history_len - first);
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n)
{
    if (port != history_port || direction != line_direction::received)
        return;
    keep_in_ring(bytes, n);
    if (expecting == 0) {
        total += n;
        return;
    }
    keep(bytes, n);
    long long now = now_ms();
    for (int id = 0; id < max_expects; ++id)
        if (expects[id].on)
            look_now_or_soon(id, now);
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

}  // namespace

void expect_history_start(uint16_t port)
{
    if (history != nullptr)
        return;
    ring.reset(new (std::nothrow) uint8_t[expect_window]);
    history.reset(new (std::nothrow) uint8_t[history_capacity]);
    if (ring == nullptr || history == nullptr) {
        ring.reset();
        history.reset();
        return;
    }
    history_port = port;
    line_tap_listen(line_seen);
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
        std::min<unsigned long long>(std::min<unsigned long long>(total, expect_window), most));
    size_t start = (ring_at + expect_window - n) % expect_window;
    size_t first = std::min(n, expect_window - start);
    out.append(reinterpret_cast<const char*>(ring.get() + start), first);
    out.append(reinterpret_cast<const char*>(ring.get()), n - first);
}

bool expect_begin(int id, std::string_view args, std::string_view pattern, std::string& error)
{
    size_t space = args.find(' ');
    long long backlog = 0, timeout = 0;
    if (space == std::string_view::npos || !parse_number(args.substr(0, space), 1, backlog) ||
        !parse_number(args.substr(space + 1), timeout_max_ms, timeout)) {
        error = "expect: a wrong request";
        return false;
    }
    if (history == nullptr) {
        error = "expect: no memory for the received bytes";
        return false;
    }
    if (expecting == 0)
        run_from_ring();
    expect& e = expects[id];
    std::string text(pattern);
    if (text.find('\0') != std::string::npos) {
        error = "expect: bad pattern: it holds a NUL byte";
        return false;
    }
    locale_t before = uselocale(c_locale());
    int r = regcomp(&e.pattern, text.c_str(), REG_EXTENDED | REG_NEWLINE);
    uselocale(before);
    if (r != 0) {
        char why[256];
        regerror(r, &e.pattern, why, sizeof why);
        error = std::string("expect: bad pattern: ") + why;
        return false;
    }
    e.on = true;
    ++expecting;
    if (backlog)
        e.start = total - std::min<unsigned long long>(total, expect_window);
    else
        e.start = resume_set ? resume_at : total;
    e.timeout_ms = timeout;
    long long now = now_ms();
    e.deadline = timeout > 0 ? now + timeout : -1;
    control_client_events(id, EPOLLIN | EPOLLRDHUP);
    if (e.start < total)
        look(id, now);
    return true;
}

void expect_event(int id, uint32_t events)
{
    if (!expects[id].on)
        return;
    if (!control_client_gone(id, events))
        return;
    // Gone: nothing of it is kept.
    regfree(&expects[id].pattern);
    expects[id] = expect{};
    --expecting;
    control_client_end(id);
}

long long expect_next_time()
{
    if (expecting == 0)
        return -1;
    long long soonest = -1;
    for (const expect& e : expects) {
        if (!e.on)
            continue;
        long long at = e.held ? e.last_look + look_gap_ms : e.deadline;
        if (e.deadline >= 0 && at > e.deadline)
            at = e.deadline;
        if (at >= 0 && (soonest < 0 || at < soonest))
            soonest = at;
    }
    return soonest;
}

void expect_time(long long now)
{
    if (expecting == 0)
        return;
    for (int id = 0; id < max_expects; ++id) {
        expect& e = expects[id];
        if (!e.on)
            continue;
        if (e.held && now >= e.last_look + look_gap_ms && look(id, now))
            continue;
        if (e.deadline >= 0 && now >= e.deadline) {
            // The last bytes get their look before the time is up.
            if (e.held && look(id, now))
                continue;
            long long s = e.timeout_ms / 1000;
            std::string span = e.timeout_ms % 1000 == 0 ? std::to_string(s) + " s"
                                                        : std::to_string(e.timeout_ms) + " ms";
            finish(id, 1, prefix() + "expect: no match within " + span + "\n");
        }
    }
}

void expect_after_send()
{
    resume_at = total;
    resume_set = true;
}

void expect_session_end()
{
    for (int id = 0; id < max_expects; ++id)
        if (expects[id].on)
            finish(id, 2, prefix() + "expect: the session ended before a match\n");
}
