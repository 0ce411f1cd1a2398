#include "platform/bios_serial.h"

#include "platform/comdrv.h"
#include "platform/dos_console.h"

namespace {

// A status query that repeats one which found the port unable to transmit,
// with nothing else asked of the console or the service in between, is the
// caller waiting to transmit: the driver then waits for room in the
// platform before answering, instead of letting the caller spin.
bool refused_last;
unsigned long activity_at_refusal;

uint16_t status(uint16_t port)
{
    if (refused_last && activity_at_refusal == con_activity())
        comdrv_wait_transmit(port);
    uint16_t ax = comdrv_status(port);
    refused_last = !((ax >> 8) & line_thr_empty) || !(ax & modem_cts);
    activity_at_refusal = con_activity();
    return ax;
}

}  // namespace

uint16_t bios_serial(uint8_t ah, uint8_t al, uint16_t dx)
{
    if (ah == serial_status)
        return status(dx);
    refused_last = false;
    switch (ah) {
    case serial_presence:
        return comdrv_present(dx) ? static_cast<uint16_t>(driver_present << 8) : 0;
    case serial_receive: {
        int ch = comdrv_take(dx);
        if (ch < 0)
            return line_timeout << 8;
        return static_cast<uint16_t>(ch);
    }
    case serial_send:
        return comdrv_send(dx, al) ? al : static_cast<uint16_t>(line_timeout << 8 | al);
    default:
        return 0;
    }
}
