// The kernel's termios2 header clashes with the C library's <termios.h>,
// so this file includes neither that nor <sys/ioctl.h>.
#include "platform/kernel_rate.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

extern "C" int ioctl(int fd, unsigned long request, ...);

long kernel_rate(int fd)
{
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return -1;
    return static_cast<long>(t.c_ospeed);
}
