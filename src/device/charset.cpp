// Character set conversion for charset=.
//
// The C library's iconv does the conversion itself; what this file adds is
// what a terminal needs around it: control bytes and escape sequences are
// never handed to it (Shift_JIS has 0x5C as YEN SIGN, which would turn the
// ST of an ESC \ into something else), a character cut in two by the
// reads is held for the next one, and a byte iconv refuses is shown as a
// replacement character rather than lost. A stateful set (ISO-2022-JP),
// which switches with escape sequences of its own, is therefore not served.
//
// A wide set (UTF-16, UTF-32), whose every character is several bytes,
// control characters included, goes to iconv whole. Named without a byte
// order, it is taken as little-endian until the host's text begins with a
// byte-order mark that says otherwise, and typed text is sent without one.
#include "device/charset.h"

#include <iconv.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/chars.h"
#include "services/dos_console.h"

namespace {

const iconv_t no_converter = reinterpret_cast<iconv_t>(-1);

// What iconv made of each character met so far, for the receive side:
// iconv's own cost per call, several times that of the conversion itself,
// would otherwise halve a fast line's throughput. An entry holds up to 3
// bytes of output and their count in its top byte; `unknown` until iconv
// is asked, `invalid` when it refuses the bytes, `iconv_only` when the
// character is longer or its output is (it is then always left to iconv).
// This keeps no table of its own: every entry is iconv's answer. It holds
// for the stateless sets a terminal meets, whose characters are one or two
// bytes, or more ones that iconv converts as it goes.
constexpr uint32_t unknown = 0;
constexpr uint32_t invalid = 0xFE000000;
constexpr uint32_t iconv_only = 0xFF000000;
constexpr uint32_t lead = 0xFD000000;  // a single byte: the first of two

struct memo {
    uint32_t single[256] = {};
    uint32_t* pairs = nullptr;  // 65536 entries by first and second byte, zero pages until used
};

// One direction of conversion, with the start of a character still to be
// completed by the next bytes.
struct converter {
    iconv_t cd = no_converter;
    uint8_t held[charset_hold_max];
    size_t held_n = 0;
    std::string replacement;  // what a byte that cannot be converted becomes
    bool from_utf8 = false;   // the source is UTF-8: a character's bytes are known
    std::string out;
    memo* known = nullptr;  // receive side only
};

converter from_line;
converter to_line;
std::string in_force;  // the far end's set the converters are for
bool converting = false;

// A wide set: its code unit (2 or 4 bytes), and for one named without a
// byte order, the first bytes received while they may be its mark.
size_t wide_unit = 0;
bool watch_for_mark = false;
uint8_t mark[4];
size_t mark_n = 0;
std::string wide_family;  // "UTF-16" or "UTF-32", for a set named without an order

// An escape sequence being passed on as it is: after ESC, inside a CSI,
// or inside a control string (OSC, DCS, ...) until BEL or ST.
enum class escape { none, after_esc, csi, string, string_esc };
escape esc_state = escape::none;
size_t string_left = 0;  // a control string is passed on for this long at most
constexpr size_t string_max = 4096;

void close_converter(converter& c)
{
    if (c.cd != no_converter)
        iconv_close(c.cd);
    c.cd = no_converter;
    c.held_n = 0;
    if (c.known != nullptr)
        std::free(c.known->pairs);
    delete c.known;
    c.known = nullptr;
}

// U+FFFD in the set `to`, or `fallback` where it has none.
std::string replacement_in(const char* to, const char* fallback)
{
    iconv_t cd = iconv_open(to, "UTF-8");
    if (cd == no_converter)
        return fallback;
    char in[] = "\xEF\xBF\xBD";
    char out[16];
    char* ip = in;
    size_t il = 3;
    char* op = out;
    size_t ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r != 0 || il != 0)  // not converted, or only approximately
        return fallback;
    return std::string(out, static_cast<size_t>(op - out));
}

// Converts what it can of the n bytes at s, appending to c.out; a byte
// that cannot be converted gives c.replacement. Returns how many bytes
// were taken: fewer than n when the last ones begin a character that is
// not complete.
size_t convert_iconv(converter& c, const uint8_t* s, size_t n)
{
    size_t pos = 0;
    while (pos < n) {
        size_t at = c.out.size();
        // No byte becomes more than one character of at most 4 bytes in
        // the sets iconv has for a terminal; E2BIG grows it if need be.
        c.out.resize(at + 4 * (n - pos) + 16);
        char* ip = const_cast<char*>(reinterpret_cast<const char*>(s + pos));
        size_t il = n - pos;
        char* op = c.out.data() + at;
        size_t ol = c.out.size() - at;
        size_t r = iconv(c.cd, &ip, &il, &op, &ol);
        int err = errno;
        c.out.resize(static_cast<size_t>(op - c.out.data()));
        pos = n - il;
        if (r != static_cast<size_t>(-1))
            break;
        if (err == E2BIG)
            continue;
        if (err != EILSEQ)  // EINVAL: the input ends inside a character
            break;
        // One replacement for the whole character where its length is
        // known (a UTF-8 lead byte and the continuation bytes it
        // announces), else for the byte: the same however the text was
        // cut into reads.
        uint8_t first = s[pos];
        c.out += c.replacement;
        pos++;
        size_t announced = !c.from_utf8                     ? 0
                           : first >= 0xC2 && first <= 0xDF ? 1
                           : first >= 0xE0 && first <= 0xEF ? 2
                           : first >= 0xF0 && first <= 0xF4 ? 3
                                                            : 0;
        while (announced-- > 0 && pos < n && (s[pos] & 0xC0) == 0x80)
            pos++;
        iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    }
    return pos;
}

bool is_control(uint8_t ch)
{
    return ch < 0x20 || ch == DEL;
}

// iconv's answer for the n bytes at s, alone and from the initial state,
// as a memo entry (`lead` when they are the start of a longer one).
uint32_t ask_iconv(converter& c, const uint8_t* s, size_t n)
{
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    char out[16];
    char* ip = const_cast<char*>(reinterpret_cast<const char*>(s));
    size_t il = n;
    char* op = out;
    size_t ol = sizeof out;
    size_t r = iconv(c.cd, &ip, &il, &op, &ol);
    int err = errno;
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
    size_t len = static_cast<size_t>(op - out);
    if (r == static_cast<size_t>(-1))
        return err == EINVAL ? lead : err == EILSEQ && il == n ? invalid : iconv_only;
    if (il != 0 || len == 0 || len > 3)
        return iconv_only;
    uint32_t e = static_cast<uint32_t>(len) << 24;
    for (size_t i = 0; i < len; i++)
        e |= static_cast<uint32_t>(static_cast<uint8_t>(out[i])) << (8 * i);
    return e;
}

char* put_bytes(char* o, const std::string& bytes)
{
    std::memcpy(o, bytes.data(), bytes.size());
    return o + bytes.size();
}

char* put_entry(char* o, uint32_t e)
{
    size_t len = e >> 24;
    for (size_t i = 0; i < len; i++)
        *o++ = static_cast<char>(e >> (8 * i));
    return o;
}

// As convert_iconv, through the memo of what iconv said before.
size_t convert_some(converter& c, const uint8_t* s, size_t n)
{
    memo* m = c.known;
    if (m == nullptr)
        return convert_iconv(c, s, n);
    size_t at = c.out.size();
    c.out.resize(at + 4 * n + 16);
    char* o = c.out.data() + at;
    size_t pos = 0;
    while (pos < n) {
        // The usual case first, with as few branches as may be: a known
        // single byte or a known pair, its output stored whole (the entry's
        // unused bytes land in the room beyond and are written over).
        uint8_t b = s[pos];
        uint32_t e = m->single[b];
        if (e - (1u << 24) < (3u << 24)) {
            std::memcpy(o, &e, 3);
            o += e >> 24;
            pos++;
            continue;
        }
        if (e == lead && m->pairs != nullptr && pos + 1 < n) {
            uint8_t second = s[pos + 1];
            uint32_t& p = m->pairs[b << 8 | second];
            if (p - (1u << 24) < (3u << 24)) {
                std::memcpy(o, &p, 3);
                o += p >> 24;
                pos += 2;
                continue;
            }
            // A control byte never continues a character: it ends the one
            // begun and passes on its own.
            if (p == unknown)
                p = is_control(second) ? invalid : ask_iconv(c, s + pos, 2);
            if (p == invalid) {
                // the first byte refused: the second is taken afresh
                o = put_bytes(o, c.replacement);
                pos++;
                continue;
            }
            if (p != iconv_only && p != lead)
                continue;  // known now: taken on the next turn
            e = m->single[b] = iconv_only;
        } else if (e == lead && m->pairs != nullptr) {
            break;  // its second byte is still to come
        }
        if (e == invalid) {
            o = put_bytes(o, c.replacement);
            pos++;
            continue;
        }
        if (e != iconv_only && e != lead) {
            o = put_entry(o, e);
            pos++;
            continue;
        }
        // A character the memo does not hold: iconv itself, over a window
        // that holds at least one whole character.
        size_t window = n - pos < 16 ? n - pos : 16;
        c.out.resize(static_cast<size_t>(o - c.out.data()));
        size_t took = convert_iconv(c, s + pos, window);
        size_t done = c.out.size();
        c.out.resize(done + 4 * (n - pos) + 16);
        o = c.out.data() + done;
        if (took == 0 && window == n - pos)
            break;  // the input ends inside it
        if (took == 0) {
            o = put_bytes(o, c.replacement);
            took = 1;
        }
        pos += took;
    }
    c.out.resize(static_cast<size_t>(o - c.out.data()));
    return pos;
}

// The start of a character that the run ended in: held when more bytes
// may complete it, else shown as one that cannot be converted.
void hold_or_break(converter& c, const uint8_t* s, size_t n, bool more_may_come)
{
    if (more_may_come && n <= charset_hold_max) {
        std::memcpy(c.held, s, n);
        c.held_n = n;
        return;
    }
    c.out += c.replacement;
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
}

// A character held from before that cannot be completed now.
void break_held(converter& c)
{
    if (c.held_n == 0)
        return;
    c.held_n = 0;
    c.out += c.replacement;
    iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
}

// Converts a run of text, the bytes held from before first; with
// more_may_come, a character the run ends inside is held for the next.
void convert_run(converter& c, const uint8_t* s, size_t n, bool more_may_come)
{
    if (c.held_n > 0) {
        // The held bytes and enough of the new ones to complete them.
        uint8_t joined[2 * charset_hold_max];
        size_t held = c.held_n;
        size_t k = n < charset_hold_max ? n : charset_hold_max;
        std::memcpy(joined, c.held, held);
        std::memcpy(joined + held, s, k);
        c.held_n = 0;
        size_t pos = convert_some(c, joined, held + k);
        if (pos < held && k == n) {
            hold_or_break(c, joined + pos, held + k - pos, more_may_come);
            return;
        }
        if (pos < held) {
            // Longer than any character: the held bytes are broken.
            c.out += c.replacement;
            iconv(c.cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            s += pos - held;
            n -= pos - held;
        }
    }
    size_t pos = convert_some(c, s, n);
    if (pos < n)
        hold_or_break(c, s + pos, n - pos, more_may_come);
}

// Follows a received escape sequence by one byte; false when the byte is
// not part of it (the sequence ended before it) and is to be taken as
// text or control.
bool in_escape(uint8_t ch)
{
    switch (esc_state) {
    case escape::none: return false;
    case escape::after_esc:
        if (ch == '[') {
            esc_state = escape::csi;
        } else if (ch == ']' || ch == 'P' || ch == 'X' || ch == '^' || ch == '_') {
            esc_state = escape::string;
            string_left = string_max;
        } else if (ch >= 0x20 && ch <= 0x2F) {
            // an intermediate: the final byte follows
        } else if (ch >= 0x30 && ch <= 0x7E) {
            esc_state = escape::none;
        } else {
            esc_state = escape::none;
            return !(ch >= 0x80);
        }
        return true;
    case escape::csi:
        if (ch >= 0x40 && ch <= 0x7E)
            esc_state = escape::none;
        else if (ch == 0x18 || ch == SUB || ch >= 0x80)
            esc_state = escape::none;
        return ch < 0x80;
    case escape::string:
    case escape::string_esc:
        if (ch == 0x07 || (esc_state == escape::string_esc && ch == '\\') || --string_left == 0)
            esc_state = escape::none;
        else
            esc_state = ch == ESC ? escape::string_esc : escape::string;
        return true;
    }
    return false;
}

bool is_utf8(const char* name)
{
    return strcasecmp(name, "UTF-8") == 0 || strcasecmp(name, "UTF8") == 0;
}

// How `name` writes "A": its code unit when wider than a byte (0 for a
// byte-wide set), and whether it puts a byte-order mark first.
size_t probe_width(const char* name, bool& marked)
{
    marked = false;
    iconv_t cd = iconv_open(name, "UTF-8");
    if (cd == no_converter)
        return 0;
    char in[] = "A";
    char out[16];
    char* ip = in;
    size_t il = 1;
    char* op = out;
    size_t ol = sizeof out;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    size_t len = static_cast<size_t>(op - out);
    if (r == static_cast<size_t>(-1) || len < 2)
        return 0;
    auto u = [&](size_t i) { return static_cast<uint8_t>(out[i]); };
    bool le_mark = u(0) == 0xFF && u(1) == 0xFE, be_mark = u(0) == 0xFE && u(1) == 0xFF;
    bool be32_mark = len == 8 && u(0) == 0 && u(1) == 0 && u(2) == 0xFE && u(3) == 0xFF;
    if ((len == 4 || len == 8) && (le_mark || be_mark || be32_mark)) {
        marked = true;
        return len / 2;
    }
    return len;
}

// Opens both converters for the far end's set `far`; false when iconv
// has none.
bool open_converters(const char* far, const char* terminal)
{
    from_line.cd = iconv_open(terminal, far);
    to_line.cd = iconv_open(far, terminal);
    return from_line.cd != no_converter && to_line.cd != no_converter;
}

// The host's text began with a byte-order mark (or did not): the order it
// shows is used both ways from now on, the mark itself not shown.
void take_mark(converter& c)
{
    watch_for_mark = false;
    bool le = mark[0] == 0xFF && mark[1] == 0xFE;
    bool be = wide_unit == 2 ? mark[0] == 0xFE && mark[1] == 0xFF
                             : mark[0] == 0 && mark[1] == 0 && mark[2] == 0xFE && mark[3] == 0xFF;
    if (be) {
        iconv_close(from_line.cd);
        iconv_close(to_line.cd);
        std::string name = wide_family + "BE";
        if (!open_converters(name.c_str(), con_codeset())) {
            close_converter(from_line);
            close_converter(to_line);
            converting = false;
        }
    }
    if (!le && !be)
        convert_run(c, mark, mark_n, true);
}

}  // namespace

int charset_use(const char* name)
{
    if (in_force == name)
        return converting ? 1 : 0;
    close_converter(from_line);
    close_converter(to_line);
    in_force = name;
    converting = false;
    esc_state = escape::none;
    wide_unit = 0;
    watch_for_mark = false;
    mark_n = 0;
    wide_family.clear();
    if (*name == 0)
        return 0;
    const char* terminal = con_codeset();
    bool marked = false;
    wide_unit = probe_width(name, marked);
    std::string far = name;
    if (marked) {
        // Sent without a mark, little-endian unless the host shows another
        // order.
        wide_family = wide_unit == 2 ? "UTF-16" : "UTF-32";
        far = wide_family + "LE";
        watch_for_mark = true;
    }
    if (!open_converters(far.c_str(), terminal)) {
        close_converter(from_line);
        close_converter(to_line);
        wide_unit = 0;
        return 0;
    }
    from_line.replacement = replacement_in(terminal, "?");
    to_line.replacement = "?";
    to_line.from_utf8 = is_utf8(terminal);
    converting = true;
    if (wide_unit != 0)
        return 1;
    from_line.known = new memo;
    // Every single byte asked at once; control bytes pass as they are,
    // whatever the set would make of them.
    for (uint32_t ch = 0; ch < 256; ch++) {
        uint8_t byte = static_cast<uint8_t>(ch);
        from_line.known->single[ch] =
            is_control(byte) ? 1u << 24 | ch : ask_iconv(from_line, &byte, 1);
    }
    from_line.known->pairs = static_cast<uint32_t*>(std::calloc(65536, sizeof(uint32_t)));
    from_line.from_utf8 = is_utf8(name);
    return 1;
}

std::string_view charset_from_line(const uint8_t* bytes, size_t n)
{
    converter& c = from_line;
    c.out.clear();
    if (!converting) {
        c.out.assign(reinterpret_cast<const char*>(bytes), n);
        return c.out;
    }
    if (wide_unit != 0) {
        // Every byte is part of a character, controls and escapes too.
        while (watch_for_mark && n > 0) {
            mark[mark_n++] = *bytes++;
            n--;
            if (mark_n == wide_unit)
                take_mark(c);
        }
        if (converting && n > 0)
            convert_run(c, bytes, n, true);
        return c.out;
    }
    size_t i = 0;
    while (i < n) {
        uint8_t ch = bytes[i];
        if (esc_state != escape::none && in_escape(ch)) {
            c.out += static_cast<char>(ch);
            i++;
            continue;
        }
        if (ch == ESC) {
            break_held(c);
            c.out += static_cast<char>(ch);
            esc_state = escape::after_esc;
            i++;
            continue;
        }
        // Text and the other control bytes up to the next ESC, in one run:
        // the memo passes control bytes as they are, and one ends a
        // character begun before it.
        const void* esc = std::memchr(bytes + i, ESC, n - i);
        size_t end =
            esc != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(esc) - bytes) : n;
        convert_run(c, bytes + i, end - i, end == n);
        i = end;
    }
    return c.out;
}

std::string_view charset_to_line(const uint8_t* bytes, size_t n)
{
    converter& c = to_line;
    c.out.clear();
    if (!converting) {
        c.out.assign(reinterpret_cast<const char*>(bytes), n);
        return c.out;
    }
    convert_run(c, bytes, n, true);
    return c.out;
}

void charset_reset()
{
    from_line.held_n = 0;
    to_line.held_n = 0;
    esc_state = escape::none;
    // The byte order of a set named without one is looked for afresh.
    if (!wide_family.empty() && wide_unit != 0 && !in_force.empty()) {
        std::string name = in_force;
        in_force.clear();
        charset_use(name.c_str());
        return;
    }
    if (from_line.cd != no_converter)
        iconv(from_line.cd, nullptr, nullptr, nullptr, nullptr);
    if (to_line.cd != no_converter)
        iconv(to_line.cd, nullptr, nullptr, nullptr, nullptr);
}
