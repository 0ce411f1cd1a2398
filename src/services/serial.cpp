#include "services/serial.h"

#include <string>

#include "comdrv/control/control.h"
#include "comdrv/control/held.h"
#include "comdrv/driver.h"
#include "comdrv/lent/zmodem_watch.h"
#include "comdrv/record/line_log.h"
#include "os/clock.h"
#include "os/hot_path.h"
#include "os/stamp_text.h"
#include "services/dos_console.h"

namespace {

// The session's port takes line control requests (the comdrv tool's) from
// its first data operation on.
void serve_line_control(uint16_t port, const port_entry& entry)
{
    control_listen(port, entry);
}

// The screen's stamps, their start the session's.
stamp_clock screen_stamps;
bool session_started;

static_assert(serial_stamp_max == stamp_text_max);

}  // namespace

int serial_installed(uint16_t port)
{
    comdrv_on_message(con_write_text);
    line_log_serve();
    zmodem_watch_serve();
    return comdrv_has_port(port);
}

long serial_port_named(const char* name)
{
    return comdrv_port_named(name);
}

const char* serial_name_hidden(const char* name)
{
    static std::string file;
    file = comdrv_name_hidden(name);
    return file.c_str();
}

int serial_present(uint16_t port)
{
    // The driver's lines about its ports reach the screen in order with
    // everything else on it.
    comdrv_on_message(con_write_text);
    line_log_serve();
    zmodem_watch_serve();
    held_serve();
    comdrv_on_port_in_use(serve_line_control);
    if (!session_started) {
        session_started = true;
        screen_stamps.start_ms = wall_ms();
    }
    return comdrv_present(port) ? 1 : 0;
}

const char* serial_absent_reason(uint16_t port)
{
    // Static, so the returned pointer outlives the call; asking about another port overwrites the
    // same string, so a reason that must last has to be copied.
    static std::string reason;
    reason = comdrv_absent_reason(port);
    return reason.c_str();
}

HOT_PATH uint16_t serial_status(uint16_t port)
{
    return comdrv_status(port);
}

int serial_take(uint16_t port)
{
    return comdrv_take(port);
}

HOT_PATH size_t serial_received(uint16_t port, const uint8_t** bytes)
{
    return comdrv_received(port, bytes);
}

HOT_PATH void serial_taken(uint16_t port, size_t n)
{
    comdrv_taken(port, n);
}

HOT_PATH int serial_send(uint16_t port, uint8_t ch)
{
    return comdrv_send(port, ch);
}

void serial_wait_room(uint16_t port)
{
    comdrv_wait_transmit(port);
}

int serial_gone(uint16_t port)
{
    return comdrv_gone(port);
}

size_t serial_script_text(uint16_t port, const uint8_t** bytes)
{
    return comdrv_script_text(port, bytes);
}

const int* serial_script_flag()
{
    return comdrv_script_flag();
}

size_t serial_script_taken(uint16_t port, size_t n, int refused)
{
    return comdrv_script_taken(port, n, refused);
}

const char* serial_charset(uint16_t port)
{
    return comdrv_charset(port);
}

long long serial_arrival(uint16_t port, size_t taken)
{
    long long ms = comdrv_arrival(port, taken);
    return ms >= 0 ? ms : wall_ms();
}

size_t serial_stamp(uint16_t port, long long ms, char* out)
{
    screen_stamps.form = comdrv_stamp_form(port);
    return stamp_text(screen_stamps, ms, out);
}

void serial_stamp_sent(uint16_t)
{
    stamp_note_line(screen_stamps, wall_ms());
}

int serial_hex_width(uint16_t port)
{
    return comdrv_hex_width(port);
}

uint16_t serial_terminal(uint16_t port)
{
    return comdrv_terminal(port);
}

int serial_zmodem_begun(uint16_t port)
{
    return comdrv_zmodem_begun(port);
}

void serial_zmodem_release(uint16_t port)
{
    comdrv_zmodem_release(port);
}

std::string serial_zmodem_dir(uint16_t port)
{
    return comdrv_zmodem_dir(port);
}
