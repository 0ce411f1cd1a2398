// Which descriptors the console reads keys from and writes the screen to:
// standard input and output themselves, or non-blocking descriptors of its
// own on the same terminals.
#pragma once

struct console_fds {
    int in_fd = 0;
    bool in_nonblocking = false;  // in_fd is our own non-blocking descriptor
    bool in_is_tty = false;       // the keyboard is a terminal the session may set
    int out_fd = 1;
    bool out_nonblocking = false;
    bool out_is_tty = false;  // the screen is a terminal the session may set
};

// Looks at standard input and output. A terminal is reopened by its name
// and the descriptor kept only when it is the same terminal. The master
// side of a pseudo-terminal (a harness that reads the other side) is taken
// as a pipe: used as it is, its settings never changed.
console_fds console_fds_find();

// 1 when `fd` is a terminal whose settings the session may change: not a
// pseudo-terminal's master, whose settings are the other side's.
bool console_is_terminal(int fd);
