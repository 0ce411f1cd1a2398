#include "device/com_port.h"

#include <cstring>

#include "pc/chars.h"
#include "services/serial.h"

int8_t port_no = 0;

namespace {

int last_send_timed_out;

// The service takes the port number as 16 bits, sign-extended: port -1
// reaches it as 0xFFFF, port 300 (kept to its low 8 bits, 44) as 44.
uint16_t port_dx(int8_t port)
{
    return static_cast<uint16_t>(static_cast<int16_t>(port));
}

int received_byte(int ch)
{
    return ch == DEL ? BS : ch;
}

}  // namespace

int com_present(int8_t port)
{
    return serial_present(port_dx(port));
}

int com_installed(int8_t port)
{
    return serial_installed(port_dx(port));
}

long com_port_named(const char* name)
{
    return serial_port_named(name);
}

const char* com_name_hidden(const char* name)
{
    return serial_name_hidden(name);
}

const char* com_absent_reason(int8_t port)
{
    return serial_absent_reason(port_dx(port));
}

int com_getc()
{
    return received_byte(serial_take(port_dx(port_no)));
}

size_t com_arrived(const uint8_t** bytes)
{
    return serial_received(port_dx(port_no), bytes);
}

void com_take_run(uint8_t* buf, size_t n)
{
    const uint8_t* bytes = nullptr;
    size_t waiting = serial_received(port_dx(port_no), &bytes);
    if (n > waiting)
        n = waiting;
    std::memcpy(buf, bytes, n);
    // DEL is rare in text: found by a scan rather than tested byte by byte.
    for (uint8_t* del = buf; (del = static_cast<uint8_t*>(std::memchr(del, DEL, n - (del - buf))));)
        *del++ = BS;
    serial_taken(port_dx(port_no), n);
}

void com_putc(int ch)
{
    uint16_t port = port_dx(port_no);
    // Until the port can transmit (THR empty and CTS up), wait for room and
    // ask again.
    while ((serial_status(port) & transmit_ready_mask) != transmit_ready_mask)
        serial_wait_room(port);
    last_send_timed_out = serial_send(port, static_cast<uint8_t>(ch)) ? 0 : 1;
}

int com_timed_out()
{
    return last_send_timed_out;
}

int com_gone()
{
    return serial_gone(port_dx(port_no));
}

size_t com_script_text(const uint8_t** bytes)
{
    return serial_script_text(port_dx(port_no), bytes);
}

const int* com_script_flag()
{
    return serial_script_flag();
}

size_t com_script_taken(size_t n, int refused)
{
    return serial_script_taken(port_dx(port_no), n, refused);
}

const char* com_charset()
{
    return serial_charset(port_dx(port_no));
}

long long com_arrival(size_t taken)
{
    return serial_arrival(port_dx(port_no), taken);
}

int com_settings()
{
    return serial_terminal(port_dx(port_no));
}

int com_zmodem_begun()
{
    return serial_zmodem_begun(port_dx(port_no));
}

void com_zmodem_release()
{
    serial_zmodem_release(port_dx(port_no));
}

std::string com_zmodem_dir()
{
    return serial_zmodem_dir(port_dx(port_no));
}
