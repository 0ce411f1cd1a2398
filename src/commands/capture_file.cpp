#include <cstdio>

#include "commands/commands.h"
#include "device/console.h"
#include "device/files.h"

namespace {

FILE* capture_fp;  // the open capture file, or none
char capture_name[line_size];

// The loop writes the capture in runs of text and single bytes: let the
// disk see blocks.
char capture_buffer[16 * 1024];

// What the answer to the question about an existing file leads to.
enum answer { answer_open, answer_cancel, answer_escape };

answer ask_keys(const char** open_mode)
{
    msg_printf("\nThis file exist. <A>ppend,<W>rite,<C>ancel ? ");
    for (;;) {
        int ch = prompt_key_read();
        switch (ch) {
        case 0:
            key_read();  // the scan code of an extended key
            break;
        case ESC: return answer_escape;
        case 'A':
        case 'a':
            *open_mode = "ab";
            echo_putc(ch);
            return answer_open;
        case 'W':
        case 'w': echo_putc(ch); return answer_open;
        case 'C':
        case 'c': msg_printf("\n"); return answer_cancel;
        default: break;
        }
    }
}

answer ask_existing(const char** open_mode)
{
    answer a = ask_keys(open_mode);
    // What a script sent meanwhile shows once the question is answered.
    echo_release();
    return a;
}

// A capture that cannot take its bytes is closed rather than left to
// look whole.
void write_failed()
{
    msg_printf("\r File Write Error (%s)\n", capture_name);
    std::fclose(capture_fp);
    capture_fp = nullptr;
}

// Returns 0 when its last bytes could not be written.
int close_capture()
{
    int ok = std::fclose(capture_fp) == 0;
    capture_fp = nullptr;
    return ok;
}

}  // namespace

void toggle_capture()
{
    if (capture_fp != nullptr) {
        if (close_capture())
            msg_printf("\nClosed (File Name : %s)\n", capture_name);
        else
            msg_printf("\r File Write Error (%s)\n", capture_name);
        return;
    }

    const char* open_mode;
    for (;;) {
        open_mode = "wb";
        msg_printf("\nWrite file-name: ");
        line_status status = read_line(capture_name);
        if (capture_name[0] == 0) {
            msg_printf("\r                                     \r");
            return;
        }
        if (const char* why = line_refusal(status, capture_name, line_for_name)) {
            msg_printf("\r File name not used: %s\n", why);
            return;
        }
        if (!normal_file_exists(capture_name))
            break;
        answer a = ask_existing(&open_mode);
        if (a == answer_escape)
            return;
        if (a == answer_open)
            break;
    }

    capture_fp = open_capture_file(capture_name, open_mode);
    if (capture_fp == nullptr) {
        msg_printf("\r File Open Error (%s)\n", capture_name);
        return;
    }
    std::setvbuf(capture_fp, capture_buffer, _IOFBF, sizeof capture_buffer);
}

int capture_is_open()
{
    return capture_fp != nullptr;
}

void capture_write(int ch)
{
    if (capture_fp == nullptr)
        return;
    // One thread only: the stream needs no lock per byte.
    if (putc_unlocked(ch, capture_fp) == EOF)
        write_failed();
}

void capture_write_block(const uint8_t* bytes, size_t n)
{
    if (capture_fp == nullptr || n == 0)
        return;
    if (fwrite_unlocked(bytes, 1, n, capture_fp) != n)
        write_failed();
}

void capture_end()
{
    if (capture_fp == nullptr)
        return;
    if (!close_capture())
        msg_printf("\r File Write Error (%s)\n", capture_name);
}
