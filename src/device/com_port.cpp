#include "device/com_port.h"

#include "pc/chars.h"
#include "services/bios_serial.h"

int8_t port_no = 0;

namespace {

int last_send_timed_out;

// The service takes the port number in DX, sign-extended.
uint16_t port_dx(int8_t port)
{
    return static_cast<uint16_t>(static_cast<int16_t>(port));
}

}  // namespace

int com_present(int8_t port)
{
    uint16_t ax = bios_serial(serial_presence, 0, port_dx(port));
    return (ax >> 8) == driver_present ? 1 : 0;
}

const char* com_absent_reason(int8_t port)
{
    return bios_serial_absent_reason(port_dx(port));
}

int com_ready()
{
    uint16_t ax = bios_serial(serial_status, 0, port_dx(port_no));
    return (ax >> 8) & line_data_ready;
}

int com_getc()
{
    uint16_t ax = bios_serial(serial_receive, 0, port_dx(port_no));
    int ch = ax & 0xFF;
    return ch == DEL ? BS : ch;
}

void com_putc(int ch)
{
    uint16_t ax = bios_serial(serial_status, 0, port_dx(port_no));
    while ((ax & transmit_ready_mask) != transmit_ready_mask)
        ax = bios_serial(serial_status, 0, port_dx(port_no));
    ax = bios_serial(serial_send, static_cast<uint8_t>(ch), port_dx(port_no));
    last_send_timed_out = (ax >> 8) & line_timeout ? 1 : 0;
}

int com_timed_out()
{
    return last_send_timed_out;
}

int com_settings()
{
    return bios_serial(serial_terminal_settings, 0, port_dx(port_no));
}
