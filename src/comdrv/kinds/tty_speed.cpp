// Any line speed on a Linux tty.
//
// The kernel's termios2 carries the rate itself beside the CBAUD field
// (BOTHER). Its header cannot be included with the C library's
// <termios.h> and <sys/ioctl.h>, which define the same names, so this file
// keeps to the kernel's headers and declares ioctl itself.
#include "comdrv/kinds/tty_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstring>

extern "C" int ioctl(int fd, unsigned long request, ...);

std::string tty_set_rate(int fd, long rate)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return std::strerror(errno);
    // The input speed follows the output speed when its field is zero.
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER;
    t.c_ospeed = static_cast<speed_t>(rate);
    t.c_ispeed = static_cast<speed_t>(rate);
    if (ioctl(fd, TCSETS2, &t) != 0)
        return std::strerror(errno);
    return {};
}

long tty_rate(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return static_cast<long>(t.c_ospeed);
}
