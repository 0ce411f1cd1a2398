/*
 * Turns the wall-clock milliseconds of a line into its stamp, and setting words into stamp forms
 * and back. stamp_text first looks for a stamp it can reuse in the caller's stamp_clock, otherwise
 * has format build one there, then copies it out and notes the line for the next delta. A second
 * cache under it keeps the local date and time of the last second, so localtime_r and strftime run
 * again only when the second, the form or with_date changes.
 */
#include "os/stamp_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

struct form_name {
    const char* word;
    stamp_form form;
};

// Two words name the time form; stamp_form_name passes over "on" so that a setting is written back
// as "time". The words must stay in lower case, since same_lower folds only the text it is given.
const form_name form_names[] = {
    {"on", stamp_form::time},     {"time", stamp_form::time}, {"delta", stamp_form::delta},
    {"start", stamp_form::start}, {"iso", stamp_form::iso},   {"epoch", stamp_form::epoch},
};

// Folds ASCII letters by hand, so the locale has no say: "ISO" matches "iso". The lengths are
// compared first because a string_view need not end in a zero.
bool same_lower(std::string_view text, const char* word)
{
    size_t n = std::strlen(word);
    if (text.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i])
            return false;
    }
    return true;
}

// ms split into whole seconds and the milliseconds after them, also
// before 1970.
void split(long long ms, long long& seconds, int& milli)
{
    seconds = ms / 1000;
    milli = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1500
    // gives -1 and -500, turned here into -2 and 500, which keeps milli within 0..999.
    if (milli < 0) {
        milli += 1000;
        seconds -= 1;
    }
}

// The local time of `seconds` in the form's words before the
// milliseconds, worked out once a second.
void second_text(stamp_clock& c, long long seconds)
{
    if (seconds == c.second)
        return;
    time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&t, &local);
    const char* format = c.form == stamp_form::iso ? "%Y-%m-%dT%H:%M:%S"
                         : c.with_date             ? "%Y-%m-%d %H:%M:%S"
                                                   : "%H:%M:%S";
    // second_n counts the date and time only. For iso the zone is stored right behind them with
    // its own terminating zero, and format puts the milliseconds between the two parts.
    c.second_n = strftime(c.second_text, sizeof c.second_text, format, &local);
    if (c.form == stamp_form::iso) {
        // The zone after the milliseconds, as +hh:mm.
        char zone[8];
        // %z gives five characters such as +0100. Moving the minutes and their zero one place
        // right makes room for the colon: +01:00. Without a zone the text ends after the seconds.
        if (strftime(zone, sizeof zone, "%z", &local) == 5) {
            std::memmove(zone + 4, zone + 3, 3);
            zone[3] = ':';
            std::memcpy(c.second_text + c.second_n, zone, 7);
            c.second_text[c.second_n + 7] = 0;
        } else {
            c.second_text[c.second_n] = 0;
        }
    }
    c.second = seconds;
}

// A span of time: "+S.mmm" (delta) or "HH:MM:SS.mmm" (start).
size_t span_text(long long span, bool hours, char* out)
{
    // The wall clock can be set back between two lines; such a span shows as zero.
    if (span < 0)
        span = 0;
    long long seconds = span / 1000;
    int milli = static_cast<int>(span % 1000);
    // Hours are not wrapped into days: 62137 ms gives 00:01:02.137, and 25 hours give
    // 25:00:00.000.
    int n = hours ? std::snprintf(out, stamp_text_max, "%02lld:%02d:%02d.%03d", seconds / 3600,
                                  static_cast<int>(seconds / 60 % 60),
                                  static_cast<int>(seconds % 60), milli)
                  : std::snprintf(out, stamp_text_max, "+%lld.%03d", seconds, milli);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t format(stamp_clock& c, long long ms, char* out)
{
    long long seconds = 0;
    int milli = 0;
    switch (c.form) {
    // A negative last_ms means no line came before, so the first delta is +0.000.
    case stamp_form::delta: return span_text(c.last_ms < 0 ? 0 : ms - c.last_ms, false, out);
    case stamp_form::start: return span_text(ms - c.start_ms, true, out);
    case stamp_form::epoch: {
        split(ms, seconds, milli);
        int n = std::snprintf(out, stamp_text_max, "%lld.%03d", seconds, milli);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    case stamp_form::time:
    case stamp_form::iso: break;
    }
    split(ms, seconds, milli);
    second_text(c, seconds);
    // The date and time, the milliseconds, and for iso the zone after them.
    size_t clock_n = c.second_n;
    std::memcpy(out, c.second_text, clock_n);
    size_t n = clock_n;
    out[n++] = '.';
    out[n++] = static_cast<char>('0' + milli / 100);
    out[n++] = static_cast<char>('0' + milli / 10 % 10);
    out[n++] = static_cast<char>('0' + milli % 10);
    if (c.form == stamp_form::iso) {
        size_t zone = std::strlen(c.second_text + clock_n);
        std::memcpy(out + n, c.second_text + clock_n, zone);
        n += zone;
    }
    return n;
}

}  // namespace

const char* const stamp_form_words = "on, time, delta, start, iso or epoch";

bool stamp_form_named(std::string_view word, stamp_form& form)
{
    for (const form_name& f : form_names)
        if (same_lower(word, f.word)) {
            form = f.form;
            return true;
        }
    return false;
}

const char* stamp_form_name(stamp_form form)
{
    for (const form_name& f : form_names)
        if (f.form == form && std::strcmp(f.word, "on") != 0)
            return f.word;
    return "time";
}

size_t stamp_text(stamp_clock& c, long long ms, char* out)
{
    // The same millisecond as the last line: the same text (delta's and
    // start's depend on more than the time).
    bool cacheable = c.form != stamp_form::delta && c.form != stamp_form::start;
    // The form and with_date packed into one number, never negative, so the initial -1 matches
    // none. A change drops both caches, because second_text is laid out for one form only.
    int key = static_cast<int>(c.form) << 1 | (c.with_date ? 1 : 0);
    if (key != c.cached_key) {
        c.cached_key = key;
        c.cached_ms = -1;
        c.second = -1;
    }
    if (!cacheable || ms != c.cached_ms) {
        c.cached_n = format(c, ms, c.cached);
        c.cached_ms = cacheable ? ms : -1;
    }
    std::memcpy(out, c.cached, c.cached_n);
    // Must follow format, which still needs the previous line's time: lines at 1000 and 1250 ms
    // give +0.250.
    stamp_note_line(c, ms);
    return c.cached_n;
}

void stamp_note_line(stamp_clock& c, long long ms)
{
    c.last_ms = ms;
}
