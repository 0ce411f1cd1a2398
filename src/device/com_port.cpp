#include "device/com_port.h"

#include "platform/bios_serial.h"
#include "session/shared.h"

namespace {

constexpr uint16_t transmit_ready_mask = 0x2010;  // THR empty and CTS

int last_send_timed_out;

uint16_t port_dx()
{
    return static_cast<uint16_t>(static_cast<int16_t>(port_no));
}

}  // namespace

int com_present(uint16_t port)
{
    uint16_t ax = bios_serial(serial_presence, 0, port);
    return (ax >> 8) == driver_present ? 1 : 0;
}

int com_ready()
{
    uint16_t ax = bios_serial(serial_status, 0, port_dx());
    return (ax >> 8) & line_data_ready;
}

int com_getc()
{
    uint16_t ax = bios_serial(serial_receive, 0, port_dx());
    int ch = ax & 0xFF;
    return ch == DEL ? BS : ch;
}

void com_putc(int ch)
{
    uint16_t ax = bios_serial(serial_status, 0, port_dx());
    while ((ax & transmit_ready_mask) != transmit_ready_mask)
        ax = bios_serial(serial_status, 0, port_dx());
    ax = bios_serial(serial_send, static_cast<uint8_t>(ch), port_dx());
    last_send_timed_out = (ax >> 8) & line_timeout ? 1 : 0;
}

int com_timed_out()
{
    return last_send_timed_out;
}
