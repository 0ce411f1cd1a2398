// The fake line in place of serial devices.
#pragma once

#include <cstddef>

// The write end of the line's pipe while its port is open, else -1.
extern int fake_line_input;

// Bytes written to the line that the driver has not read yet.
size_t fake_line_unread();
