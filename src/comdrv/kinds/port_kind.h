// What the driver needs of a kind of port (a tty, the loopback plug, ...):
// one small table of operations, so adding a kind never touches the driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

// What a kind is given while it opens a port, or opens it again after a
// loss.
struct open_context {
    // How many more received bytes the port's receive buffer takes: what
    // arrives before the port is open counts against it. The driver says.
    size_t receive_room = 0;
    // Says one line about the port on standard error ("comdrv: port N:
    // ENTRY: text"), e.g. a setting the far end changed, with `warn_to`;
    // nullptr: nobody is told (a port coming back).
    void (*warn)(void* warn_to, const std::string& text) = nullptr;
    void* warn_to = nullptr;
    // For an entry with `wait`: what the kind noted of the device at its
    // first look, kept by the driver while the port is waited for, so that
    // a later look can tell what changed since (empty before the first).
    std::string* waited_as = nullptr;
};

// How a kind's open error begins when the device is there but is not the
// one the entry waits for (another program's terminal): said once while it
// stays the same, and the port is looked for on.
inline constexpr const char* open_not_taken_prefix = "not taken: ";

inline void open_warn(const open_context& context, const std::string& text)
{
    if (context.warn != nullptr)
        context.warn(context.warn_to, text);
}

struct port_ops {
    const char* kind;
    // Opens the port an entry names, taking at most about timeout_ms for
    // it (a network connection); nullptr with `error` set on failure.
    void* (*open)(const port_entry& entry, const open_context& context, std::string& error,
                  int timeout_ms);
    // Bytes now available, never waiting: > 0 read, 0 none now, -1 the
    // port hung up or failed (errno tells: EIO a hang-up, EPIPE the far
    // end closed the connection).
    long (*read)(void* port, uint8_t* buf, size_t n);
    // Bytes taken, never waiting: >= 0 taken (0: no room now), -1 failed
    // (errno as for read).
    long (*write)(void* port, const uint8_t* buf, size_t n);
    // Clear to send from the modem lines: 1 high, 0 low.
    int (*cts)(void* port);
    // The descriptor to watch, or -1 when the port has none.
    int (*fd)(void* port);
    // Restores what open changed and closes.
    void (*close)(void* port);
    // 1 while the kind holds bytes of its own that a write (of nothing, if
    // need be) still has to hand over; nullptr for kinds that never do.
    int (*holding)(void* port);
    // 1 when leaving the port unread holds the far end back (flow control,
    // a socket, a pseudo-terminal, the plug) instead of losing what it
    // sends; 0 for a line that keeps arriving, read or not.
    int (*pauses_sender)(void* port);

    // Line control for the comdrv tool; nullptr where the kind has none.
    // Each gives "" when done, else why not (one short line).
    //
    // Puts a BREAK on the line (on) or ends it (off).
    std::string (*set_break)(void* port, bool on);
    // Applies the line settings `change` sets (speed, frame, flow control;
    // the other fields are unset) to the open port. Done: `text` says what
    // the port has now. A kind whose far end answers later leaves `text`
    // empty and gives its answers through `answers`.
    std::string (*configure)(void* port, const port_entry& change, std::string& text);
    // The modem lines as TIOCM_* bits (CTS, DSR, CD, RI in; DTR, RTS out),
    // with the bits whose state is known in `known`.
    std::string (*modem_lines)(void* port, unsigned& lines, unsigned& known);
    // Drives an output line, TIOCM_DTR or TIOCM_RTS.
    std::string (*set_line)(void* port, unsigned line, bool on);
    // For a kind whose far end answers later: once every answer to the
    // last configure or set_line has come, or on the `last_call` (the time
    // is up), one line for each in `text` and 1 when all is as asked, 2
    // when something is not (or did not answer); 0 while some are missing.
    // nullptr for kinds that are done at once.
    int (*answers)(void* port, bool last_call, std::string& text);
    // 1 while the kind reads nothing, whatever arrives (it waits for the
    // far end to take what it owes it); nullptr for kinds that always read.
    int (*not_reading)(void* port);

    // For a kind whose entry may name another device after a loss (a
    // reused device node): taken as the port is lost, what identifies its
    // device goes into `identity`, for `reopen`; the result is why the
    // device can never come back (then it is not looked for), "" when it
    // may. nullptr: the entry names the same far end every time.
    std::string (*identity)(void* port, std::string& identity) = nullptr;
    // Opens a lost port again, only as the device `identity` names; as
    // `open` otherwise. nullptr: `open` is used.
    void* (*reopen)(const port_entry& entry, const std::string& identity,
                    const open_context& context, std::string& error, int timeout_ms) = nullptr;

    // A BREAK as one signal, for a kind that cannot time one itself: its
    // length the far end decides (telnet's IAC BRK), or the one who
    // holds the line times the `ms` asked for (a held port). `used` says
    // whether it was (else set_break is used); then "" when sent, with
    // `note` saying how, else why not. nullptr: set_break alone.
    std::string (*break_signal)(void* port, long ms, bool& used, std::string& note) = nullptr;

    // Sets the RS-485 mode (rs485=); "" when done, else why not. When the
    // device took another mode than asked, `took` says which (as
    // rs485_text writes it). nullptr: the kind has no RS-485 mode.
    std::string (*set_rs485)(void* port, const rs485_mode& mode, std::string& took) = nullptr;
    // Drops what waits in the kind's and the system's queues, both ways,
    // with their counts in `in` and `out` (-1 when not known). nullptr:
    // the kind holds nothing of its own to drop.
    std::string (*discard)(void* port, long& in, long& out) = nullptr;

    // For a port whose record another program keeps (a held port's is the
    // hold's): a control request about the record (`set` of record
    // settings alone, `log`) is answered by it. Its status (0, 1, 2) and
    // its lines in `text`. nullptr: the record is this program's own.
    int (*record_request)(void* port, const std::string& request, std::string& text) = nullptr;
    // The same for a port whose queues and counts another program keeps
    // (a held port's are the hold's): `flush` and `stats` are answered by
    // it. nullptr: they are this program's own.
    int (*hold_request)(void* port, const std::string& request, std::string& text) = nullptr;
};

extern const port_ops tty_port_ops;
extern const port_ops loop_port_ops;
extern const port_ops tcp_port_ops;
extern const port_ops rfc2217_port_ops;
extern const port_ops telnet_port_ops;
