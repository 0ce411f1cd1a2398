// Any line speed on a Linux tty: termios2 with BOTHER, which the C
// library's termios (standard speeds only) cannot express.
#pragma once

#include <string>

// Sets both directions of the tty on `fd` to `rate` bits per second,
// leaving every other setting as it is: "" when the device took the
// change, else its reason ("Invalid argument").
std::string tty_set_rate(int fd, long rate);

// The output speed the device reports, in bits per second, whether or not
// it is a standard one; 0 when it cannot be read.
long tty_rate(int fd);
