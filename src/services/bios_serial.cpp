#include "services/bios_serial.h"

#include <string>

#include "comdrv/driver.h"
#include "os/hot_path.h"
#include "services/dos_console.h"

namespace {

// A status query that repeats one which found the port unable to transmit,
// with nothing else asked of the console or the service in between, is the
// caller waiting to transmit: the driver then waits for room in the
// platform before answering, instead of letting the caller spin.
bool refused_last;
unsigned long activity_at_refusal;

[[gnu::noinline]] uint16_t status(uint16_t port)
{
    if (refused_last && activity_at_refusal == con_activity())
        comdrv_wait_transmit(port);
    uint16_t ax = comdrv_status(port);
    refused_last = (ax & transmit_ready_mask) != transmit_ready_mask;
    if (refused_last) {
        activity_at_refusal = con_activity();
        con_count_next_look();
    }
    return ax;
}

[[gnu::noinline]] uint16_t other_function(uint8_t ah, uint8_t al, uint16_t dx)
{
    refused_last = false;
    switch (ah) {
    case serial_presence:
        // The driver's lines about its ports reach the screen in order
        // with everything else on it.
        comdrv_on_message(con_write_text);
        return comdrv_present(dx) ? static_cast<uint16_t>(driver_present << 8) : 0;
    case serial_receive: {
        int ch = comdrv_take(dx);
        return ch < 0 ? static_cast<uint16_t>(line_timeout << 8) : static_cast<uint16_t>(ch);
    }
    case serial_send:
        return comdrv_send(dx, al) ? al : static_cast<uint16_t>(line_timeout << 8 | al);
    default: return 0;
    }
}

}  // namespace

const char* bios_serial_absent_reason(uint16_t dx)
{
    static std::string reason;
    reason = comdrv_absent_reason(dx);
    return reason.c_str();
}

// Called once or twice for every byte that passes: the common cases are
// answered without a call, the rest by the full path.
HOT_PATH uint16_t bios_serial(uint8_t ah, uint8_t al, uint16_t dx)
{
    if (ah == serial_status) {
        uint16_t ax;
        // A quick answer is never a refusal, so it needs no streak check.
        if (comdrv_status_quick(dx, &ax))
            return ax;
        return status(dx);
    }
    if (ah == serial_receive) {
        int ch = comdrv_take_quick(dx);
        if (ch >= 0) {
            refused_last = false;
            return static_cast<uint16_t>(ch);
        }
    } else if (ah == serial_send && comdrv_send_quick(dx, al)) {
        refused_last = false;
        return al;
    } else if (ah == serial_terminal_settings) {
        // Asks nothing of the port: the transmit streak goes on.
        return comdrv_terminal(dx);
    }
    return other_function(ah, al, dx);
}
