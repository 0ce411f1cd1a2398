// A tty's own line controls beyond its settings: the RS-485 mode, and
// dropping what its queues hold.
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "comdrv/kinds/tty.h"
#include "comdrv/table/line_controls.h"

std::string tty_set_rs485(tty_port& port, const rs485_mode& mode, std::string& took)
{
    took.clear();
    // A pseudo-terminal is off, and can be nothing else.
    if (port.pseudo)
        return mode.set == rs485_mode::state::off ? "" : "a pseudo-terminal has no RS-485 mode";
    struct serial_rs485 asked {};
    if (mode.set == rs485_mode::state::on) {
        asked.flags = SER_RS485_ENABLED;
        if (mode.rts_on_send)
            asked.flags |= SER_RS485_RTS_ON_SEND;
        if (mode.rts_after_send)
            asked.flags |= SER_RS485_RTS_AFTER_SEND;
        if (mode.rx_during_tx)
            asked.flags |= SER_RS485_RX_DURING_TX;
        asked.delay_rts_before_send = static_cast<__u32>(mode.delay_before_ms);
        asked.delay_rts_after_send = static_cast<__u32>(mode.delay_after_ms);
    }
    struct serial_rs485 set = asked;
    if (ioctl(port.fd, TIOCSRS485, &set) != 0) {
        int e = errno;
        // A device without the mode is in RS-232 mode already.
        if (mode.set == rs485_mode::state::off && (e == ENOTTY || e == EINVAL))
            return {};
        if (e == ENOTTY || e == EINVAL)
            return std::string("the device has no RS-485 mode (") + std::strerror(e) + ")";
        return std::strerror(e);
    }
    // The kernel gives back what it made of the request (a delay cut to
    // its bound, RTS_ON_SEND for a request with neither RTS flag).
    const __u32 kept = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND |
                       SER_RS485_RX_DURING_TX;
    if ((set.flags & kept) != (asked.flags & kept) ||
        set.delay_rts_before_send != asked.delay_rts_before_send ||
        set.delay_rts_after_send != asked.delay_rts_after_send) {
        rs485_mode got;
        got.set = (set.flags & SER_RS485_ENABLED) ? rs485_mode::state::on : rs485_mode::state::off;
        got.rts_on_send = (set.flags & SER_RS485_RTS_ON_SEND) != 0;
        got.rts_after_send = (set.flags & SER_RS485_RTS_AFTER_SEND) != 0;
        got.rx_during_tx = (set.flags & SER_RS485_RX_DURING_TX) != 0;
        got.delay_before_ms = static_cast<long>(set.delay_rts_before_send);
        got.delay_after_ms = static_cast<long>(set.delay_rts_after_send);
        took = rs485_text(got);
    }
    return {};
}

std::string tty_discard(tty_port& port, long& in, long& out)
{
    int waiting_in = 0, waiting_out = 0;
    in = ioctl(port.fd, TIOCINQ, &waiting_in) == 0 ? waiting_in : -1;
    out = ioctl(port.fd, TIOCOUTQ, &waiting_out) == 0 ? waiting_out : -1;
    if (tcflush(port.fd, TCIOFLUSH) != 0)
        return std::strerror(errno);
    return {};
}
