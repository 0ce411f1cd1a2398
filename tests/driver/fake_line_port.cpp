// In place of serial devices: a line that keeps arriving whether it is read
// or not, as a UART without flow control does. Its bytes come from the
// write end of a pipe (`fake_line_input`); what is sent is kept in
// `fake_line_sent`.
#include "driver/fake_line_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/table/line_controls.h"

// A pipe stands in for the device: line_open creates it, line_read takes from its read end, and
// fake_line_ops hands these functions to the driver as a port kind. Tests steer the line through
// the globals here and read back from them what the driver asked for. There is one set of this
// state, so one line can be open at a time, and neither opening nor closing clears the recorded
// calls, sent bytes or modem lines.
int fake_line_input = -1;
std::vector<std::string> fake_line_calls;
std::string fake_line_sent;
unsigned fake_line_modem = TIOCM_CTS;
port_entry fake_line_entry;
std::string fake_line_rs485_refusal;
bool fake_line_full;
long fake_line_queued_out;

namespace {

int read_end = -1;
bool hung_up;

void* line_open(const port_entry& entry, const open_context&, std::string& error, int)
{
    fake_line_entry = entry;
    hung_up = false;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = "no pipe";
        return nullptr;
    }
    read_end = p[0];
    fake_line_input = p[1];
    return &read_end;
}

long line_read(void*, uint8_t* buf, size_t n)
{
    // Tested before the pipe, so bytes written after a hang-up are not delivered: they only make
    // the descriptor readable, which leads the driver to this EIO. The next open clears the flag.
    if (hung_up) {
        errno = EIO;
        return -1;
    }
    ssize_t r = read(read_end, buf, n);
    if (r >= 0)
        return r;
    // The pipe is non-blocking: empty gives EAGAIN, reported as 0 bytes rather than as a failure.
    return errno == EAGAIN ? 0 : -1;
}

long line_write(void*, const uint8_t* buf, size_t n)
{
    // Nothing is accepted, so the bytes remain the caller's to send later.
    if (fake_line_full)
        return 0;
    fake_line_sent.append(reinterpret_cast<const char*>(buf), n);
    return static_cast<long>(n);
}

int line_cts(void*)
{
    return (fake_line_modem & TIOCM_CTS) != 0 ? 1 : 0;
}

int line_fd(void*)
{
    return read_end;
}

void line_close(void*)
{
    close(read_end);
    close(fake_line_input);
    read_end = fake_line_input = -1;
}

int line_pauses_sender(void*)
{
    return 0;
}

std::string line_set_break(void*, bool on)
{
    fake_line_calls.push_back(on ? "break on" : "break off");
    return {};
}

std::string line_configure(void*, const port_entry& change, std::string& text)
{
    // Zero data bits means the change leaves the frame alone; 7, 'E' and 1 give "7E1".
    std::string frame = change.data_bits == 0
                            ? "-"
                            : std::string{char('0' + change.data_bits), change.parity,
                                          char('0' + change.stop_bits)};
    // Indexed by the number behind flow_control, so the order must match that enum.
    const char* flows[] = {"-", "none", "rtscts", "xonxoff"};
    std::string call = "configure " + (change.speed ? std::to_string(change.speed) : "-") + " " +
                       frame + " " + flows[static_cast<int>(change.flow)];
    std::string lines = modem_settings_text(change);
    if (!lines.empty())
        call += " " + lines;
    fake_line_calls.push_back(call);
    // Drops the ten characters of "configure ", leaving for example "19200 7E1 rtscts".
    text = call.substr(10);
    return {};
}

std::string line_modem_lines(void*, unsigned& lines, unsigned& known)
{
    lines = fake_line_modem;
    known = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI | TIOCM_DTR | TIOCM_RTS;
    return {};
}

std::string line_set_line(void*, unsigned line, bool on)
{
    fake_line_calls.push_back(std::string(line == TIOCM_DTR   ? "DTR"
                                          : line == TIOCM_RTS ? "RTS"
                                                              : "?") +
                              (on ? " on" : " off"));
    return {};
}

std::string line_set_rs485(void*, const rs485_mode& mode, std::string&)
{
    // A refused mode is not recorded, so tests count only the settings that took effect.
    if (!fake_line_rs485_refusal.empty())
        return fake_line_rs485_refusal;
    fake_line_calls.push_back("rs485 " + rs485_text(mode));
    return {};
}

std::string line_discard(void*, long& in, long& out)
{
    fake_line_calls.push_back("discard");
    char scrap[4096];
    in = 0;
    // Ends when the emptied pipe fails with EAGAIN; a blocking read end would hang here.
    for (ssize_t n; (n = read(read_end, scrap, sizeof scrap)) > 0;)
        in += n;
    out = fake_line_queued_out;
    fake_line_queued_out = 0;
    return {};
}

}  // namespace

void fake_line_hang_up()
{
    hung_up = true;
}

size_t fake_line_unread()
{
    int n = 0;
    if (read_end < 0 || ioctl(read_end, FIONREAD, &n) != 0)
        return 0;
    return static_cast<size_t>(n);
}

// Filled by position, so the entries must keep the order of port_ops' fields; nullptr marks an
// operation this line does not provide.
const port_ops fake_line_ops = {"tty",          line_open,      line_read,
                                line_write,     line_cts,       line_fd,
                                line_close,     nullptr,        line_pauses_sender,
                                line_set_break, line_configure, line_modem_lines,
                                line_set_line,  nullptr,        nullptr,
                                nullptr,        nullptr,        nullptr,
                                line_set_rs485, line_discard};
