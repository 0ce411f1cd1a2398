// show=hex: what arrives shown as rows of hex and characters, show=hexN
// bytes a row (16 unless it says): "6c 6f 67 69 6e 3a 20 ...  login: ",
// each row stamped with its first byte's arrival when stamp= is on. A row
// ends when it is full or when what arrived has all been shown, so that
// nothing waits unseen; the characters are printable ASCII, '.' for any
// other byte. The screen is the only thing that changes: the capture gets
// what it gets without show=hex (each CR with its LF, unless cr=cr; a
// bare LF as CR LF with lf=crlf).
#include <algorithm>

#include "commands/commands.h"
#include "device/arrival_stamp.h"
#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

constexpr size_t block_max = 1024;  // the most taken at once

const char hex_digits[] = "0123456789abcdef";

bool after_cr;  // the last byte captured was a CR: an LF next is its pair

// One row of the hex view, its line end included.
void show_row(const uint8_t* bytes, size_t n, size_t width, int settings)
{
    if (settings & term_stamp)
        stamp_row(n);
    char row[4 * 256 + 8];
    size_t at = 0;
    for (size_t i = 0; i < width; ++i) {
        if (i < n) {
            row[at++] = hex_digits[bytes[i] >> 4];
            row[at++] = hex_digits[bytes[i] & 0x0f];
        } else {
            row[at++] = ' ';
            row[at++] = ' ';
        }
        row[at++] = ' ';
    }
    row[at++] = ' ';
    for (size_t i = 0; i < n; ++i)
        row[at++] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
    row[at++] = CR;
    row[at++] = LF;
    screen_write(reinterpret_cast<const uint8_t*>(row), at);
}

// The n bytes as taken (DEL as BS) into the capture, with the line ends
// the screen would have given them.
void capture_taken(const uint8_t* taken, size_t n, int settings)
{
    bool add_lf = !(settings & term_cr_only);
    bool bare_lf = (settings & term_lf_crlf) != 0;
    uint8_t out[3 * block_max];
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t ch = taken[i];
        if (ch == LF && bare_lf && !after_cr)
            out[count++] = CR;
        out[count++] = ch;
        if (ch == CR && add_lf)
            out[count++] = LF;
        after_cr = ch == CR;
    }
    capture_write_block(out, count);
}

}  // namespace

int receive_hex(const uint8_t* waiting, size_t n, int settings)
{
    size_t width = static_cast<size_t>(std::clamp(com_hex_width(), 1, 64));
    n = std::min({n, block_max, width * 16});
    // The bytes as they arrived, for the screen, before they are taken.
    uint8_t arrived[block_max];
    std::copy(waiting, waiting + n, arrived);
    uint8_t taken[block_max];
    for (size_t at = 0; at < n;) {
        size_t row = std::min(width, n - at);
        com_take_run(taken + at, row);
        show_row(arrived + at, row, width, settings);
        at += row;
    }
    if (capture_is_open())
        capture_taken(taken, n, settings);
    return 1;
}
