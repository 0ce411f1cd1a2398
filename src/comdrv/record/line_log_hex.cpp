// The hex form of the line's record (line_log_format.h): 16 bytes a line,
// in hex and as characters.
#include <array>
#include <cstring>

#include "comdrv/record/line_log_form_parts.h"

namespace {

// A byte in a hex line: its two digits, and the character shown for it
// (a dot for one that is not printable).
struct hex_cell {
    char digits[2];
    char shown;
};

constexpr std::array<hex_cell, 256> hex_cells = [] {
    std::array<hex_cell, 256> cells{};
    for (int c = 0; c < 256; ++c)
        cells[c] = {{log_hex_digits[c >> 4], log_hex_digits[c & 0x0f]},
                    c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.'};
    return cells;
}();

// The hex line of n bytes (16 at most) in `direction` whose first came at
// ms: "STAMP M" and each byte's digits, padded to 16, then "  |" and the
// characters between bars.
void hex_row(log_form_state& s, log_form_out& out, line_direction direction, const uint8_t* bytes,
             size_t n, long long ms)
{
    char* at = out.room(stamp_text_max + 2 + 16 * 3 + 3 + 16 + 2);
    size_t stamp_n = stamp_text(s.stamp, ms, at);
    size_t digits_at = stamp_n + 2;
    size_t shown_at = digits_at + 16 * 3 + 3;
    at[stamp_n] = ' ';
    at[stamp_n + 1] = log_mark_of(direction);
    std::memset(at + digits_at, ' ', 16 * 3 + 2);
    at[shown_at - 1] = '|';
    for (size_t i = 0; i < n; ++i) {
        const hex_cell& cell = hex_cells[bytes[i]];
        at[digits_at + 3 * i + 1] = cell.digits[0];
        at[digits_at + 3 * i + 2] = cell.digits[1];
        at[shown_at + i] = cell.shown;
    }
    at[shown_at + n] = '|';
    at[shown_at + n + 1] = '\n';
    out.n += shown_at + n + 2;
}

}  // namespace

void log_hex_end(log_form_state& s, log_form_out& out)
{
    if (s.hex_n == 0)
        return;
    hex_row(s, out, s.direction, s.hex, s.hex_n, s.hex_ms);
    s.hex_n = 0;
}

void log_hex_bytes(log_form_state& s, log_form_out& out, line_direction direction,
                   const uint8_t* bytes, size_t n, long long ms)
{
    for (size_t i = 0; i < n;) {
        // Whole lines straight from the block.
        if (s.hex_n == 0 && n - i >= 16) {
            hex_row(s, out, direction, bytes + i, 16, ms);
            i += 16;
            continue;
        }
        if (s.hex_n == 0)
            s.hex_ms = ms;
        s.hex[s.hex_n++] = bytes[i++];
        if (s.hex_n == 16)
            log_hex_end(s, out);
    }
}
