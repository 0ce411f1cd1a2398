// A tty serial port: opened raw, configured from its entry, restored on close.
#pragma once

#include <termios.h>

#include <string>

#include "comdrv/table/port_table.h"

struct tty_port {
    int fd = -1;
    struct termios original {};
    bool have_original = false;
    long original_rate = 0;   // the device's own report of the speed found
    bool keep_lines = false;  // the entry set DTR or RTS: no hang-up on close
    std::string locked;       // the device held with the port locks, if any
    // Leaving the port unread holds the far end back: a pseudo-terminal, or
    // flow control in force (the system then drops RTS or sends XOFF).
    bool pauses_sender = false;
    bool pseudo = false;  // a pseudo-terminal: no BREAK, no modem lines
    // What the device was known by at the open (tty_identity.h), for
    // finding it again after a hang-up; or why it cannot come back.
    std::string identity;
    std::string never;
};

// Opens entry.device as a tty: non-blocking, no controlling terminal, raw
// (no echo, no line discipline, 8-bit clean), with the speed, frame and flow
// that the entry sets applied and everything else as the system has it,
// except software flow control: off unless the entry says xonxoff.
// A port still open in `port` is closed first.
// Returns false and fills `error` with a short reason ("Permission denied",
// "not a tty", "speed 12345 not accepted: Invalid argument") when the port
// cannot be used. Any speed is asked for: one outside the standard list
// through termios2. The modem lines the entry sets are set first, and
// kept through the close (no hang-up).
bool tty_open(tty_port& port, const port_entry& entry, std::string& error);

// The settings that tty_open gives a port found with `found`: raw, and the
// entry's speed (when it is a supported one), frame and flow applied.
struct termios tty_settings(const struct termios& found, const port_entry& entry);

// Restores the settings found at open and closes the device.
void tty_close(tty_port& port);

// Clear to send from the modem lines (1 high, 0 low); 1 when the lines
// cannot be read.
int tty_cts(const tty_port& port);

// "115200 8N1 rtscts": speed, frame, and flow control (rtscts, xonxoff,
// rtscts+xonxoff or none). A speed outside the standard list is the
// device's own report, `device_rate` (tty_rate), "?" without it.
std::string tty_settings_text(const struct termios& t, long device_rate = 0);

// Line control of an open port; each gives "" when done, else why not.
// A BREAK on the line or off it again.
std::string tty_set_break(tty_port& port, bool on);
// Applies what `change` sets (speed, frame, flow) to the open port, as
// tty_open would; `text` then holds the port's settings as
// tty_settings_text gives them.
std::string tty_reconfigure(tty_port& port, const port_entry& change, std::string& text);
// The modem lines as TIOCM_* bits.
std::string tty_modem_lines(const tty_port& port, unsigned& lines);
// Raises (on) or drops an output line, TIOCM_DTR or TIOCM_RTS.
std::string tty_set_line(tty_port& port, unsigned line, bool on);

// The RS-485 mode (TIOCSRS485): "" when set, else why not; `took` what the
// device made of it when that is not what was asked.
std::string tty_set_rs485(tty_port& port, const rs485_mode& mode, std::string& took);
// Drops what waits in the system's queues both ways (tcflush), with the
// counts that were there.
std::string tty_discard(tty_port& port, long& in, long& out);

// Why `device` did not open with errno `err`; for a permission problem,
// with what usually mends it (joining the device's group).
std::string tty_access_error(const std::string& device, int err);
