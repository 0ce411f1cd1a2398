// A tty serial port.
//
// Only what the entry names is changed: a port left at its defaults keeps
// the speed, frame and hardware flow control that the system (stty, udev, a
// previous program) gave it, as the driver of old used the port as it found
// it. Software flow control is the exception: it is on only when the entry
// says xonxoff, because a tty opens with IXON on and the line discipline
// would take every XON and XOFF byte out of the data.
#include "comdrv/kinds/tty.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "comdrv/kinds/tty_identity.h"
#include "comdrv/kinds/tty_lock.h"
#include "comdrv/kinds/tty_speed.h"
#include "comdrv/table/speeds.h"

using namespace kinds;

namespace {

// cfmakeraw without its CS8 and parity change: the frame is the entry's
// business.
void make_raw(struct termios& t)
{
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

void apply_frame(struct termios& t, const port_entry& entry)
{
    if (entry.data_bits >= 5 && entry.data_bits <= 8) {
        static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | sizes[entry.data_bits - 5];
    }
    if (entry.parity != 0) {
        t.c_cflag &= ~tcflag_t(PARENB | PARODD | CMSPAR);
        switch (entry.parity) {
        case 'E': t.c_cflag |= PARENB; break;
        case 'O': t.c_cflag |= PARENB | PARODD; break;
        // With CMSPAR the parity bit is fixed: PARODD makes it a one (mark).
        case 'M': t.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case 'S': t.c_cflag |= PARENB | CMSPAR; break;
        default: break;
        }
    }
    if (entry.stop_bits == 1)
        t.c_cflag &= ~tcflag_t(CSTOPB);
    if (entry.stop_bits == 2)
        t.c_cflag |= CSTOPB;
}

void apply_flow(struct termios& t, flow_control flow)
{
    switch (flow) {
    case flow_control::unset: t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY); return;
    case flow_control::none:
        t.c_cflag &= ~tcflag_t(CRTSCTS);
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        return;
    case flow_control::rtscts:
        t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
        return;
    case flow_control::xonxoff:
        t.c_cflag &= ~tcflag_t(CRTSCTS);
        t.c_iflag |= IXON | IXOFF;
        return;
    }
}

bool entry_is_sane(const port_entry& entry, std::string& error)
{
    if (!entry.error.empty()) {
        error = entry.error;
        return false;
    }
    if (entry.kind != port_kind::tty) {
        error = "not a tty port";
        return false;
    }
    if ((entry.data_bits != 0 && (entry.data_bits < 5 || entry.data_bits > 8)) ||
        (entry.stop_bits != 0 && entry.stop_bits != 1 && entry.stop_bits != 2) ||
        (entry.parity != 0 && std::strchr("NEOMS", entry.parity) == nullptr)) {
        error = "bad frame";
        return false;
    }
    return true;
}

// Why a device did not open; for a permission problem, what usually mends it.
std::string open_error(const std::string& device, int err)
{
    if (err == EBUSY) {
        // The tty is in exclusive mode: another program has it, or one that
        // died left the mode on a pseudo-terminal whose far end keeps it.
        std::string holder = port_holder(device);
        return holder.empty() ? "in exclusive mode (TIOCEXCL) with no holder to be seen"
                              : "in use by " + holder;
    }
    return tty_access_error(device, err);
}

}  // namespace

std::string tty_access_error(const std::string& device, int err)
{
    std::string reason = std::strerror(err);
    struct stat st;
    if ((err == EACCES || err == EPERM) && stat(device.c_str(), &st) == 0) {
        if (const struct group* g = getgrgid(st.st_gid); g != nullptr && st.st_gid != 0)
            reason += std::string(" (the device belongs to group ") + g->gr_name +
                      "; add your user to it and log in again)";
    }
    return reason;
}

namespace {

bool fail(tty_port& port, std::string& error, std::string reason)
{
    error = std::move(reason);
    tty_close(port);
    return false;
}

}  // namespace

struct termios tty_settings(const struct termios& found, const port_entry& entry)
{
    struct termios t = found;
    make_raw(t);
    speed_t code = 0;
    if (entry.speed != 0 && speed_code(entry.speed, code)) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    apply_frame(t, entry);
    apply_flow(t, entry.flow);
    // An entry that sets a modem line wants it kept: the hang-up on the
    // last close would drop DTR and RTS, and the next open raise them, a
    // pulse that resets many boards.
    if (entry.dtr != line_level::unset || entry.rts != line_level::unset)
        t.c_cflag &= ~tcflag_t(HUPCL);
    return t;
}

namespace {

// Linux numbers the slave sides of pseudo-terminals under majors 136-143.
bool is_pseudo_terminal(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

}  // namespace

namespace {

// A rate outside the standard list is set through termios2; what the
// device reports back must be the rate asked for, within what a UART's
// divisor makes of it (2%).
std::string set_other_rate(int fd, long rate)
{
    std::string why = tty_set_rate(fd, rate);
    if (!why.empty())
        return "speed " + std::to_string(rate) + " not accepted: " + why;
    long actual = tty_rate(fd);
    long off = actual > rate ? actual - rate : rate - actual;
    if (off * 50 > rate)
        return "speed " + std::to_string(rate) + " not accepted (actual " + std::to_string(actual) +
               ")";
    return {};
}

// The speed the device has now against the one asked for: "" when taken.
std::string check_rate(int fd, const struct termios& actual, long rate, speed_t code)
{
    if (rate == 0 || (cfgetospeed(&actual) == code && cfgetispeed(&actual) == code))
        return {};
    return "speed " + std::to_string(rate) + " not accepted (actual " +
           std::to_string(tty_rate(fd)) + ")";
}

// The modem lines the entry sets, as the first thing done to the device.
std::string set_entry_lines(tty_port& port, const port_entry& entry)
{
    for (auto [level, line] : {std::pair{entry.dtr, TIOCM_DTR}, std::pair{entry.rts, TIOCM_RTS}}) {
        if (level == line_level::unset)
            continue;
        std::string why = tty_set_line(port, static_cast<unsigned>(line), level == line_level::on);
        if (!why.empty())
            return std::string(line == TIOCM_DTR ? "dtr=" : "rts=") +
                   (level == line_level::on ? "on" : "off") + ": " + why;
    }
    return {};
}

}  // namespace

bool tty_open(tty_port& port, const port_entry& entry, std::string& error)
{
    tty_close(port);
    if (!entry_is_sane(entry, error))
        return false;
    speed_t code = 0;
    bool standard = entry.speed == 0 || speed_code(entry.speed, code);

    port.fd = open(entry.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port.fd < 0) {
        error = open_error(entry.device, errno);
        return false;
    }
    if (!isatty(port.fd))
        return fail(port, error, "not a tty");
    port.pseudo = is_pseudo_terminal(port.fd);
    if (!port_lock_acquire(entry.device, port.fd, error))
        return fail(port, error, error);
    port.locked = entry.device;
    // The open itself raised DTR and RTS; the entry's levels follow at
    // once, before a byte moves and before the settings, but only on a
    // port that is ours: another program's lines are not touched.
    if (std::string why = port.pseudo ? std::string() : set_entry_lines(port, entry); !why.empty())
        return fail(port, error, why);
    if (tcgetattr(port.fd, &port.original) != 0)
        return fail(port, error, std::strerror(errno));
    port.have_original = true;
    port.original_rate = tty_rate(port.fd);

    struct termios t = tty_settings(port.original, entry);
    if (tcsetattr(port.fd, TCSANOW, &t) != 0)
        return fail(port, error, std::strerror(errno));
    if (!standard)
        if (std::string why = set_other_rate(port.fd, entry.speed); !why.empty())
            return fail(port, error, why);

    // tcsetattr succeeds when any part of the change took; a UART that
    // cannot do the speed keeps its old one.
    struct termios actual;
    if (tcgetattr(port.fd, &actual) != 0)
        return fail(port, error, std::strerror(errno));
    if (standard)
        if (std::string why = check_rate(port.fd, actual, entry.speed, code); !why.empty())
            return fail(port, error, why);
    port.keep_lines = entry.dtr != line_level::unset || entry.rts != line_level::unset;
    port.pauses_sender =
        port.pseudo || (actual.c_cflag & CRTSCTS) != 0 || (actual.c_iflag & IXOFF) != 0;
    // Now, while its by-id name and sysfs entry are there: an adapter
    // unplugged has neither.
    port.identity = tty_identity(entry.device, port.never);
    return true;
}

void tty_close(tty_port& port)
{
    if (port.fd < 0)
        return;
    // Not TCSADRAIN: on a line held up by flow control the drain would
    // never end, and closing must not hang.
    if (port.have_original) {
        struct termios back = port.original;
        // Lines the entry set stay as they are through the close.
        if (port.keep_lines)
            back.c_cflag &= ~tcflag_t(HUPCL);
        tcsetattr(port.fd, TCSANOW, &back);
        // A speed outside the standard list comes back through termios2.
        if (speed_rate(cfgetospeed(&port.original)) == 0 && cfgetospeed(&port.original) != B0 &&
            port.original_rate != 0)
            tty_set_rate(port.fd, port.original_rate);
    }
    if (!port.locked.empty())
        port_lock_release(port.locked, port.fd);
    close(port.fd);
    port = tty_port{};
}

int tty_cts(const tty_port& port)
{
    int lines = 0;
    // Pseudo-terminals and some adapters have no modem lines to read.
    if (ioctl(port.fd, TIOCMGET, &lines) != 0)
        return 1;
    return (lines & TIOCM_CTS) ? 1 : 0;
}

std::string tty_settings_text(const struct termios& t, long device_rate)
{
    // glibc keeps one speed for both directions in the termios it hands
    // out; one outside the standard list only the device can tell.
    long rate = speed_rate(cfgetospeed(&t));
    if (rate == 0 && cfgetospeed(&t) != B0)
        rate = device_rate;
    std::string text = rate != 0 || cfgetospeed(&t) == B0 ? std::to_string(rate) : "?";

    static constexpr char sizes[] = {'5', '6', '7', '8'};
    tcflag_t size = t.c_cflag & CSIZE;
    char data = size == CS5 ? sizes[0] : size == CS6 ? sizes[1] : size == CS7 ? sizes[2] : sizes[3];
    char parity = 'N';
    if (t.c_cflag & PARENB) {
        if (t.c_cflag & CMSPAR)
            parity = (t.c_cflag & PARODD) ? 'M' : 'S';
        else
            parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    }
    text += ' ';
    text += data;
    text += parity;
    text += (t.c_cflag & CSTOPB) ? '2' : '1';

    bool rtscts = (t.c_cflag & CRTSCTS) != 0;
    bool xonxoff = (t.c_iflag & (IXON | IXOFF)) != 0;
    text += rtscts && xonxoff ? " rtscts+xonxoff"
            : rtscts          ? " rtscts"
            : xonxoff         ? " xonxoff"
                              : " none";
    return text;
}

// The kernel takes a BREAK or a modem line change on a pseudo-terminal
// without complaint and does nothing with it: say so rather than pretend.
std::string tty_set_break(tty_port& port, bool on)
{
    if (port.pseudo)
        return "a pseudo-terminal carries no BREAK";
    if (ioctl(port.fd, on ? TIOCSBRK : TIOCCBRK) != 0)
        return std::strerror(errno);
    return {};
}

std::string tty_reconfigure(tty_port& port, const port_entry& change, std::string& text)
{
    bool sets_lines = change.dtr != line_level::unset || change.rts != line_level::unset;
    if (sets_lines && port.pseudo)
        return "a pseudo-terminal has no modem lines";
    speed_t code = 0;
    bool standard = change.speed == 0 || speed_code(change.speed, code);
    struct termios found;
    if (tcgetattr(port.fd, &found) != 0)
        return std::strerror(errno);
    long found_rate = tty_rate(port.fd);
    if (change.speed == 0 && change.data_bits == 0 && change.flow == flow_control::unset) {
        // The modem lines alone: the line's settings stay as they are, but
        // for the hang-up on close, which would drop the lines again.
        if (std::string why = set_entry_lines(port, change); !why.empty())
            return why;
        found.c_cflag &= ~tcflag_t(HUPCL);
        tcsetattr(port.fd, TCSANOW, &found);
        port.keep_lines = true;
        text = tty_settings_text(found, found_rate);
        return {};
    }
    // All or nothing: what the device did not take (a UART without the
    // speed, a pseudo-terminal that is always 8N1) puts the port back.
    auto put_back = [&] {
        tcsetattr(port.fd, TCSANOW, &found);
        if (speed_rate(cfgetospeed(&found)) == 0 && cfgetospeed(&found) != B0)
            tty_set_rate(port.fd, found_rate);
    };
    struct termios t = tty_settings(found, change);
    if (change.flow == flow_control::unset) {
        // A change that names no flow control keeps the one in force: a
        // new speed leaves xonxoff or rtscts as they were.
        constexpr tcflag_t soft = IXON | IXOFF | IXANY;
        t.c_iflag = (t.c_iflag & ~soft) | (found.c_iflag & soft);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CRTSCTS)) | (found.c_cflag & CRTSCTS);
    }
    if (tcsetattr(port.fd, TCSANOW, &t) != 0)
        return std::strerror(errno);
    if (!standard)
        if (std::string why = set_other_rate(port.fd, change.speed); !why.empty()) {
            put_back();
            return why;
        }
    struct termios actual;
    if (tcgetattr(port.fd, &actual) != 0)
        return std::strerror(errno);
    if (standard)
        if (std::string why = check_rate(port.fd, actual, change.speed, code); !why.empty()) {
            put_back();
            return why;
        }
    constexpr tcflag_t line_cflags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    if ((t.c_cflag & line_cflags) != (actual.c_cflag & line_cflags) ||
        (t.c_iflag & (IXON | IXOFF)) != (actual.c_iflag & (IXON | IXOFF))) {
        put_back();
        return "not taken by the device: " + tty_settings_text(t) + " asked, " +
               tty_settings_text(actual) + " given; nothing changed";
    }
    if (std::string why = set_entry_lines(port, change); !why.empty())
        return why;
    port.keep_lines |= sets_lines;
    port.pauses_sender =
        port.pseudo || (actual.c_cflag & CRTSCTS) != 0 || (actual.c_iflag & IXOFF) != 0;
    text = tty_settings_text(actual, tty_rate(port.fd));
    return {};
}

std::string tty_modem_lines(const tty_port& port, unsigned& lines)
{
    if (port.pseudo)
        return "a pseudo-terminal has no modem lines";
    int bits = 0;
    if (ioctl(port.fd, TIOCMGET, &bits) != 0)
        return std::string("the device has no modem lines to read (") + std::strerror(errno) + ")";
    lines = static_cast<unsigned>(bits);
    return {};
}

std::string tty_set_line(tty_port& port, unsigned line, bool on)
{
    if (port.pseudo)
        return "a pseudo-terminal has no modem lines";
    int bits = static_cast<int>(line);
    if (ioctl(port.fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0)
        return std::strerror(errno);
    return {};
}
