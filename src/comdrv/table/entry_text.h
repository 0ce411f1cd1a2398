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
