// The text and raw forms of the line's record (line_log_format.h); the
// hex form is in line_log_hex.cpp.
#include "comdrv/record/line_log_format.h"

#include <bit>
#include <cstring>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "comdrv/record/line_log_form_parts.h"

namespace {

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

void put_hex(log_form_out& out, uint8_t c)
{
    char* at = out.room(4);
    at[0] = '\\';
    at[1] = 'x';
    at[2] = log_hex_digits[c >> 4];
    at[3] = log_hex_digits[c & 0x0f];
    out.n += 4;
}

bool plain_text(uint8_t c)
{
    return static_cast<uint8_t>(c - 0x20) < 0x5f && c != '\\';
}

// The bytes among the sixteen at `at` that are not plain text, a bit each
// from the lowest (0: none): one comparison of all sixteen where the
// processor has one.
inline unsigned not_plain_bits(const uint8_t* at)
{
#if defined(__SSE2__)
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // As signed bytes, plain text is above 0x1f and below 0x7f: the upper
    // half is below zero.
    __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x1f)),
                                  _mm_cmplt_epi8(v, _mm_set1_epi8(0x7f)));
    plain = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), plain);
    return ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xffff;
#else
    unsigned bits = 0;
    for (unsigned i = 0; i < 16; i++)
        bits |= static_cast<unsigned>(!plain_text(at[i])) << i;
    return bits;
#endif
}

// How many of the n bytes are plain text from the first on.
size_t plain_run(const uint8_t* bytes, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        if (unsigned bits = not_plain_bits(bytes + i))
            return i + static_cast<size_t>(std::countr_zero(bits));
    while (i < n && plain_text(bytes[i]))
        ++i;
    return i;
}

// A line's beginning: "STAMP M ", the stamp in the record's form.
void put_start(log_form_state& s, log_form_out& out, char mark, long long ms)
{
    char* at = out.room(stamp_text_max + 3);
    size_t n = stamp_text(s.stamp, ms, at);
    at[n] = ' ';
    at[n + 1] = mark;
    at[n + 2] = ' ';
    out.n += n + 3;
}

void open_line(log_form_state& s, log_form_out& out, char mark, long long ms)
{
    put_start(s, out, mark, ms);
    s.line_open = true;
}

// The bytes of a UTF-8 character that did not come whole, each as \xNN.
void flush_pending(log_form_state& s, log_form_out& out, int d)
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
void put_character(log_form_out& out, const uint8_t* bytes, size_t n)
{
    uint32_t code = bytes[0] & (0x7f >> n);
    for (size_t i = 1; i < n; ++i)
        code = (code << 6) | (bytes[i] & 0x3f);
    bool hidden = code <= 0x9f || code == 0x061c || code == 0x200e || code == 0x200f ||
                  (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    if (!hidden) {
        out.put(bytes, n);
        return;
    }
    char text[8] = {'\\',
                    'u',
                    log_hex_digits[code >> 12 & 0xf],
                    log_hex_digits[code >> 8 & 0xf],
                    log_hex_digits[code >> 4 & 0xf],
                    log_hex_digits[code & 0xf]};
    out.put(text, 6);
}

void text_char(log_form_state& s, log_form_out& out, int d, uint8_t c)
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
            out.put(static_cast<char>(c));
        else if (c == '\\')
            out.put("\\\\", 2);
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

void text_byte(log_form_state& s, log_form_out& out, line_direction dir, uint8_t c, long long ms)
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
                open_line(s, out, log_mark_of(dir), ms);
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
        open_line(s, out, log_mark_of(dir), ms);
    if (c == '\r' || c == '\n') {
        flush_pending(s, out, d);
        out.put('\n');
        s.line_open = false;
        s.after_cr = c == '\r';
        return;
    }
    text_char(s, out, d, c);
}

}  // namespace

std::string log_stamp(long long ms)
{
    static stamp_clock clock{.with_date = true};
    char text[stamp_text_max];
    return std::string(text, stamp_text(clock, ms, text));
}

namespace {

void end_line(log_form_state& s, log_form_out& out)
{
    if (s.form == log_format::hex) {
        log_hex_end(s, out);
        return;
    }
    if (s.form != log_format::text || !s.line_open)
        return;
    flush_pending(s, out, index_of(s.direction));
    out.put('\n');
    s.line_open = false;
}

// A line of its own: the stamp, the mark, the text.
void put_line(log_form_state& s, log_form_out& out, char mark, const std::string& text,
              long long ms)
{
    end_line(s, out);
    if (ms < s.last_ms)
        ms = s.last_ms;
    s.last_ms = ms;
    put_start(s, out, mark, ms);
    out.put(text.data(), text.size());
    out.put('\n');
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

// n bytes of one direction in the text form, up to the first doubtful
// byte when `until_doubtful`; how many were taken.
size_t form_text(log_form_state& s, log_form_out& out, line_direction direction,
                 const uint8_t* bytes, size_t n, long long ms, bool until_doubtful)
{
    int d = index_of(direction);
    for (size_t i = 0; i < n;) {
        // Plain text and its line ends, the most of any record, go in
        // without the byte's rules (no plain byte or line end is doubtful).
        if (s.escape[d] == esc_none && s.pending_n[d] == 0) {
            uint8_t c = bytes[i];
            if (s.line_open) {
                size_t j = i + plain_run(bytes + i, n - i);
                if (j > i) {
                    out.put(bytes + i, j - i);
                    s.after_cr = false;
                    i = j;
                    continue;
                }
                if ((c == '\r' || c == '\n') && !s.after_cr) {
                    out.put('\n');
                    s.line_open = false;
                    s.after_cr = c == '\r';
                    ++i;
                    continue;
                }
            } else if (plain_text(c)) {
                s.after_cr = false;
                open_line(s, out, log_mark_of(direction), ms);
                continue;
            } else if (c == '\n' && s.after_cr) {
                s.after_cr = false;
                ++i;
                continue;
            }
        }
        if (until_doubtful && doubtful(bytes[i]))
            return i;
        text_byte(s, out, direction, bytes[i], ms);
        ++i;
    }
    return n;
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

void end_binary(log_form_state& s, log_form_out& out)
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
void release(log_form_state& s, log_form_out& out, size_t n)
{
    for (size_t a = 0; a < n;) {
        size_t b = a + 1;
        while (b < n && s.window_ms[b] == s.window_ms[a])
            ++b;
        form_text(s, out, s.direction, s.window + a, b - a, s.window_ms[a], false);
        a = b;
    }
}

// The window is full (`full`) or ends early: binary data up to its last
// doubtful byte when more than a quarter of it is not text (a window cut
// short only goes on a run), the rest kept for the next window (or text
// when the window ends early); else text as it came.
void decide_window(log_form_state& s, log_form_out& out, bool full)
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
void flush_window(log_form_state& s, log_form_out& out)
{
    decide_window(s, out, false);
    end_binary(s, out);
}

// The line being written ends, with what the window holds.
void end_held_line(log_form_state& s, log_form_out& out)
{
    if (s.form == log_format::text)
        flush_window(s, out);
    end_line(s, out);
}

}  // namespace

void log_form_end_line(log_form_state& s, std::string& out)
{
    log_form_out o(out);
    end_held_line(s, o);
}

void log_form_bytes(log_form_state& s, std::string& out, line_direction direction,
                    const uint8_t* bytes, size_t n, long long ms)
{
    if (s.form == log_format::raw) {
        out.append(reinterpret_cast<const char*>(bytes), n);
        return;
    }
    log_form_out o(out);
    if (ms < s.last_ms)
        ms = s.last_ms;
    bool turned = direction != s.direction;
    if (turned || ms - s.last_ms > log_pause_ms)
        end_held_line(s, o);
    if (turned)
        s.after_cr = false;
    s.direction = direction;
    s.last_ms = ms;

    if (s.form == log_format::hex) {
        log_hex_bytes(s, o, direction, bytes, n, ms);
        return;
    }

    // Text goes in at once; from a doubtful byte on, a window of bytes is
    // held to tell binary data from text.
    for (size_t i = 0; i < n;) {
        if (s.window_n == 0 && s.binary_run == 0) {
            i += form_text(s, o, direction, bytes + i, n - i, ms, true);
            if (i == n)
                break;
        }
        s.window[s.window_n] = bytes[i];
        s.window_ms[s.window_n] = ms;
        ++i;
        if (++s.window_n == log_binary_window)
            decide_window(s, o, true);
    }
}

void log_form_event(log_form_state& s, std::string& out, const std::string& text, long long ms)
{
    if (s.form == log_format::raw)
        return;
    log_form_out o(out);
    if (s.form == log_format::text)
        flush_window(s, o);
    put_line(s, o, '#', text, ms);
}

void log_form_note(log_form_state& s, std::string& out, line_direction direction,
                   const std::string& text, long long ms)
{
    if (s.form == log_format::raw)
        return;
    log_form_out o(out);
    if (s.form == log_format::text)
        flush_window(s, o);
    put_line(s, o, log_mark_of(direction), text, ms);
}

long long log_form_pause_due(const log_form_state& s)
{
    bool held =
        s.form == log_format::hex ? s.hex_n > 0 : s.form == log_format::text && s.window_n > 0;
    if (!held)
        return -1;
    return s.last_ms + log_pause_ms + 1;
}
