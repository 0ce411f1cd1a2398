#include "device/console.h"

#include <csignal>
#include <cstdarg>
#include <cstddef>

#include "services/dos_console.h"

namespace {

// The one conversion the messages use, %s (and %%), written here: the C
// library's formatter would be the largest piece of it the program
// touches, for a handful of fixed strings.
size_t format(char* out, size_t cap, const char* fmt, va_list ap)
{
    size_t n = 0;
    auto put = [&](char c) {
        // Holds n to at most cap - 1, so a long message is cut: with cap 1024, the 1024th
        // character and all after it are dropped. No zero byte is added; the caller goes by the
        // returned length.
        if (n + 1 < cap)
            out[n++] = c;
    };
    for (const char* f = fmt; *f != 0; ++f) {
        if (*f != '%') {
            put(*f);
        } else if (f[1] == 's') {
            // A null argument prints as nothing.
            for (const char* t = va_arg(ap, const char*); t != nullptr && *t != 0; ++t)
                put(*t);
            ++f;
        } else if (f[1] == '%') {
            put('%');
            ++f;
        } else {
            // The text before this point is still written, the rest of fmt is not.
            break;  // not a conversion the messages use
        }
    }
    return n;
}

void write_message(int handle, const char* fmt, va_list ap)
{
    char text[1024];
    size_t n = format(text, sizeof text, fmt, ap);
    con_write_text(handle, text, n);
}

}  // namespace

void console_init()
{
    con_init();
}

int key_ready()
{
    return con_input_status();
}

int key_input_ended()
{
    return con_input_ended();
}

int key_or_script_wait()
{
    return con_wait_key_or_script();
}

int key_read()
{
    return con_direct_input();
}

std::string_view key_sequence()
{
    const uint8_t* bytes = nullptr;
    size_t n = con_key_sequence(&bytes);
    return std::string_view(reinterpret_cast<const char*>(bytes), n);
}

void screen_putc(int ch)
{
    // The cast keeps the low 8 bits: a char of -1 goes out as 0xFF.
    con_char_output(static_cast<uint8_t>(ch));
}

void screen_write(const uint8_t* bytes, size_t n)
{
    con_block_output(bytes, n);
}

uint8_t* screen_reserve(size_t* room)
{
    return con_output_reserve(room);
}

void screen_commit(size_t n)
{
    con_output_commit(n);
}

int screen_wait_room(int keys)
{
    return con_wait_output_room(keys);
}

void key_settle()
{
    con_settle_input();
}

size_t screen_room_before_key_look()
{
    return con_output_before_look();
}

void echo_putc(int ch)
{
    con_direct_screen(static_cast<uint8_t>(ch));
}

void msg_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_message(1, fmt, ap);
    va_end(ap);
}

void err_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_message(2, fmt, ap);
    va_end(ap);
}

uint16_t get_devinfo(int handle)
{
    return con_get_devinfo(handle);
}

void set_devinfo(int handle, uint16_t word)
{
    con_set_devinfo(handle, word);
}

void ctrl_break_ignore()
{
    std::signal(SIGINT, SIG_IGN);
}

void ctrl_break_default()
{
    std::signal(SIGINT, SIG_DFL);
}

void wait_for_traffic()
{
    con_idle_wait();
}
