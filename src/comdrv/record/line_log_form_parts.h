// What the text and hex forms of the line's record share
// (line_log_format.cpp, line_log_hex.cpp): the buffer they write through,
// the digits and the marks of directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "comdrv/record/line_log_format.h"

inline constexpr char log_hex_digits[] = "0123456789abcdef";

// What the forms write is gathered in a fixed buffer and added to the
// log's buffer a piece at a time, not a character at a time.
struct log_form_out {
    std::string& log;
    size_t n = 0;
    char text[4096];

    explicit log_form_out(std::string& to) : log(to) {}
    log_form_out(const log_form_out&) = delete;
    log_form_out& operator=(const log_form_out&) = delete;
    ~log_form_out() { flush(); }

    void flush()
    {
        log.append(text, n);
        n = 0;
    }
    // Room for k more bytes (k at most the buffer's size).
    char* room(size_t k)
    {
        if (n + k > sizeof text)
            flush();
        return text + n;
    }
    void put(char c)
    {
        if (n == sizeof text)
            flush();
        text[n++] = c;
    }
    void put(const void* bytes, size_t k)
    {
        if (k > sizeof text / 2) {
            flush();
            log.append(static_cast<const char*>(bytes), k);
            return;
        }
        std::memcpy(room(k), bytes, k);
        n += k;
    }
};

inline char log_mark_of(line_direction d)
{
    return d == line_direction::received ? '<' : '>';
}

// hex: n bytes of `direction` that came at ms, in lines of 16.
void log_hex_bytes(log_form_state& s, log_form_out& out, line_direction direction,
                   const uint8_t* bytes, size_t n, long long ms);

// hex: writes the line being gathered, if any.
void log_hex_end(log_form_state& s, log_form_out& out);
