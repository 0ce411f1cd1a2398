// The standard line speeds, in bits per second, and their termios codes:
// the one list of them the port table, the tty kind and the listing use.
#pragma once

#include <termios.h>

// 1 when `rate` is a standard speed this system can set.
bool speed_is_standard(long rate);

// The termios code of a standard speed; false when there is none.
bool speed_code(long rate, speed_t& code);

// The speed a termios code stands for; 0 for B0 and for codes not listed.
long speed_rate(speed_t code);
