// A port whose entry waits for its device (`wait`) and names a
// pseudo-terminal, directly or by a symlink: the kernel hands a pty's
// number to the next program that asks, so the node that appears under the
// name may be another program's terminal (a new terminal window) rather
// than the board's. Such a pty is not taken.
#pragma once

#include <sys/types.h>

#include <string>

// Why the pseudo-terminal `device` leads to now is not taken, "" when it
// may be (or `device` leads to no pseudo-terminal). It is not taken when
// it is some process's controlling terminal, nor, once the wait has begun,
// when the symlinks on the way to it are still the ones from before (not
// one made anew since). `waited_as` is what the first look noted of those
// symlinks, kept by the caller while it waits: empty before the first
// look, which fills it. The reason names the program whose terminal it is.
std::string tty_pty_refusal(const std::string& device, std::string& waited_as,
                            const std::string& proc_root = "/proc");

// The process that has the tty `rdev` as its controlling terminal, as
// "NAME (process PID)"; "" when none has. Reads /proc/*/stat under
// `proc_root`.
std::string tty_controlling_process(dev_t rdev, const std::string& proc_root = "/proc");
