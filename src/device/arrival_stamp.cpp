#include "device/arrival_stamp.h"

#include "device/com_port.h"
#include "device/console.h"
#include "pc/chars.h"
#include "services/serial.h"

namespace {

// The next received byte shown begins a line.
bool line_start = true;

// The next line the local echo shows is a typed line of its own.
bool echo_line_start = true;

// "[STAMP] " for a line that begins at wall-clock ms; its length.
size_t stamp_line(long long ms, char* out)
{
    size_t n = com_stamp(ms, out + 1);
    out[0] = '[';
    out[n + 1] = ']';
    out[n + 2] = ' ';
    return n + 3;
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
        char text[com_stamp_max + 3];
        size_t length = stamp_line(ms, text);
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
    if (n == 0)
        return;
    // A typed line's beginning is one line of the session for a stamp
    // that counts from the previous line; it has no stamp of its own.
    if (echo_line_start && bytes[0] != CR && bytes[0] != LF && stamps_wanted())
        com_stamp_sent();
    echo_line_start = bytes[n - 1] == CR || bytes[n - 1] == LF;
    if (echo_line_start)
        line_start = true;
}

void stamp_session_start()
{
    line_start = true;
    echo_line_start = true;
}

void stamp_row(size_t taken)
{
    char text[com_stamp_max + 3];
    size_t length = stamp_line(com_arrival(taken), text);
    screen_write(reinterpret_cast<const uint8_t*>(text), length);
}
