#include "device/console.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>

#include "platform/dos_console.h"

namespace {

void write_message(int handle, const char* fmt, va_list ap)
{
    char text[1024];
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) >= sizeof text)
        n = sizeof text - 1;
    con_write_text(handle, text, static_cast<size_t>(n));
}

}  // namespace

int key_ready()
{
    return con_input_status();
}

int key_read()
{
    return con_direct_input();
}

void screen_putc(int ch)
{
    con_char_output(static_cast<uint8_t>(ch));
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
