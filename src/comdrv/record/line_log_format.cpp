// The text, hex and raw forms of the line's record (line_log_format.h).
#include "comdrv/record/line_log_format.h"

#include <cstring>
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

// The stamp of a line that begins at `ms`, in the record's form.
void put_stamp(log_form_state& s, std::string& out, long long ms)
{
    char text[stamp_text_max];
    out.append(text, stamp_text(s.stamp, ms, text));
}

void open_line(log_form_state& s, std::string& out, char mark, long long ms)
{
    put_stamp(s, out, ms);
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

// A whole UTF-8 character: as it is, or as \uXXXX when it is a C1 control
// or changes the direction of the text around it (a bidi override hides
// what a line says).
void put_character(std::string& out, const uint8_t* bytes, size_t n)
{
    uint32_t code = bytes[0] & (0x7f >> n);
    for (size_t i = 1; i < n; ++i)
        code = (code << 6) | (bytes[i] & 0x3f);
    bool hidden = code <= 0x9f || code == 0x061c || code == 0x200e || code == 0x200f ||
                  (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    if (!hidden) {
        out.append(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    char text[8] = {'\\',
                    'u',
                    hex_digits[code >> 12 & 0xf],
                    hex_digits[code >> 8 & 0xf],
                    hex_digits[code >> 4 & 0xf],
                    hex_digits[code & 0xf]};
    out.append(text, 6);
}

void text_char(log_form_state& s, std::string& out, int d, uint8_t c)
{
    if (s.pending_n[d] > 0) {
        if (utf8_follows(s.pending[d], s.pending_n[d], c)) {
            s.pending[d][s.pending_n[d]++] = c;
            if (s.pending_n[d] == utf8_length(s.pending[d][0])) {
                put_character(out, s.pending[d], s.pending_n[d]);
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
    // Only what is received has its escape sequences left out; typed
    // bytes are logged as they were typed.
    if (c == 0x1b && dir == line_direction::received) {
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
    put_stamp(s, out, s.hex_ms);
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
    static stamp_clock clock{.with_date = true};
    char text[stamp_text_max];
    return std::string(text, stamp_text(clock, ms, text));
}

namespace {

void end_line(log_form_state& s, std::string& out)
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

// A line of its own: the stamp, the mark, the text.
void put_line(log_form_state& s, std::string& out, char mark, const std::string& text, long long ms)
{
    end_line(s, out);
    if (ms < s.last_ms)
        ms = s.last_ms;
    s.last_ms = ms;
    put_stamp(s, out, ms);
    out += ' ';
    out += mark;
    out += ' ';
    out += text;
    out += '\n';
}

// n bytes of one direction in the text form.
void form_text(log_form_state& s, std::string& out, line_direction direction, const uint8_t* bytes,
               size_t n, long long ms)
{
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

// A byte that may begin binary data: a control byte that text does not
// hold, DEL, or any byte of the upper half (UTF-8 text is told from
// binary data by the window it begins).
bool doubtful(uint8_t c)
{
    if (c >= 0x20 && c < 0x7f)
        return false;
    return c != '\t' && c != '\r' && c != '\n' && c != 0x1b && c != 0x08 && c != 0x07;
}

// How many of the window's bytes are not text: doubtful control bytes and
// bytes that are not part of a UTF-8 character (one cut by the window's
// end counts as text).
size_t not_text(const uint8_t* w, size_t n)
{
    size_t bad = 0;
    for (size_t i = 0; i < n;) {
        uint8_t c = w[i];
        if (c < 0x80) {
            bad += doubtful(c);
            ++i;
            continue;
        }
        size_t length = utf8_length(c);
        size_t k = 1;
        while (length > 0 && k < length && i + k < n && utf8_follows(w + i, k, w[i + k]))
            ++k;
        if (length > 0 && (k == length || i + k == n)) {
            i += k;
            continue;
        }
        ++bad;
        ++i;
    }
    return bad;
}

void end_binary(log_form_state& s, std::string& out)
{
    if (s.binary_run == 0)
        return;
    std::string what = s.direction == line_direction::received ? "received" : "sent";
    put_line(s, out, '#',
             std::to_string(s.binary_run) + " bytes of binary data " + what +
                 ", not shown (logformat=hex or raw keeps them)",
             s.binary_ms);
    s.binary_run = 0;
}

// The window's first n bytes as text, as they came.
void release(log_form_state& s, std::string& out, size_t n)
{
    for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && s.window_ms[b] == s.window_ms[a])
            ++b;
        form_text(s, out, s.direction, s.window + a, b - a, s.window_ms[a]);
        a = b;
    }
}

// The window is full (`full`) or ends early: binary data up to its last
// doubtful byte when more than a quarter of it is not text (a window cut
// short only goes on a run), the rest kept for the next window (or text
// when the window ends early); else text as it came.
void decide_window(log_form_state& s, std::string& out, bool full)
{
    size_t n = s.window_n;
    if (n == 0)
        return;
    if (not_text(s.window, n) * 4 > n && (full || s.binary_run > 0)) {
        size_t binary = n;
        while (binary > 0 && !doubtful(s.window[binary - 1]))
            --binary;
        if (s.binary_run == 0)
            s.binary_ms = s.window_ms[0];
        s.binary_run += binary;
        s.window_n = n - binary;
        std::memmove(s.window, s.window + binary, s.window_n);
        std::memmove(s.window_ms, s.window_ms + binary, s.window_n * sizeof s.window_ms[0]);
        if (full)
            return;
        n = s.window_n;
    }
    s.window_n = 0;
    end_binary(s, out);
    release(s, out, n);
}

// What the window holds is decided and a run of binary data said: before
// a line ends, the direction turns or an event comes.
void flush_window(log_form_state& s, std::string& out)
{
    decide_window(s, out, false);
    end_binary(s, out);
}

}  // namespace

void log_form_end_line(log_form_state& s, std::string& out)
{
    if (s.form == log_format::text)
        flush_window(s, out);
    end_line(s, out);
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

    // Text goes in at once; from a doubtful byte on, a window of bytes is
    // held to tell binary data from text.
    for (size_t i = 0; i < n;) {
        if (s.window_n == 0 && s.binary_run == 0) {
            size_t j = i;
            while (j < n && !doubtful(bytes[j]))
                ++j;
            form_text(s, out, direction, bytes + i, j - i, ms);
            i = j;
            if (i == n)
                break;
        }
        s.window[s.window_n] = bytes[i];
        s.window_ms[s.window_n] = ms;
        ++i;
        if (++s.window_n == log_binary_window)
            decide_window(s, out, true);
    }
}

void log_form_event(log_form_state& s, std::string& out, const std::string& text, long long ms)
{
    if (s.form == log_format::raw)
        return;
    if (s.form == log_format::text)
        flush_window(s, out);
    put_line(s, out, '#', text, ms);
}

void log_form_note(log_form_state& s, std::string& out, line_direction direction,
                   const std::string& text, long long ms)
{
    if (s.form == log_format::raw)
        return;
    if (s.form == log_format::text)
        flush_window(s, out);
    put_line(s, out, mark_of(direction), text, ms);
}

long long log_form_pause_due(const log_form_state& s)
{
    bool held =
        s.form == log_format::hex ? s.hex_n > 0 : s.form == log_format::text && s.window_n > 0;
    if (!held)
        return -1;
    return s.last_ms + log_pause_ms + 1;
}
