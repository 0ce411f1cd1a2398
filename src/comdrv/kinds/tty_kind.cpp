// Serial devices and pseudo-terminals as a kind of port.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/kinds/pty_guard.h"
#include "comdrv/kinds/tty.h"
#include "comdrv/kinds/tty_identity.h"
#include "comdrv/kinds/usb_form.h"

namespace {

// Returns a heap-allocated tty_port as the opaque pointer the other functions cast back, or null
// with `error` set. The unnamed int is the timeout, which this kind does not use. `at` stays empty
// unless the entry names an adapter by what it is, so an empty `at.device` below means "use the
// entry as given".
void* tty_kind_open(const port_entry& entry, const open_context& context, std::string& error, int)
{
    // An adapter named by what it is: its node now.
    port_entry at;
    if (tty_is_usb_form(entry.device)) {
        at = entry;
        at.device = tty_usb_resolve(entry.device, error);
        if (at.device.empty())
            return nullptr;
    }
    // Waiting for the board's pseudo-terminal, another program's is not it.
    if (entry.wait && context.waited_as != nullptr) {
        // Asked before the port object exists, so a refusal has nothing to close or free. The
        // check gets the resolved node where there is one, not the name in the entry.
        std::string why =
            tty_pty_refusal(at.device.empty() ? entry.device : at.device, *context.waited_as);
        if (!why.empty()) {
            error = open_not_taken_prefix + why;
            return nullptr;
        }
    }
    auto* port = new (std::nothrow) tty_port;
    if (port == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // When tty_open fails, only the object is deleted here; tty_close is not called.
    if (!tty_open(*port, at.device.empty() ? entry : at, error)) {
        delete port;
        return nullptr;
    }
    // Modem line settings on a pseudo-terminal bring a warning, not a failure: the port is still
    // returned open.
    std::string lines = modem_settings_text(entry);
    if (port->pseudo && !lines.empty())
        open_warn(context, lines + " not set: a pseudo-terminal has no modem lines");
    return port;
}

// Hands out what the port object holds, so it needs no device access and still answers after a
// hang-up, as long as the port has not been closed.
std::string tty_kind_identity(void* p, std::string& identity)
{
    auto* port = static_cast<tty_port*>(p);
    identity = port->identity;
    return port->never;
}

// Only the device that hung up: an adapter under whatever node it has now,
// never another device that was given its name.
void* tty_kind_reopen(const port_entry& entry, const std::string& identity,
                      const open_context& context, std::string& error, int timeout_ms)
{
    // Named by what it is, the adapter is found by that again.
    if (tty_is_usb_form(entry.device))
        return tty_kind_open(entry, context, error, timeout_ms);
    // An adapter opened as /dev/ttyUSB0 that comes back as /dev/ttyUSB1 gives the second path
    // here. The entry's settings are then copied and only the device is replaced.
    std::string path = tty_identity_find(entry.device, identity);
    if (path.empty()) {
        error = "not the device that was lost";
        return nullptr;
    }
    port_entry at = entry;
    at.device = path;
    return tty_kind_open(at, context, error, timeout_ms);
}

// Returns the bytes read, 0 when there is nothing to read yet, or -1 with errno set. `n` must be
// above 0, because a zero-length read would be taken for a hang-up.
long tty_kind_read(void* p, uint8_t* buf, size_t n)
{
    ssize_t r = ::read(static_cast<tty_port*>(p)->fd, buf, n);
    if (r > 0)
        return r;
    if (r == 0) {
        // A tty reads end of file only when it has hung up.
        errno = EIO;
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

// May take fewer than `n` bytes: if 60 of 100 are accepted it returns 60, and the caller still has
// 40 to send. A full queue gives 0, not an error.
long tty_kind_write(void* p, const uint8_t* buf, size_t n)
{
    ssize_t r = ::write(static_cast<tty_port*>(p)->fd, buf, n);
    if (r >= 0)
        return r;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return 0;
    return -1;
}

int tty_kind_cts(void* p)
{
    return tty_cts(*static_cast<tty_port*>(p));
}

int tty_kind_fd(void* p)
{
    return static_cast<tty_port*>(p)->fd;
}

int tty_kind_pauses_sender(void* p)
{
    return static_cast<tty_port*>(p)->pauses_sender ? 1 : 0;
}

void tty_kind_close(void* p)
{
    // tty_close works on the object, so it must come before the delete; the pointer is dead
    // afterwards.
    auto* port = static_cast<tty_port*>(p);
    tty_close(*port);
    delete port;
}

std::string tty_kind_set_break(void* p, bool on)
{
    return tty_set_break(*static_cast<tty_port*>(p), on);
}

std::string tty_kind_configure(void* p, const port_entry& change, std::string& text)
{
    return tty_reconfigure(*static_cast<tty_port*>(p), change, text);
}

std::string tty_kind_modem_lines(void* p, unsigned& lines, unsigned& known)
{
    // Set before the query, so the mask is filled in even when reading the lines fails.
    known = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI | TIOCM_DTR | TIOCM_RTS;
    return tty_modem_lines(*static_cast<tty_port*>(p), lines);
}

std::string tty_kind_set_line(void* p, unsigned line, bool on)
{
    return tty_set_line(*static_cast<tty_port*>(p), line, on);
}

// `took` stays empty unless the driver settled on a mode other than the one asked for.
std::string tty_kind_set_rs485(void* p, const rs485_mode& mode, std::string& took)
{
    return tty_set_rs485(*static_cast<tty_port*>(p), mode, took);
}

// The counts are read before the flush and are -1 where the device cannot tell, so bytes arriving
// in between are dropped uncounted.
std::string tty_kind_discard(void* p, long& in, long& out)
{
    return tty_discard(*static_cast<tty_port*>(p), in, out);
}

}  // namespace

// Filled by position, so the order must match the members of port_ops; a null stands for an
// operation this kind does not supply.
const port_ops tty_port_ops = {"tty",
                               tty_kind_open,
                               tty_kind_read,
                               tty_kind_write,
                               tty_kind_cts,
                               tty_kind_fd,
                               tty_kind_close,
                               nullptr,
                               tty_kind_pauses_sender,
                               tty_kind_set_break,
                               tty_kind_configure,
                               tty_kind_modem_lines,
                               tty_kind_set_line,
                               nullptr,
                               nullptr,
                               tty_kind_identity,
                               tty_kind_reopen,
                               nullptr,
                               tty_kind_set_rs485,
                               tty_kind_discard};
