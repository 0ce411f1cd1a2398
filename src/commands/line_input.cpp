#include "commands/commands.h"
#include "device/console.h"
#include "device/prompt_text.h"

char cmd_line[line_size];

namespace {

// Takes back the last character typed, all of its bytes, and blanks the
// columns its echo took.
int erase_last_char(char* buf, int count)
{
    int cells;
    int bytes = last_char_bytes(buf, count, &cells);
    if (bytes <= 0 || bytes > count)
        bytes = 1;
    for (int i = 0; i < cells; i++)
        msg_printf("\b \b");
    echo_forget_held();
    return count - bytes;
}

}  // namespace

void read_line(char* buf)
{
    int count = 0;  // bytes stored
    int full = 0;   // a byte found no room: ignore input until BS or Enter
    for (;;) {
        int ch = key_read();
        if (ch == BS) {
            if (count > 0)
                count = erase_last_char(buf, count);
            full = 0;
        } else if (ch == CR) {
            buf[count] = 0;
            if (count > 0)
                echo_putc(LF);
            return;
        } else if (full) {
            // ignored
        } else if (count == line_size - 1) {
            // A character that does not fit whole is not kept in part.
            int held = held_char_bytes(buf, count);
            if (held > 0) {
                count -= held;
                echo_forget_held();
            }
            full = 1;
        } else {
            buf[count++] = static_cast<char>(ch);
            echo_putc(ch);
        }
    }
}
