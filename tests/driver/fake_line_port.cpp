// In place of serial devices: a line that keeps arriving whether it is read
// or not, as a UART without flow control does. Its bytes come from the
// write end of a pipe (`fake_line_input`); what is sent is thrown away.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "driver/fake_line_port.h"
#include "comdrv/kinds/port_kind.h"

int fake_line_input = -1;

namespace {

int read_end = -1;

void* line_open(const port_entry&, std::string& error, int)
{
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
    ssize_t r = read(read_end, buf, n);
    if (r >= 0)
        return r;
    return errno == EAGAIN ? 0 : -1;
}

long line_write(void*, const uint8_t*, size_t n)
{
    return static_cast<long>(n);
}

int line_cts(void*)
{
    return 1;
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

}  // namespace

size_t fake_line_unread()
{
    int n = 0;
    if (read_end < 0 || ioctl(read_end, FIONREAD, &n) != 0)
        return 0;
    return static_cast<size_t>(n);
}

const port_ops fake_line_ops = {"tty",   line_open,  line_read, line_write,        line_cts,
                               line_fd, line_close, nullptr,   line_pauses_sender};
