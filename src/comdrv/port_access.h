// What the driver's two servants need of its ports beyond the serial
// service: the line's relay to a command (line_share.cpp) the receive
// buffer itself and the transmit queue in blocks, the control requests
// (control.cpp, control_request.cpp) the port's kind and entry. They reach
// the driver only through these, and the driver calls them only through
// what they register here. Nothing above the driver uses these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/receive_buffer.h"
#include "comdrv/table/port_table.h"

struct port_ops;

// ---- for the line's relay to a command ----

// The port of the program's last data operation, -1 before there was one.
int comdrv_line_port();

// The port's receive buffer once it has one (the port opened), else nullptr.
receive_buffer* comdrv_receive_buffer(uint16_t port);

// For a port without a descriptor to watch (the loopback plug): hands it
// what is queued and reads what it has, as long as either moves; returns
// how many bytes moved. Ports with one are looked after by the waits (0).
size_t comdrv_look_at_port(uint16_t port);

// Where bytes for the line go in the transmit queue, and in `room` how many
// the line can take now: 0 while it is not open, clear to send is low
// (hardware flow control) or it has not taken what is queued. Pacing does
// not apply. comdrv_transmit_commit queues the `n` bytes put there and
// hands them to the port at once.
uint8_t* comdrv_transmit_space(uint16_t port, size_t& room);
void comdrv_transmit_commit(uint16_t port, size_t n);

// Bytes queued for the port (or held by its kind) and not yet handed over.
size_t comdrv_transmit_pending(uint16_t port);

// The speed its entry sets, 0 when it sets none.
long comdrv_port_speed(uint16_t port);

// zmodemmax=: the most an autostarted receive is handed of the line.
uint64_t comdrv_port_zmodem_max(uint16_t port);

// 1 while the port is open (not lost, not failed).
int comdrv_port_open(uint16_t port);

// The line did not take what was to be sent within the bound: the port
// counts as stalled (typed bytes are dropped until it takes data again),
// and one line on the screen says so.
void comdrv_transmit_gave_up(uint16_t port);

// Received bytes that could not be kept: reported with the others that a
// full buffer cost.
void comdrv_count_lost(uint16_t port, size_t n);

// The port's loss, said now if it is still to be said, ahead of the bytes
// received before it (a command using the line is told by a hang-up, and
// the user at once).
void comdrv_tell_loss(uint16_t port);

// The line is lent to a command, or back: the watch over what is read
// does not look at it while it is lent, and lets go of what it holds.
void comdrv_lend_line(uint16_t port, bool lent);

// One line on standard error about the port ("comdrv: port N: text").
void comdrv_port_warning(uint16_t port, const std::string& text);

// ---- for a port that a hold serves ----

// Attaches to the hold of port `number`, when a hold serves it: the
// handle for the ops registered with it. nullptr otherwise, with `held`
// false when no hold serves it, else with `error` saying why the hold
// refused. Registered by the control socket's side as the serial service
// starts; until then every port is opened as its entry says.
using port_hold_attach = void* (*)(const port_entry& entry, unsigned number, bool& held,
                                   std::string& error);
void comdrv_on_hold(port_hold_attach attach, const port_ops* ops);

// ---- for the line's record ----

// What the driver tells the line's record of a port's life, as the record
// registers it (record/line_log.h says what each one does); until it
// does, nothing is recorded.
struct port_record_hooks {
    void (*start)(uint16_t port, const port_entry& entry);
    void (*event)(uint16_t port, const std::string& text);
    void (*dropped)(uint16_t port, size_t n);
    void (*change)(uint16_t port, const port_entry& entry);
    void (*end)(uint16_t port, const char* why);
    void (*discard)(uint16_t port);
    // Records with a line still to say, read on every refill before
    // news_for is asked; and the lines, one at a time.
    const int* news;
    bool (*news_for)(uint16_t port);
    std::string (*take_news)(uint16_t port);
};
void comdrv_on_record(const port_record_hooks& hooks);

// The record of the port has a line to say: the driver looks at the port
// again (its quick path skips the port's news).
void comdrv_port_news(uint16_t port);

// ---- for the watch over what is read (zmodem=auto) ----

// The watch's calls, as it registers them; until it does, every port is
// read as any other.
struct port_read_watch {
    // The terminal settings (term_* bits) of the entries it watches.
    uint16_t terminal;
    // Reads the port itself (comdrv_port_read) for a port whose entry it
    // watches or that it holds bytes of (comdrv_watch_due), `lent` while
    // the line is lent to a command: false when it does not read it after
    // all, and the port is read as any other.
    bool (*fill)(uint16_t port, const port_entry& entry, bool lent);
    // Called in the waits once its due time has come.
    void (*expire)(uint16_t port);
    // Everything it holds goes into the receive buffer, as it arrived (the
    // port is lost, the line is lent or back).
    void (*release)(uint16_t port);
};
void comdrv_on_read_watch(const port_read_watch& watch);

// Reads at most n bytes from the port into `into`, as the driver reads
// into the receive buffer: what is read is tapped, with the time it was
// read (`read_at`, wall clock; 0 when neither the tap nor stamp=on asks
// for it), and a read error loses the port (-1). Never waits.
long comdrv_port_read(uint16_t port, uint8_t* into, size_t n, long long& read_at);

// n bytes just put into the receive buffer arrived at wall-clock `ms`:
// noted for stamp=on, as the driver notes what it reads itself.
void comdrv_note_received(uint16_t port, size_t n, long long ms);

// The watch holds what it found: the port is not read, and has news,
// until it lets go (false).
void comdrv_hold_reads(uint16_t port, bool held);

// The watch holds bytes to let go of at `at` (now_ms), -1 when none: the
// waits call its expire then.
void comdrv_watch_due(uint16_t port, long long at);

// ---- for the control requests ----

// What a request needs of the port.
struct control_target {
    const port_ops* ops = nullptr;
    void* handle = nullptr;    // nullptr while the port is not open (lost)
    unsigned long opened = 0;  // counts the port's opens: a reopen is a new line
    port_entry entry;
    // While it is not open: "lost" when it never comes back (a pty named
    // directly), "waiting" while it is looked for, "awaited" when it was
    // not there at start; "" when open.
    const char* gone = "";
};
// False when the port was never opened.
bool comdrv_control_target(uint16_t port, control_target& target);

// The RS-485 mode on the open port now: "" when set, else why not; `took`
// what the device made of it when that is not what was asked.
std::string comdrv_port_rs485(uint16_t port, const rs485_mode& mode, std::string& took);

// Drops what waits in both directions (the receive buffer, the transmit
// queue, the system's queues): "" with `text` saying how much, else why
// not.
std::string comdrv_port_flush(uint16_t port, std::string& text);

// What crossed the line since the port first opened, as lines of text;
// "" when it never opened.
std::string comdrv_port_stats(uint16_t port);

// The port's entry from now on, reopens included.
void comdrv_control_entry(uint16_t port, const port_entry& entry);

// Called each time a port comes back after a loss, perhaps as another
// device under the same name (an adapter plugged back in): the control
// socket then takes the name that the device now gives.
void comdrv_on_reopen(void (*hook)(uint16_t port, const port_entry& entry));

// Called each time a port is lost (`open` false) or back, with the line
// the line's record gives the event ("port lost (hung up)", "port back");
// inside the driver, so a listener must not wait or call it. At most four.
using port_event_listener = void (*)(uint16_t port, bool open, const std::string& text);
void comdrv_on_port_event(port_event_listener listener);
