#include "device/arrival_stamp.h"

#include <cstring>
#include <ctime>

#include "device/com_port.h"
#include "device/console.h"
#include "pc/chars.h"
#include "services/serial.h"

namespace {

// The next received byte shown begins a line.
bool line_start = true;

// "[HH:MM:SS.mmm] " for wall-clock ms into `out` (stamp_width bytes): the
// local time worked out once a second, the whole text once a millisecond
// (the lines of one block share one).
void stamp_text(long long ms, char* out)
{
    static bool made = false;
    static long long cached_ms;
    static time_t cached_second;
    static char cached[stamp_width + 1] = "[HH:MM:SS.mmm] ";
    if (!made || ms != cached_ms) {
        time_t second = static_cast<time_t>(ms / 1000);
        if (!made || second != cached_second) {
            struct tm local {};
            localtime_r(&second, &local);
            char clock[16];
            if (strftime(clock, sizeof clock, "%H:%M:%S", &local) == 8)
                std::memcpy(cached + 1, clock, 8);
            cached_second = second;
        }
        int milli = static_cast<int>(ms % 1000);
        cached[10] = static_cast<char>('0' + milli / 100);
        cached[11] = static_cast<char>('0' + milli / 10 % 10);
        cached[12] = static_cast<char>('0' + milli % 10);
        cached_ms = ms;
        made = true;
    }
    std::memcpy(out, cached, stamp_width);
}

void show_stamp(size_t taken)
{
    // The bytes have just been taken: the arrival of the first of them.
    char text[stamp_width];
    stamp_text(com_arrival(taken), text);
    screen_write(reinterpret_cast<const uint8_t*>(text), stamp_width);
}

// Where the next CR or LF is among the n bytes from `at` on (n when there
// is none), given where the last search found each (`cr`, `lf`).
size_t next_line_end(const uint8_t* bytes, size_t at, size_t n, size_t& cr, size_t& lf)
{
    auto find = [bytes, at, n](uint8_t c, size_t& found) {
        if (found != n && found >= at)
            return;
        const void* p = std::memchr(bytes + at, c, n - at);
        found = p != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(p) - bytes) : n;
    };
    find(CR, cr);
    find(LF, lf);
    return cr < lf ? cr : lf;
}

}  // namespace

int stamps_wanted()
{
    return (com_settings() & term_stamp) != 0;
}

size_t stamp_line_length(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] == CR || bytes[i] == LF)
            return i + 1;
    return n;
}

void stamp_received(const uint8_t* bytes, size_t n, int in_sequence)
{
    if (n == 0)
        return;
    if (line_start && !in_sequence && bytes[0] != CR && bytes[0] != LF) {
        show_stamp(n);
        line_start = false;
    }
    uint8_t last = bytes[n - 1];
    if (last == CR || last == LF)
        line_start = true;
    else if (!in_sequence)
        line_start = false;
}

size_t stamp_text_for_room(const uint8_t* text, size_t n, size_t room, int add_lf)
{
    size_t cr = n, lf = n;
    size_t first = next_line_end(text, 0, n, cr, lf);
    size_t taken = first < n ? first + 1 : n;
    if (taken >= room)
        return room > 0 ? room : 1;
    size_t shown = taken + (add_lf && text[taken - 1] == CR);
    while (taken < n) {
        size_t end = next_line_end(text, taken, n, cr, lf);
        size_t line = (end < n ? end + 1 : n) - taken;
        size_t need = line + (add_lf && text[taken + line - 1] == CR);
        if (text[taken] != CR && text[taken] != LF)
            need += stamp_width;
        if (shown + need > room)
            break;
        shown += need;
        taken += line;
    }
    return taken;
}

void stamp_show_text(const uint8_t* text, size_t n, const uint8_t* shown, int add_lf)
{
    size_t cr = n, lf = n;
    size_t written = 0;  // of `shown`
    size_t at = 0;       // where the line begins in `shown`
    for (size_t taken = 0; taken < n;) {
        size_t end = next_line_end(text, taken, n, cr, lf);
        size_t line = (end < n ? end + 1 : n) - taken;
        if (line_start && text[taken] != CR && text[taken] != LF) {
            screen_write(shown + written, at - written);
            written = at;
            show_stamp(n - taken);
        }
        uint8_t last = text[taken + line - 1];
        line_start = last == CR || last == LF;
        at += line + (add_lf && last == CR);
        taken += line;
    }
    screen_write(shown + written, at - written);
}

void stamp_shown_locally(const uint8_t* bytes, size_t n)
{
    if (n > 0 && (bytes[n - 1] == CR || bytes[n - 1] == LF))
        line_start = true;
}
