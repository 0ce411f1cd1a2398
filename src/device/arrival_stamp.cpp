#include "device/arrival_stamp.h"

#include <cstdio>
#include <ctime>

#include "device/com_port.h"
#include "device/console.h"
#include "pc/chars.h"
#include "services/serial.h"

namespace {

// The next received byte shown begins a line.
bool line_start = true;

// "[HH:MM:SS.mmm] " for wall-clock ms; its length.
size_t stamp_text(long long ms, char* out, size_t room)
{
    time_t second = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&second, &local);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &local);
    int n = snprintf(out, room, "[%s.%03d] ", clock, static_cast<int>(ms % 1000));
    return n > 0 ? static_cast<size_t>(n) : 0;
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
        // The bytes have just been taken: the arrival of the first of them.
        long long ms = com_arrival(n);
        char text[32];
        size_t length = stamp_text(ms, text, sizeof text);
        screen_write(reinterpret_cast<const uint8_t*>(text), length);
        line_start = false;
    }
    uint8_t last = bytes[n - 1];
    if (last == CR || last == LF)
        line_start = true;
    else if (!in_sequence)
        line_start = false;
}

void stamp_shown_locally(const uint8_t* bytes, size_t n)
{
    if (n > 0 && (bytes[n - 1] == CR || bytes[n - 1] == LF))
        line_start = true;
}
