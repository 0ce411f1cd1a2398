// The text, hex and raw forms of the line's record (line_log_format.h).
#include "comdrv/line_log_format.h"

#include <ctime>

namespace {

const char hex_digits[] = "0123456789abcdef";

// Where an escape sequence being left out stands.
enum : uint8_t {
    esc_none,
    esc_start,         // after ESC
    esc_intermediate,  // ESC and 0x20-0x2f bytes: a final byte ends it
    esc_csi,           // ESC [: parameters, intermediates, a final byte
    esc_string,        // OSC, DCS, SOS, PM, APC: up to BEL or ESC backslash
    esc_string_esc,    // an ESC inside one
};

int index_of(line_direction d)
{
    return d == line_direction::received ? 0 : 1;
}

char mark_of(line_direction d)
{
    return d == line_direction::received ? '<' : '>';
}

void put_hex(std::string& out, uint8_t c)
{
    char text[4] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 0x0f]};
    out.append(text, 4);
}

bool plain_text(uint8_t c)
{
    return static_cast<uint8_t>(c - 0x20) < 0x5f && c != '\\';
}

void open_line(log_form_state& s, std::string& out, char mark, long long ms)
{
    out += log_stamp(ms);
    out += ' ';
    out += mark;
    out += ' ';
    s.line_open = true;
}

// The bytes of a UTF-8 character that did not come whole, each as \xNN.
void flush_pending(log_form_state& s, std::string& out, int d)
{
    for (int i = 0; i < s.pending_n[d]; ++i)
        put_hex(out, s.pending[d][i]);
    s.pending_n[d] = 0;
}

size_t utf8_length(uint8_t lead)
{
    if (lead >= 0xc2 && lead <= 0xdf)
        return 2;
    if (lead >= 0xe0 && lead <= 0xef)
        return 3;
    if (lead >= 0xf0 && lead <= 0xf4)
        return 4;
    return 0;
}

// Whether `c` may follow the `at` bytes gathered of a character: the
// second byte's range excludes overlong forms, surrogates and code points
// past U+10FFFF.
bool utf8_follows(const uint8_t* gathered, size_t at, uint8_t c)
{
    uint8_t lo = 0x80, hi = 0xbf;
    if (at == 1) {
        uint8_t lead = gathered[0];
        if (lead == 0xe0)
            lo = 0xa0;
        if (lead == 0xed)
            hi = 0x9f;
        if (lead == 0xf0)
            lo = 0x90;
        if (lead == 0xf4)
            hi = 0x8f;
    }
    return c >= lo && c <= hi;
}

void text_char(log_form_state& s, std::string& out, int d, uint8_t c)
{
    if (s.pending_n[d] > 0) {
        if (utf8_follows(s.pending[d], s.pending_n[d], c)) {
            s.pending[d][s.pending_n[d]++] = c;
            if (s.pending_n[d] == utf8_length(s.pending[d][0])) {
                out.append(reinterpret_cast<const char*>(s.pending[d]), s.pending_n[d]);
                s.pending_n[d] = 0;
            }
            return;
        }
        flush_pending(s, out, d);
    }
    if (c < 0x80) {
        if (plain_text(c) || c == '\t')
            out += static_cast<char>(c);
        else if (c == '\\')
            out += "\\\\";
        else
            put_hex(out, c);
    } else if (utf8_length(c) > 0) {
        s.pending[d][0] = c;
        s.pending_n[d] = 1;
    } else {
        put_hex(out, c);
    }
}

// One byte that is not part of a plain run, in the text form. Returns
// false when the byte ended an escape sequence's string or broke off a
// sequence and is to be looked at again as a byte of its own.
bool escape_byte(uint8_t& e, uint8_t c)
{
    switch (e) {
    case esc_start:
        if (c == '[')
            e = esc_csi;
        else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_')
            e = esc_string;
        else if (c >= 0x20 && c <= 0x2f)
            e = esc_intermediate;
        else if (c >= 0x30 && c <= 0x7e)
            e = esc_none;
        else
            return e = esc_none, false;
        return true;
    case esc_intermediate:
        if (c >= 0x30 && c <= 0x7e)
            e = esc_none;
        else if (c < 0x20 || c > 0x2f)
            return e = esc_none, false;
        return true;
    case esc_csi:
        if (c >= 0x40 && c <= 0x7e)
            e = esc_none;
        else if (c < 0x20 || c > 0x3f)
            return e = esc_none, false;
        return true;
    case esc_string:
        // A line end ends a string that never got its terminator, so that
        // a stray ESC ] cannot hide the rest of the session.
        if (c == 0x07)
            e = esc_none;
        else if (c == 0x1b)
            e = esc_string_esc;
        else if (c == '\r' || c == '\n')
            return e = esc_none, false;
        return true;
    case esc_string_esc:
        if (c == '\\') {
            e = esc_none;
            return true;
        }
        e = esc_start;
        return escape_byte(e, c);
    }
    return false;
}

void text_byte(log_form_state& s, std::string& out, line_direction dir, uint8_t c, long long ms)
{
    int d = index_of(dir);
    uint8_t& e = s.escape[d];
    if (e != esc_none) {
        uint8_t before = e;
        if (escape_byte(e, c))
            return;
        // A lone ESC followed by what starts no sequence is a byte of its own.
        if (before == esc_start) {
            if (!s.line_open)
                open_line(s, out, mark_of(dir), ms);
            put_hex(out, 0x1b);
        }
    }
    if (c == '\n' && s.after_cr) {
        s.after_cr = false;
        return;
    }
    s.after_cr = false;
    if (c == 0x1b) {
        flush_pending(s, out, d);
        e = esc_start;
        return;
    }
    if (!s.line_open)
        open_line(s, out, mark_of(dir), ms);
    if (c == '\r' || c == '\n') {
        flush_pending(s, out, d);
        out += '\n';
        s.line_open = false;
        s.after_cr = c == '\r';
        return;
    }
    text_char(s, out, d, c);
}

void hex_line(log_form_state& s, std::string& out)
{
    if (s.hex_n == 0)
        return;
    out += log_stamp(s.hex_ms);
    out += ' ';
    out += mark_of(s.direction);
    for (size_t i = 0; i < 16; ++i) {
        out += ' ';
        if (i < s.hex_n) {
            out += hex_digits[s.hex[i] >> 4];
            out += hex_digits[s.hex[i] & 0x0f];
        } else {
            out += "  ";
        }
    }
    out += "  |";
    for (size_t i = 0; i < s.hex_n; ++i)
        out += s.hex[i] >= 0x20 && s.hex[i] < 0x7f ? static_cast<char>(s.hex[i]) : '.';
    out += "|\n";
    s.hex_n = 0;
}

}  // namespace

std::string log_stamp(long long ms)
{
    // Local time is worked out once a second.
    static time_t cached_second = -1;
    static char cached[24];
    time_t second = static_cast<time_t>(ms / 1000);
    if (second != cached_second) {
        struct tm local {};
        localtime_r(&second, &local);
        strftime(cached, sizeof cached, "%Y-%m-%d %H:%M:%S", &local);
        cached_second = second;
    }
    int milli = static_cast<int>(ms % 1000);
    std::string text(cached);
    text += '.';
    text += static_cast<char>('0' + milli / 100);
    text += static_cast<char>('0' + milli / 10 % 10);
    text += static_cast<char>('0' + milli % 10);
    return text;
}

void log_form_end_line(log_form_state& s, std::string& out)
{
    if (s.form == log_format::hex) {
        hex_line(s, out);
        return;
    }
    if (s.form != log_format::text || !s.line_open)
        return;
    flush_pending(s, out, index_of(s.direction));
    out += '\n';
    s.line_open = false;
}

void log_form_bytes(log_form_state& s, std::string& out, line_direction direction,
                    const uint8_t* bytes, size_t n, long long ms)
{
    if (s.form == log_format::raw) {
        out.append(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    if (ms < s.last_ms)
        ms = s.last_ms;
    bool turned = direction != s.direction;
    if (turned || ms - s.last_ms > log_pause_ms)
        log_form_end_line(s, out);
    if (turned)
        s.after_cr = false;
    s.direction = direction;
    s.last_ms = ms;

    if (s.form == log_format::hex) {
        for (size_t i = 0; i < n; ++i) {
            if (s.hex_n == 0)
                s.hex_ms = ms;
            s.hex[s.hex_n++] = bytes[i];
            if (s.hex_n == 16)
                hex_line(s, out);
        }
        return;
    }

    int d = index_of(direction);
    for (size_t i = 0; i < n;) {
        // A run of plain text goes in at once.
        if (s.line_open && s.escape[d] == esc_none && s.pending_n[d] == 0) {
            size_t j = i;
            while (j < n && plain_text(bytes[j]))
                ++j;
            if (j > i) {
                out.append(reinterpret_cast<const char*>(bytes + i), j - i);
                s.after_cr = false;
                i = j;
                continue;
            }
        }
        text_byte(s, out, direction, bytes[i], ms);
        ++i;
    }
}

void log_form_event(log_form_state& s, std::string& out, const std::string& text, long long ms)
{
    if (s.form == log_format::raw)
        return;
    log_form_end_line(s, out);
    if (ms < s.last_ms)
        ms = s.last_ms;
    s.last_ms = ms;
    out += log_stamp(ms);
    out += " # ";
    out += text;
    out += '\n';
}

long long log_form_pause_due(const log_form_state& s)
{
    if (s.form != log_format::hex || s.hex_n == 0)
        return -1;
    return s.last_ms + log_pause_ms + 1;
}
