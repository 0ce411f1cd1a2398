// Who else can read a terminal: the processes that hold it open.
#pragma once

// True when a process other than this one has the terminal that `fd` is
// open on open itself for reading (read only or read and write), as far
// as /proc shows: the processes of other users are seen only by root
// (without root they cannot open a terminal that is the user's alone
// either). True too when it cannot be told (no /proc, `fd` not open).
bool line_read_elsewhere(int fd);
