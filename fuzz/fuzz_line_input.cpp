// Types fuzzed keys at the prompt line editor, with the real echo glyphs,
// under C.UTF-8. Any keys: the line stays inside its 128 bytes and is
// zero-terminated there, and no erase reaches back into the prompt. Keys
// that are well-formed UTF-8 (the first input byte chooses that mode; the
// rest then describes characters): the line is exactly what a user
// expects -- Backspace takes back a whole character, a character that
// does not fit whole is not kept in part and input is ignored until
// Backspace or Enter -- it never ends in half a character, and the columns
// the echo leaves on the screen are the columns of the line.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "console/screen_glyphs.h"
#include "device/console.h"
#include "services/dos_console.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::deque<uint8_t> keys;
long shown_columns;  // columns of the current screen row the echo filled

// Columns a terminal gives the text the program drew.
long columns_of(const char* text, size_t n)
{
    long cols = 0;
    mbstate_t st{};
    while (n > 0) {
        wchar_t wc = 0;
        size_t r = mbrtowc(&wc, text, n, &st);
        check(r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2));
        if (r == 0)
            r = 1;
        if (wc == L'\b')
            cols--;
        else if (wc != L'\n' && wc != L'\a' && wc != L'\r') {
            int w = wcwidth(wc);
            check(w >= 0);
            cols += w;
        }
        text += r;
        n -= r;
    }
    return cols;
}

}  // namespace

// The console, as far as the line editor reaches it.
void con_init() {}
// The prompt's key read and its held echo, with no script beside the
// person: the keys alone.
int prompt_key_read()
{
    return key_read();
}
void echo_release() {}
uint8_t con_input_status()
{
    return keys.empty() ? 0 : 0xFF;
}
uint8_t con_input_ended()
{
    return 0;
}
size_t con_key_sequence(const uint8_t** bytes)
{
    *bytes = nullptr;
    return 0;
}
uint8_t con_wait_key_or_script()
{
    return con_input_status();
}
uint8_t con_direct_input()
{
    check(!keys.empty());  // read_line read past Enter
    uint8_t ch = keys.front();
    keys.pop_front();
    return ch;
}
void con_char_output(uint8_t)
{
    check(false);  // the line editor draws only through the echo
}
void con_block_output(const uint8_t*, size_t)
{
    check(false);
}
size_t con_output_before_look()
{
    return 1;
}
uint8_t* con_output_reserve(size_t* room)
{
    check(false);
    *room = 0;
    return nullptr;
}
void con_output_commit(size_t)
{
    check(false);
}
uint8_t con_wait_output_room(int)
{
    check(false);
    return 0;
}
void con_settle_input() {}
void con_write_text(int handle, const char* text, size_t n)
{
    check(handle == 1);
    shown_columns += columns_of(text, n);
    check(shown_columns >= 0);  // Backspace never erases the prompt
}
void con_direct_screen(uint8_t ch)
{
    char out[64];
    size_t n = glyph_render(ch, out);
    check(n <= 32);
    shown_columns += columns_of(out, n);
}
uint16_t con_get_devinfo(int)
{
    return 0;
}
void con_set_devinfo(int, uint16_t) {}
void con_idle_wait() {}
void con_flush() {}

namespace {

std::string utf8(uint32_t cp)
{
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// Well-formed characters from the input: a byte below 0x80 is itself
// (Backspace and Enter included); a higher one and the two after it pick a
// code point of two, three or four bytes.
std::vector<std::string> characters(const uint8_t* data, size_t size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        if (b < 0x80) {
            out.push_back(std::string(1, static_cast<char>(b)));
            continue;
        }
        uint32_t v = b;
        for (int k = 0; k < 2 && i + 1 < size; k++)
            v = v << 8 | data[++i];
        uint32_t cp;
        switch (b & 3) {
        case 0:
        case 1: cp = 0x80 + v % (0x800 - 0x80); break;
        case 2:
            cp = 0x800 + v % (0x10000 - 0x800);
            if (cp >= 0xD800 && cp < 0xE000)
                cp += 0x800;  // no surrogates
            break;
        default: cp = 0x10000 + v % 0x100000; break;
        }
        out.push_back(utf8(cp));
    }
    return out;
}

// The columns the echo of one character takes: controls show as one
// glyph, LF and BEL as none, what cannot be shown as a replacement glyph.
long width_of(const std::string& ch)
{
    wchar_t wc = 0;
    mbstate_t st{};
    size_t r = mbrtowc(&wc, ch.data(), ch.size(), &st);
    check(r == ch.size() || (r == 0 && ch.size() == 1));
    if (wc == L'\n' || wc == L'\a')
        return 0;
    if (wc < 0x20 || (wc >= 0x7F && wc < 0xA0))
        return 1;
    int w = wcwidth(wc);
    return w < 0 ? 1 : w;
}

// What the line must hold after the keys of one line, Enter excluded.
std::string expected_line(const std::vector<std::string>& typed, long* columns)
{
    std::vector<std::string> kept;
    size_t bytes = 0;
    bool full = false;
    for (const std::string& c : typed) {
        if (c == "\b") {
            if (!kept.empty()) {
                bytes -= kept.back().size();
                kept.pop_back();
            }
            full = false;
        } else if (full) {
        } else if (bytes + c.size() <= line_size - 1) {
            kept.push_back(c);
            bytes += c.size();
        } else {
            full = true;
        }
    }
    std::string line;
    *columns = 0;
    for (const std::string& c : kept) {
        line += c;
        *columns += width_of(c);
    }
    return line;
}

// One call of read_line over keys already queued; checks what any keys
// must leave. Returns the line's bytes as far as its terminating zero.
void read_one(char* buf)
{
    std::memset(buf, 0xAA, line_size);
    shown_columns = 0;
    read_line(buf);
    check(std::memchr(buf, 0, line_size) != nullptr);
}

bool locale_set = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!locale_set) {
        // UTF-8 through the C library, whatever the environment says: the
        // model below counts columns with the same library.
        check(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
        glyph_select(glyph_charset::locale);
        locale_set = true;
    }
    if (size == 0)
        return 0;
    bool text_mode = data[0] & 1;
    data++;
    size--;

    // Exactly the line's size, so that a byte past it is caught.
    std::unique_ptr<char[]> buf(new char[line_size]);
    glyph_reset();
    keys.clear();

    if (!text_mode) {
        keys.insert(keys.end(), data, data + size);
        keys.push_back(CR);
        while (!keys.empty())
            read_one(buf.get());
        return 0;
    }

    std::vector<std::string> chars = characters(data, size);
    chars.push_back("\r");
    std::vector<std::string> typed;
    for (const std::string& c : chars) {
        if (c != "\r") {
            typed.push_back(c);
            continue;
        }
        for (const std::string& t : typed)
            keys.insert(keys.end(), t.begin(), t.end());
        keys.push_back(CR);
        read_one(buf.get());
        check(keys.empty());

        long columns = 0;
        std::string want = expected_line(typed, &columns);
        check(std::memcmp(buf.get(), want.data(), want.size()) == 0);
        check(buf[want.size()] == 0);
        check(shown_columns == columns);
        typed.clear();
    }
    return 0;
}
