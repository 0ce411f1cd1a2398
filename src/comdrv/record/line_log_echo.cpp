// Sent bytes and their echo in the line's record (line_log_echo.h).
#include "comdrv/record/line_log_echo.h"

#include <cstddef>

namespace {

void say_count(log_echo_state& e, log_form_state& s, std::string& out)
{
    if (e.not_echoed == 0)
        return;
    log_form_note(s, out, line_direction::sent,
                  "(" + std::to_string(e.not_echoed) + " bytes not echoed, not logged)",
                  e.not_echoed_ms);
    e.not_echoed = 0;
}

// The first n waiting bytes are counted.
void count(log_echo_state& e, size_t n)
{
    if (n == 0)
        return;
    if (e.not_echoed == 0)
        e.not_echoed_ms = e.times[0];
    e.not_echoed += n;
    e.held.erase(0, n);
    e.times.erase(e.times.begin(), e.times.begin() + static_cast<std::ptrdiff_t>(n));
}

// The first n waiting bytes were echoed: logged as sent, in blocks of the
// same time.
void confirm(log_echo_state& e, log_form_state& s, std::string& out, size_t n)
{
    say_count(e, s, out);
    for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && e.times[b] == e.times[a])
            ++b;
        log_form_bytes(s, out, line_direction::sent,
                       reinterpret_cast<const uint8_t*>(e.held.data()) + a, b - a, e.times[a]);
        a = b;
    }
    e.held.erase(0, n);
    e.times.erase(e.times.begin(), e.times.begin() + static_cast<std::ptrdiff_t>(n));
}

// A received block against the waiting bytes: as much of its start as
// repeats them confirms them; a byte that repeats only the last one sent
// confirms that one (the bytes before it were not echoed); any other
// byte means that nothing waiting was echoed. What is taken for an echo is
// returned; it is logged as received as well.
size_t match(log_echo_state& e, log_form_state& s, std::string& out, const uint8_t* bytes, size_t n)
{
    size_t same = 0;
    while (same < n && same < e.held.size() && bytes[same] == static_cast<uint8_t>(e.held[same]))
        ++same;
    if (same > 0) {
        confirm(e, s, out, same);
        return same;
    }
    if (static_cast<uint8_t>(e.held.back()) == bytes[0]) {
        count(e, e.held.size() - 1);
        confirm(e, s, out, 1);
        return 1;
    }
    count(e, e.held.size());
    return 0;
}

}  // namespace

void log_echo_set(log_echo_state& e, log_form_state& s, std::string& out, bool on,
                  long long wait_ms)
{
    e.wait_ms = wait_ms;
    if (e.on && !on) {
        count(e, e.held.size());
        say_count(e, s, out);
    }
    e.on = on;
}

void log_echo_bytes(log_echo_state& e, log_form_state& s, std::string& out,
                    line_direction direction, const uint8_t* bytes, size_t n, long long ms)
{
    if (!e.on) {
        log_form_bytes(s, out, direction, bytes, n, ms);
        return;
    }
    if (direction == line_direction::sent) {
        e.held.append(reinterpret_cast<const char*>(bytes), n);
        e.times.insert(e.times.end(), n, ms);
        e.last_sent_ms = ms;
        if (e.held.size() > log_echo_held_max)
            count(e, e.held.size() - log_echo_held_max);
        return;
    }
    // Each received run settles what waits before it is logged.
    while (n > 0 && !e.held.empty()) {
        size_t echoed = match(e, s, out, bytes, n);
        say_count(e, s, out);
        if (echoed == 0)
            break;
        log_form_bytes(s, out, direction, bytes, echoed, ms);
        bytes += echoed;
        n -= echoed;
    }
    say_count(e, s, out);
    if (n > 0)
        log_form_bytes(s, out, direction, bytes, n, ms);
}

void log_echo_settle(log_echo_state& e, log_form_state& s, std::string& out, long long now,
                     bool all)
{
    size_t late = 0;
    while (late < e.times.size() && (all || now - e.times[late] >= e.wait_ms))
        ++late;
    count(e, late);
    // A count is said once nothing more has been sent for a pause.
    if (all || (e.held.empty() && now >= e.last_sent_ms + e.wait_ms + log_pause_ms))
        say_count(e, s, out);
}

long long log_echo_due(const log_echo_state& e)
{
    if (!e.times.empty())
        return e.times[0] + e.wait_ms;
    return e.not_echoed > 0 ? e.last_sent_ms + e.wait_ms + log_pause_ms : -1;
}
