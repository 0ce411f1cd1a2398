#include <cstring>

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

// The stored zero byte of an extended key ends the line for every reader
// of the buffer: typing after the key and its scan code would be lost
// from what the screen shows.
bool key_cuts_line(const char* buf, int count)
{
    const void* zero = std::memchr(buf, 0, static_cast<size_t>(count));
    return zero != nullptr && static_cast<const char*>(zero) - buf + 2 < count;
}

}  // namespace

namespace {

line_status read_keys(char* buf)
{
    int count = 0;    // bytes stored
    int full = 0;     // a byte found no room: ignore input until BS or Enter
    int dropped = 0;  // a byte found no room: the line is not what was typed
    for (;;) {
        int ch = prompt_key_read();
        if (ch == BS) {
            if (count > 0)
                count = erase_last_char(buf, count);
            full = 0;
        } else if (ch == CR) {
            buf[count] = 0;
            if (count > 0)
                echo_putc(LF);
            if (dropped)
                return line_too_long;
            return key_cuts_line(buf, count) ? line_key_inside : line_whole;
        } else if (full) {
            // ignored
        } else if (count == line_size - 1) {
            // A character that does not fit whole is not kept in part.
            int held = held_char_bytes(buf, count);
            if (held > 0) {
                count -= held;
                echo_forget_held();
            }
            full = dropped = 1;
            echo_putc(BEL);
        } else {
            buf[count++] = static_cast<char>(ch);
            echo_putc(ch);
        }
    }
}

}  // namespace

line_status read_line(char* buf)
{
    line_status status = read_keys(buf);
    // What a script sent meanwhile shows once the prompt is done.
    echo_release();
    return status;
}

const char* line_refusal(line_status status, const char* line, line_use use)
{
    if (status == line_key_inside)
        return use == line_for_name ? "a cursor or function key was typed in it"
                                    : "a cursor or function key was typed in the line";
    if (use == line_for_command) {
        if (status == line_too_long || std::strlen(line) > command_max)
            return "longer than 123 characters";
        return nullptr;
    }
    if (status == line_too_long)
        return "longer than 127 characters";
    for (const char* p = line; *p != 0; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == DEL)
            return "it holds a control character";
    return nullptr;
}
