// The driver's record of one port: its entry, its state in the port's
// life (unopened, open, lost and looked for again, failed), its receive
// buffer and transmit queue, and what is still to be said about it; and
// what the driver's files share of their own, by the file that defines
// it. Nothing outside the driver sees these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comdrv/port_access.h"
#include "comdrv/receive_buffer.h"
#include "comdrv/table/port_table.h"
#include "os/event_wait.h"

struct port_ops;
// The core's own, which nothing outside the core's files sees.
namespace comdrv {

struct answer_wait;

constexpr size_t tx_capacity = 4096;  // gathered before a write

enum class port_state { unopened, open, failed, lost };

struct port {
    uint16_t number = 0;
    port_entry entry;
    port_state state = port_state::unopened;
    const port_ops* ops = nullptr;
    void* handle = nullptr;
    unsigned long opened = 0;  // times opened, for the control requests

    receive_buffer rx;
    unsigned long rx_dropped = 0;  // lost to a full buffer, not yet reported
    // stamp=on: when the last blocks read arrived (wall clock), by the
    // count of bytes received up to each block's end.
    static constexpr size_t arrivals_kept = 256;
    struct arrival {
        unsigned long long end = 0;
        long long ms = 0;
    } arrivals[arrivals_kept];
    size_t arrivals_next = 0;
    unsigned long long received_total = 0;

    uint8_t tx[tx_capacity];
    size_t tx_count = 0;
    bool tx_refused = false;  // the port took less than offered last time
    bool stalled = false;     // the transmit bound was reached; sends are dropped
    bool stall_reported = false;

    long long pause_until = 0;  // paced: no byte is taken before this time
    // pace=echo, lwait=: the far end's answer awaited (answer_pacing.h).
    std::shared_ptr<answer_wait> answer;
    unsigned idle_looks = 0;  // status queries still to answer without looking at the port
    bool drained = false;     // the last read took all the port had

    std::string lost_reason;  // non-empty: the loss is still to be reported
    bool loss_told = false;   // it was said early, ahead of the bytes before it
    size_t since_loss = 0;    // bytes received after it, from the port come back
    bool back = false;        // the return is still to be reported
    long long reopen_at = 0;
    unsigned reopen_tries = 0;  // since the port was last up steadily
    long long up_since = 0;
    std::string refusal;        // a server's refusal of a reopen, still to be shown
    std::string refusal_shown;  // the last one shown while it stays away
    std::string identity;       // what the lost device was known by, for finding it again
    std::string never_back;     // non-empty: why the lost device is not looked for
    bool awaited = false;       // absent at start (wait): looked for until it first comes
    std::string waited_as;      // what the kind noted at its first look (open_context)

    // The watch over what is read (comdrv_on_read_watch): it holds what it
    // found, and the port is not read until it lets go; it holds bytes to
    // let go of at watch_due (now_ms), -1 when none.
    bool reads_held = false;
    long long watch_due = -1;
    bool line_lent = false;  // a command has the line: it is not watched, nor paced

    // comdrv stats: what crossed the line since the port first opened.
    struct counts {
        unsigned long long received = 0;                     // read from the port, kept or not
        unsigned long long sent = 0;                         // taken by the port
        unsigned long long lost = 0;                         // received, lost to a full buffer
        unsigned long long flushed_in = 0, flushed_out = 0;  // dropped by comdrv flush
        unsigned long reopens = 0;
        long long since = 0;      // wall clock ms of the first open
        long long opened_at = 0;  // and of the last
    } counted;
    uint8_t last_received = '\n';  // the last byte read from the port
    std::string rs485_told;        // the RS-485 mode's refusal last said
    bool onconnect_due = false;    // the onconnect= command is to be started

    bool used = false;   // a data operation named it: not released by a presence query
    std::string absent;  // why a presence query found it absent, for comdrv_absent_reason
};

inline size_t rx_waiting(const port& p)
{
    return rx_waiting(p.rx);
}

// ---- port_life.cpp: the port's life, and the driver's lines about it ----

// The table's ports, by number, once find has loaded the table.
extern std::vector<std::unique_ptr<port>> ports;

// The table's port `number`, nullptr when it has none.
port* find(uint16_t number);

// A line of the driver's: on handle 1 (the screen, among the received
// bytes) or 2 (standard error), through comdrv_on_message's writer.
void write_message(int handle, const std::string& line);
// "comdrv: port N"
std::string prefix(const port& p);
// "comdrv: port N: ENTRY: reason" on standard error.
void report(const port& p, const std::string& reason);
// "comdrv: port N" and the text, on a line of its own on the screen.
void say(const port& p, const std::string& text);
// The port's loss on the screen.
void say_lost(const port& p);

// The port went away: closed, to be looked for again, with the reason
// errno gives.
void lose_on_error(port& p);
// Looks for a port that went away, when it is time to.
void try_reopen(port& p);

// The line's record, as registered (comdrv_on_record); does nothing until
// then.
extern port_record_hooks record;
// The watch over what is read, as registered (comdrv_on_read_watch): its
// fill is nullptr until then.
extern port_read_watch read_watch;
// fill through the watch, for a port whose entry it watches or that it
// holds bytes of: false when it does not read the port.
inline bool watch_fill(port& p)
{
    return ((p.entry.terminal & read_watch.terminal) != 0 || p.watch_due >= 0) &&
           read_watch.fill != nullptr && read_watch.fill(p.number, p.entry, p.line_lent);
}
// Everything the watch holds goes into the receive buffer, as it arrived.
inline void watch_release(port& p)
{
    if (read_watch.release != nullptr)
        read_watch.release(p.number);
}
inline bool record_has_news(uint16_t number)
{
    return *record.news > 0 && record.news_for(number);
}

// Something happened to the port that the loop is still to show (a loss,
// a return, a refusal, bytes lost to a full buffer), or the watch over
// what is read holds what it found; announce shows what is to be said.
bool has_news(const port& p);
void announce(port& p);

// The port (first) opened or came back: its RS-485 mode set, its
// onconnect= command due, its counts begun. `first`: the session's first
// open of it.
void port_opened(port& p, bool first);

// ---- port_io.cpp: reading, writing, pacing and the waits ----

// Reads what the port has into the receive buffer, never waiting.
void fill(port& p);
// Hands queued bytes to the port, never waiting.
void flush(port& p);
// The port's kind holds bytes of its own still to hand over.
bool kind_holding(const port& p);

// Clear to send: 1 unless hardware flow control has it low.
int line_cts(port& p);
// The port is paced (cdelay=, ldelay=, pace=echo, lwait=); milliseconds
// left of the pause after the last byte sent, or of the wait for its
// answer, 0 when none.
bool paced(const port& p);
long long pause_left(const port& p);
// The port can really take a byte now.
bool transmit_ready(port& p);
// stamp=on: these n bytes, just put into the receive buffer, arrived at
// wall-clock `ms` (the read that took them from the port).
void note_arrival(port& p, size_t n, long long ms);

// The driver as something the program's waits look after.
extern const wait_source driver_source;

// ---- driver.cpp: the serial service ----

// The port of the last data operation, nullptr before one.
extern port* active;

// Called after anything that changes whether the port of the last data
// operation can take the service's quick path.
void settle_quick(port& p);

}  // namespace comdrv
