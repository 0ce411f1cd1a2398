// The speed a tty reports through the kernel's termios2 (TCGETS2), for
// tests that check a rate outside the standard list.
#pragma once

// Bits per second, output side; -1 when the device cannot tell.
long kernel_rate(int fd);
