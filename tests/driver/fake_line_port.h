// The fake line in place of serial devices.
#pragma once

#include <cstddef>

#include "comdrv/kinds/port_kind.h"

// A line that keeps arriving, read or not (no flow control), to be used
// for the tty kind: comdrv_use_kind(port_kind::tty, &fake_line_ops).
extern const port_ops fake_line_ops;

// The write end of the line's pipe while its port is open, else -1.
extern int fake_line_input;

// Bytes written to the line that the driver has not read yet.
size_t fake_line_unread();
