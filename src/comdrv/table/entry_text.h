// Small text helpers the port table's parsers share: entries and port
// files are typed by hand, so every byte is looked at as a byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace entry_text {

// The most of an entry's text quoted back in a message.
constexpr std::size_t max_quoted = 32;

inline bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

inline char to_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

inline bool equals_lower(std::string_view text, std::string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (to_lower(text[i]) != word[i])
            return false;
    return true;
}

// Text from the entry, fit for a message: printable ASCII as is, every
// other byte as \xHH, at most max_quoted bytes of the original.
inline std::string quoted(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size() && i < max_quoted; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    if (text.size() > max_quoted)
        out += "...";
    out += '"';
    return out;
}

inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An entry's value with its escapes undone, once: \xNN, two hex digits,
// for a byte the entry's own syntax would take (\x20 a blank, \x2c a
// comma, \x3a a colon), and \\ for a backslash. The entry is cut at its
// blanks, commas and colons before a value is decoded. "" in `error` when
// fine; a NUL, which would cut the value short, is refused.
inline std::string decode_value(std::string_view text, std::string& error)
{
    std::string out;
    error.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        int hi = i + 2 < text.size() && text[i + 1] == 'x' ? hex_value(text[i + 2]) : -1;
        int lo = i + 3 < text.size() && hi >= 0 ? hex_value(text[i + 3]) : -1;
        if (lo < 0) {
            error = "bad escape " + quoted(text.substr(i, 4)) +
                    " (\\xNN for a byte, \\\\ for a backslash)";
            return {};
        }
        if (hi == 0 && lo == 0) {
            error = "a NUL (\\x00) in a value";
            return {};
        }
        out += char(hi * 16 + lo);
        i += 3;
    }
    return out;
}

// A value written so that decode_value gives it back: blanks, commas,
// colons, '@', backslashes and every byte outside printable ASCII as
// escapes.
inline std::string encode_value(std::string_view value)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c > 0x20 && c < 0x7f && c != ',' && c != ':' && c != '@') {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

inline bool has_control_byte(std::string_view text)
{
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

}  // namespace entry_text
