// The test text, the translations each terminal applies to it, and files.
#include <iconv.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench.h"

namespace {

// Text of `size` bytes in lines of `columns`: each line's columns - 2
// characters, put in by `fill` (which draws on the generator `lcg`), and
// CR LF; the last line as far as it fits, or a lone '.' where not even
// CR LF does.
std::string text_lines(size_t size, size_t columns, unsigned lcg,
                       void (*fill)(std::string& s, size_t width, unsigned& lcg))
{
    std::string s;
    s.reserve(size);
    while (s.size() < size) {
        size_t room = size - s.size();
        size_t width = room >= columns ? columns - 2 : (room >= 2 ? room - 2 : 0);
        fill(s, width, lcg);
        if (room >= 2)
            s += "\r\n";
        else
            s.push_back('.');
    }
    return s;
}

// The characters vary, so a lost or repeated block shows up; none is a
// terminal's escape key.
void fill_ascii(std::string& s, size_t width, unsigned& lcg)
{
    static const char alphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:-+=()[]/";
    const size_t letters = sizeof alphabet - 1;
    for (size_t i = 0; i < width; i++) {
        lcg = lcg * 1103515245 + 12345;
        s.push_back(alphabet[(lcg >> 16) % letters]);
    }
}

// Two-byte characters (never split by the line's end), half-width katakana
// and ASCII letters.
void fill_sjis(std::string& s, size_t width, unsigned& lcg)
{
    size_t line = 0;
    while (line < width) {
        lcg = lcg * 1103515245 + 12345;
        unsigned pick = (lcg >> 16) % 8;
        if (pick < 4 && line + 2 <= width) {
            // hiragana 0x829F-0x82F1, or a kanji of the first level's
            // first rows (0x889F-0x88FC)
            unsigned trail = 0x9F + (lcg >> 8) % 0x53;
            s.push_back(char(pick < 2 ? 0x82 : 0x88));
            s.push_back(char(pick < 2 ? trail : 0x9F + (lcg >> 8) % 0x5E));
            line += 2;
        } else if (pick < 6) {
            s.push_back(char(0xB1 + (lcg >> 8) % 0x2D));  // half-width katakana
            line++;
        } else {
            s.push_back(char('a' + (lcg >> 8) % 26));
            line++;
        }
    }
}

}  // namespace

std::string make_text(size_t size, size_t columns)
{
    return text_lines(size, columns, 1, fill_ascii);
}

// Adds the LF even where one already follows, so "a\r\n" becomes "a\r\n\n".
std::string cr_to_crlf(const std::string& s)
{
    std::string r;
    r.reserve(s.size() + s.size() / 40);
    for (char c : s) {
        r.push_back(c);
        if (c == '\r')
            r.push_back('\n');
    }
    return r;
}

// "a\r\nb" becomes "a\rb"; a CR with no LF after it vanishes.
std::string crlf_to_cr(const std::string& s)
{
    std::string r;
    r.reserve(s.size());
    for (char c : s) {
        if (c == '\r')
            continue;
        r.push_back(c == '\n' ? '\r' : c);
    }
    return r;
}

std::string without_cr(const std::string& s)
{
    std::string r;
    r.reserve(s.size());
    for (char c : s)
        if (c != '\r')
            r.push_back(c);
    return r;
}

std::string last_line_end(const std::string& text)
{
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return "";
    size_t start = text.find_last_of("\r\n", end);
    start = start == std::string::npos ? 0 : start + 1;
    size_t len = end + 1 - start;
    if (len > 20) {
        start += len - 20;
        len = 20;
    }
    return text.substr(start, len);
}

std::string make_sjis_text(size_t size, size_t columns)
{
    return text_lines(size, columns, 7, fill_sjis);
}

// Returns "" when iconv lacks the conversion or stops before the end of the input;
// measure_receive_sjis() takes that as failure.
std::string sjis_to_utf8(const std::string& sjis)
{
    iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return {};
    // Three bytes for each input byte is the worst case: half-width katakana grows from one byte
    // to three, hiragana only from two to three.
    std::string out(sjis.size() * 3 + 16, '\0');
    char* in = const_cast<char*>(sjis.data());
    size_t in_left = sjis.size();
    char* o = out.data();
    size_t out_left = out.size();
    size_t r = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || in_left != 0)
        return {};
    out.resize(out.size() - out_left);
    return out;
}

bool write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), std::streamsize(data.size()));
    return bool(f);
}

// Leaves `data` untouched when the file cannot be opened; an empty file gives "" and true.
bool read_file(const std::string& path, std::string& data)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    data = ss.str();
    return true;
}

namespace {

// `len` counts bytes of `s`, not characters of the result.
std::string escaped(const std::string& s, size_t from, size_t len)
{
    std::string r;
    for (size_t i = from; i < s.size() && i < from + len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            r += "\\r";
        else if (c == '\n')
            r += "\\n";
        else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            r += b;
        } else
            r.push_back(char(c));
    }
    return r;
}

}  // namespace

// Where one string is the start of the other, the offset is the shorter one's length. A difference
// at 100 shows bytes 84 to 123 of both.
std::string first_difference(const std::string& got, const std::string& want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    size_t from = i > 16 ? i - 16 : 0;
    return "at +" + std::to_string(i) + " got \"" + escaped(got, from, 40) + "\" want \"" +
           escaped(want, from, 40) + "\"";
}
