#include "console/terminal_fds.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A pseudo-terminal's master answers with the number of its slave; its
// name (/dev/ptmx) opens a new, unrelated pair.
bool is_pty_master(int fd)
{
    unsigned number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

// The same terminal: the same device, and for a pseudo-terminal's master
// the same pair.
bool same_terminal(int a, int b)
{
    struct stat sa, sb;
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0 || sa.st_rdev != sb.st_rdev)
        return false;
    unsigned na = 0, nb = 0;
    bool ma = ioctl(a, TIOCGPTN, &na) == 0;
    bool mb = ioctl(b, TIOCGPTN, &nb) == 0;
    return ma == mb && na == nb;
}

// A descriptor of our own for the terminal on `fd`, non-blocking, so that
// no other process sharing the terminal sees its flags change.
int reopen_terminal(int fd, int flags)
{
    const char* name = ttyname(fd);
    if (name == nullptr)
        return -1;
    int own = open(name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (own < 0)
        return -1;
    if (!same_terminal(fd, own)) {
        close(own);
        return -1;
    }
    return own;
}

}  // namespace

bool console_is_terminal(int fd)
{
    return isatty(fd) && !is_pty_master(fd);
}

console_fds console_fds_find()
{
    console_fds c;
    c.in_is_tty = console_is_terminal(0);
    c.out_is_tty = console_is_terminal(1);
    if (c.in_is_tty) {
        int own = reopen_terminal(0, c.out_is_tty ? O_RDWR : O_RDONLY);
        if (own >= 0) {
            c.in_fd = own;
            c.in_nonblocking = true;
        }
    }
    if (c.out_is_tty) {
        if (c.in_nonblocking && same_terminal(c.in_fd, 1) &&
            (fcntl(c.in_fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
            c.out_fd = c.in_fd;
            c.out_nonblocking = true;
        } else {
            int own = reopen_terminal(1, O_WRONLY);
            if (own >= 0) {
                c.out_fd = own;
                c.out_nonblocking = true;
            }
        }
    }
    return c;
}
