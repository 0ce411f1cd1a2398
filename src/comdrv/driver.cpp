#include "comdrv/driver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comdrv/control.h"
#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/port_access.h"
#include "comdrv/port_table.h"
#include "comdrv/receive_buffer.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/hot_path.h"
#include "pc/serial_service.h"

namespace {

constexpr size_t rx_block = 16 * 1024;  // most read from the port at once
constexpr size_t tx_capacity = 4096;    // gathered before a write
// While the program waits only for the console to take output, a port whose
// far end can be held back is read ahead no further than this (as far as
// the receive buffer keeps compact): the line is not what holds things up.
constexpr size_t output_wait_read_ahead = rx_compact_limit;
constexpr int cts_recheck_ms = 10;  // modem lines cannot be polled for
constexpr int close_drain_ms = 500;
constexpr int connect_timeout_ms = 5000;
constexpr int reopen_interval_ms = 250;  // a port that went away is looked for this often
constexpr int reopen_timeout_ms = 100;
// A network port that keeps failing to come back, or comes back only to go
// at once (a server that refuses), is tried less often after the first few
// tries, down to once in this time; one that stayed up this long went away
// afresh.
constexpr unsigned reopen_quick_tries = 3;
constexpr int reopen_slowest_ms = 1000;
constexpr int reopen_steady_ms = 5000;
// A server that serves one device through several ports (ser2net's
// accepters) may still refuse it for a moment after a connection to
// another of them was given up: a network port that fails to open within
// this time of such a release is tried again every retry interval.
constexpr int release_settle_ms = 1000;
constexpr int release_retry_ms = 20;
// With nothing received and nothing new since, a status query looks at the
// port itself only this often (the waits watch it meanwhile): a burst of
// sends, an upload, must not cost a system call each.
constexpr unsigned empty_look_interval = 4096;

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

    uint8_t tx[tx_capacity];
    size_t tx_count = 0;
    bool tx_refused = false;  // the port took less than offered last time
    bool stalled = false;     // the transmit bound was reached; sends are dropped
    bool stall_reported = false;

    long long pause_until = 0;  // paced: no byte is taken before this time
    unsigned idle_looks = 0;    // status queries still to answer without looking at the port
    bool drained = false;       // the last read took all the port had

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

    bool used = false;   // a data operation named it: not released by a presence query
    std::string absent;  // why a presence query found it absent, for comdrv_absent_reason
};

std::vector<std::unique_ptr<port>> ports;
bool table_loaded;
port* active;     // the port of the last data operation
port* opening;    // the port being opened, for comdrv_warn
port* receiving;  // the port being opened or reopened, for comdrv_receive_room
void (*refill_hook)();

// The port of the last data operation and its number (-1: none), and the
// same number while nothing stands in the way of that port's common case
// (else -1): open, taking bytes, no pacing, no hardware flow control,
// nothing to report. A status query then costs a few loads.
port* cached;
int cached_number = -1;
int quick_number = -1;

bool has_news(const port& p);
bool paced(const port& p);

// Called after anything that changes what `quick_number` summarises.
void settle_quick(port& p)
{
    if (&p != cached)
        return;
    bool quick = p.state == port_state::open && !p.tx_refused && !p.stalled && !has_news(p) &&
                 !paced(p) && p.entry.flow != flow_control::rtscts;
    quick_number = quick ? cached_number : -1;
}

size_t rx_waiting(const port& p)
{
    return rx_waiting(p.rx);
}

port* find(uint16_t number)
{
    if (!table_loaded) {
        table_loaded = true;
        for (auto& entry : comdrv_table()) {
            ports.push_back(std::make_unique<port>());
            ports.back()->number = static_cast<uint16_t>(ports.size() - 1);
            ports.back()->entry = entry;
        }
    }
    return number < ports.size() ? ports[number].get() : nullptr;
}

// The operations of each kind of port, by port_kind.
const port_ops* kind_ops[] = {&tty_port_ops, &loop_port_ops, &tcp_port_ops, &rfc2217_port_ops};

bool network(const port& p)
{
    return p.entry.kind == port_kind::tcp || p.entry.kind == port_kind::rfc2217;
}

long long network_released_at = -release_settle_ms;

// Gives up a port that only a presence query opened: its device, locks
// and connection go, and a later query opens it anew.
void release(port& p)
{
    if (p.state != port_state::open && p.state != port_state::lost)
        return;
    if (p.state == port_state::open)
        p.ops->close(p.handle);
    if (network(p))
        network_released_at = now_ms();
    uint16_t number = p.number;
    port_entry entry = std::move(p.entry);
    p = port{};
    p.number = number;
    p.entry = std::move(entry);
}

void (*message_out)(int handle, const char* text, size_t n);

void write_message(int handle, const std::string& line)
{
    if (message_out != nullptr) {
        message_out(handle, line.data(), line.size());
        return;
    }
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(handle, line.data() + done, line.size() - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

std::string prefix(const port& p)
{
    return comdrv_port_prefix(p.number);
}

void report(const port& p, const std::string& reason)
{
    write_message(2, prefix(p) + ": " + p.entry.text + ": " + reason + "\n");
}

// A presence query's failure is kept for the caller to say after its own
// message (comdrv_absent_reason).
int absent(port& p, const std::string& reason)
{
    p.absent = prefix(p) + ": " + p.entry.text + ": " + reason;
    return 0;
}

// A line of the driver's on the screen, among the received bytes.
void say(const port& p, const std::string& text)
{
    write_message(1, "\n" + prefix(p) + text + "\n");
}

// A line that keeps arriving, read or not, loses what does not fit, and is
// read ahead as far as the buffer goes in every wait; a port whose far end
// waits while it is not read (flow control, a socket, a pseudo-terminal,
// the plug) is simply not read until there is room.
bool drops_when_full(const port& p)
{
    return !p.ops->pauses_sender(p.handle);
}

// How long until a port that went away is looked for again.
int reopen_delay(const port& p)
{
    if (!network(p) || p.reopen_tries < reopen_quick_tries)
        return reopen_interval_ms;
    unsigned doublings = std::min(p.reopen_tries - reopen_quick_tries + 1, 8u);
    return std::min(reopen_interval_ms << doublings, reopen_slowest_ms);
}

void lose(port& p, const char* reason)
{
    p.never_back.clear();
    if (p.ops->identity != nullptr)
        p.never_back = p.ops->identity(p.handle, p.identity);
    p.ops->close(p.handle);
    p.handle = nullptr;
    p.state = port_state::lost;
    p.tx_count = 0;
    p.tx_refused = false;
    p.back = false;
    p.lost_reason = reason;
    p.loss_told = false;
    p.since_loss = 0;
    p.reopen_tries = now_ms() - p.up_since < reopen_steady_ms ? p.reopen_tries + 1 : 1;
    p.reopen_at = now_ms() + reopen_delay(p);
    settle_quick(p);
}

void lose_on_error(port& p)
{
    int e = errno;
    lose(p, e == 0 || e == EIO ? "hung up"
            : e == EPIPE       ? "the server closed the connection"
                               : std::strerror(e));
}

// A reopen that failed: tried again later, and a server's refusal (a
// connection it closed after saying why) is shown, once while it says
// the same.
void reopen_failed(port& p, const std::string& error)
{
    p.reopen_tries++;
    p.reopen_at = now_ms() + reopen_delay(p);
    if (error.rfind(net_refusal_prefix, 0) == 0 && error != p.refusal_shown) {
        p.refusal = p.refusal_shown = error;
        settle_quick(p);
    }
}

// Looks for a port that went away, by the same entry and settings.
void try_reopen(port& p)
{
    if (p.state != port_state::lost || now_ms() < p.reopen_at || !p.never_back.empty())
        return;
    std::string error;
    receiving = &p;
    p.handle = p.ops->reopen != nullptr
                   ? p.ops->reopen(p.entry, p.identity, error, reopen_timeout_ms)
                   : p.ops->open(p.entry, error, reopen_timeout_ms);
    receiving = nullptr;
    if (p.handle == nullptr) {
        reopen_failed(p, error);
        return;
    }
    p.up_since = now_ms();
    p.refusal_shown.clear();
    p.state = port_state::open;
    p.opened++;
    p.back = true;
    settle_quick(p);
    control_port_reopened(p.number, p.entry);
}

// Reads what the port has into the receive buffer, never waiting.
void fill(port& p)
{
    if (p.state != port_state::open)
        return;
    if (rx_full(p.rx)) {
        if (!drops_when_full(p))
            return;
        uint8_t spill[rx_block];
        long n = p.ops->read(p.handle, spill, sizeof spill);
        if (n > 0) {
            p.rx_dropped += static_cast<unsigned long>(n);
            settle_quick(p);
        } else if (n < 0)
            lose_on_error(p);
        return;
    }
    size_t room = 0;
    uint8_t* tail = rx_space(p.rx, rx_block, room);
    long n = p.ops->read(p.handle, tail, room);
    if (n > 0) {
        rx_commit(p.rx, static_cast<size_t>(n));
        if (!p.lost_reason.empty())
            p.since_loss += static_cast<size_t>(n);
    } else if (n < 0) {
        lose_on_error(p);
    }
    p.drained = n >= 0 && static_cast<size_t>(n) < room;
}

bool kind_holding(const port& p)
{
    return p.state == port_state::open && p.ops->holding != nullptr && p.ops->holding(p.handle);
}

bool kind_not_reading(const port& p)
{
    return p.ops->not_reading != nullptr && p.ops->not_reading(p.handle);
}

// Hands queued bytes to the port, never waiting.
void flush(port& p)
{
    if (p.state == port_state::open && p.tx_count == 0 && kind_holding(p)) {
        if (p.ops->write(p.handle, p.tx, 0) < 0)
            lose_on_error(p);
        return;
    }
    if (p.state != port_state::open || p.tx_count == 0) {
        if (p.tx_refused) {
            p.tx_refused = false;
            settle_quick(p);
        }
        return;
    }
    long n = p.ops->write(p.handle, p.tx, p.tx_count);
    if (n < 0) {
        lose_on_error(p);
        return;
    }
    size_t taken = static_cast<size_t>(n);
    if (taken < p.tx_count)
        std::memmove(p.tx, p.tx + taken, p.tx_count - taken);
    p.tx_count -= taken;
    bool refused = p.tx_count > 0;
    if (refused != p.tx_refused) {
        p.tx_refused = refused;
        settle_quick(p);
    }
}

int line_cts(port& p)
{
    if (p.state != port_state::open || p.entry.flow != flow_control::rtscts)
        return 1;
    return p.ops->cts(p.handle);
}

bool paced(const port& p)
{
    return p.entry.char_delay_ms > 0 || p.entry.line_delay_ms > 0;
}

// Milliseconds left of the pause after the last byte sent, 0 when none.
long long pause_left(const port& p)
{
    if (!paced(p))
        return 0;
    return std::max(0LL, p.pause_until - now_ms());
}

// The port can really take a byte now.
bool transmit_ready(port& p)
{
    if (p.state != port_state::open)
        return false;
    if (pause_left(p) > 0)
        return false;
    if (p.tx_refused || p.tx_count == tx_capacity)
        flush(p);
    return p.state == port_state::open && !p.tx_refused && p.tx_count < tx_capacity && line_cts(p);
}

void say_lost(const port& p)
{
    say(p, " lost (" + p.lost_reason + "); " +
               (p.never_back.empty() ? "waiting for it to come back" : p.never_back));
}

// Shows what happened to the port since the loop last looked. A loss is
// shown where it happened in the stream: after the bytes received before it.
void announce(port& p)
{
    bool loss_waits = !p.lost_reason.empty() && rx_waiting(p) > p.since_loss;
    if (!p.lost_reason.empty() && !loss_waits) {
        if (!p.loss_told)
            say_lost(p);
        p.lost_reason.clear();
    }
    if (!p.refusal.empty() && !loss_waits && p.lost_reason.empty()) {
        say(p, " " + p.refusal + "; trying again");
        p.refusal.clear();
    }
    if (p.back && !loss_waits) {
        say(p, " is back");
        p.back = false;
    }
    if (p.rx_dropped > 0) {
        say(p, ": " + std::to_string(p.rx_dropped) +
                   " received bytes lost, the receive buffer was full");
        p.rx_dropped = 0;
    }
    settle_quick(p);
}

bool has_news(const port& p)
{
    return !p.lost_reason.empty() || p.back || p.rx_dropped > 0 || !p.refusal.empty();
}

[[gnu::noinline]] port* data_port_slow(uint16_t number)
{
    port* p = find(number);
    if (p != nullptr && p->state == port_state::unopened)
        comdrv_present(number);
    if (p != nullptr) {
        p->used = true;
        active = p;
        cached = p;
        cached_number = number;
        settle_quick(*p);
        // The session's port: it can be asked for line control from now on.
        if (p->state == port_state::open) {
            std::string error = control_listen(number, p->entry);
            if (!error.empty())
                report(*p, "no control socket: " + error);
        }
    }
    return p;
}

// The port a data operation names: nearly always the one of the last.
inline port* data_port(uint16_t number)
{
    if (number == cached_number)
        return cached;
    return data_port_slow(number);
}

// Whether a wait for `want` reads the port ahead of the program: every
// wait does, except one only for the console to take output, where a port
// whose far end can be held back is read no further than
// output_wait_read_ahead.
bool reads_ahead(const port& p, unsigned want)
{
    bool output_wait = !(want & (ev_key | ev_port_data | ev_port_room | ev_fd));
    return !output_wait || drops_when_full(p) || rx_waiting(p) < output_wait_read_ahead;
}

// The driver as something the program's waits look after.
unsigned source_ready(unsigned want)
{
    for (auto& p : ports)
        try_reopen(*p);
    if (active == nullptr)
        return 0;
    unsigned got = 0;
    // A port without a descriptor (the loopback plug) is read here as
    // another is when its descriptor polls readable: what it gives back
    // goes into the receive buffer, and it takes more of what is sent.
    if (active->state == port_state::open && active->ops->fd(active->handle) < 0 &&
        reads_ahead(*active, want))
        fill(*active);
    if (active->tx_count > 0 || kind_holding(*active))
        flush(*active);
    if (want & ev_port_data) {
        // A port with a descriptor that was just emptied is left to poll.
        if (rx_waiting(*active) == 0 && !(active->drained && active->state == port_state::open &&
                                          active->ops->fd(active->handle) >= 0))
            fill(*active);
        if (rx_waiting(*active) > 0 || has_news(*active))
            got |= ev_port_data;
    }
    if ((want & ev_port_room) && (active->state != port_state::open || transmit_ready(*active)))
        got |= ev_port_room;
    return got;
}

int source_setup(pollfd* fds, int max, unsigned want)
{
    int n = 0;
    for (auto& p : ports) {
        if (n == max)
            break;
        if (p->state != port_state::open)
            continue;
        int fd = p->ops->fd(p->handle);
        if (fd < 0)
            continue;
        short events = 0;
        if (reads_ahead(*p, want) && (!rx_full(p->rx) || drops_when_full(*p)) &&
            !kind_not_reading(*p))
            events |= POLLIN;
        if (p->tx_count > 0 || kind_holding(*p))
            events |= POLLOUT;
        if (events == 0)
            continue;
        fds[n++] = pollfd{fd, events, 0};
    }
    return n;
}

void source_result(const pollfd* fds, int n)
{
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        for (auto& p : ports) {
            if (p->state != port_state::open || p->ops->fd(p->handle) != fds[i].fd)
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                fill(*p);
            if (p->state == port_state::open && (fds[i].revents & POLLOUT))
                flush(*p);
            if (p->state == port_state::open && (fds[i].revents & (POLLHUP | POLLERR)) &&
                !(fds[i].revents & POLLIN)) {
                errno = EIO;
                lose_on_error(*p);
            }
            break;
        }
    }
}

int source_timeout(unsigned want)
{
    int wait = -1;
    auto sooner = [&wait](long long ms) {
        int t = static_cast<int>(std::max(0LL, ms));
        if (wait < 0 || t < wait)
            wait = t;
    };
    long long now = now_ms();
    for (auto& p : ports)
        if (p->state == port_state::lost && p->never_back.empty())
            sooner(p->reopen_at - now);
    if (active != nullptr && active->state == port_state::open) {
        if ((want & ev_port_room) && active->entry.flow == flow_control::rtscts &&
            !line_cts(*active))
            sooner(cts_recheck_ms);
        if ((want & ev_port_room) && pause_left(*active) > 0)
            sooner(pause_left(*active));
        // A port without a descriptor (the loopback plug) with bytes
        // queued: they move on the next look, unless it just refused them
        // (it takes more only once its own bytes have been read).
        if (active->tx_count > 0 && active->ops->fd(active->handle) < 0 && !active->tx_refused)
            sooner(0);
    }
    return wait;
}

const wait_source driver_source = {source_ready, source_setup, source_result, source_timeout};

}  // namespace

std::string comdrv_port_prefix(size_t number)
{
    return "comdrv: port " + std::to_string(number);
}

int comdrv_present(uint16_t number)
{
    port* p = find(number);
    // Only the port in use is held: what a query of another one opened is
    // given up first.
    for (auto& other : ports)
        if (other.get() != p && !other->used)
            release(*other);
    if (p == nullptr)
        return 0;
    if (p->state == port_state::unopened) {
        p->state = port_state::failed;
        if (!p->entry.error.empty())
            return absent(*p, p->entry.error);
        p->ops = kind_ops[static_cast<size_t>(p->entry.kind)];
        if (!rx_allocate(p->rx))
            return absent(*p, "out of memory");
        std::string error;
        opening = receiving = p;
        for (;;) {
            p->handle = p->ops->open(p->entry, error, connect_timeout_ms);
            if (p->handle != nullptr || !network(*p) ||
                now_ms() - network_released_at >= release_settle_ms)
                break;
            poll(nullptr, 0, release_retry_ms);
        }
        opening = receiving = nullptr;
        if (p->handle == nullptr) {
            p->rx.data.reset();
            return absent(*p, error);
        }
        p->state = port_state::open;
        p->opened++;
        p->up_since = now_ms();
        settle_quick(*p);
        wait_register(&driver_source);
        static bool at_exit_registered;
        if (!at_exit_registered) {
            at_exit_registered = true;
            std::atexit(comdrv_close_all);
        }
    }
    return p->state == port_state::open || p->state == port_state::lost;
}

std::string comdrv_absent_reason(uint16_t number)
{
    if (port* p = find(number))
        return p->absent;
    std::string no_entry = comdrv_port_prefix(number) + ": no such port: ";
    if (ports.empty())
        return no_entry + comdrv_table_empty_reason();
    return no_entry + "the table has ports 0 to " + std::to_string(ports.size() - 1) +
           " (comdrv lists them)";
}

void comdrv_warn(const std::string& text)
{
    if (opening != nullptr)
        report(*opening, text);
}

size_t comdrv_receive_room()
{
    if (receiving == nullptr)
        return rx_capacity;
    size_t used = rx_waiting(*receiving) + receiving->rx.reserved;
    return used < rx_capacity ? rx_capacity - used : 0;
}

[[gnu::noinline]] int comdrv_data_ready(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr)
        return 0;
    rx_unwrap(p->rx);
    if (p->rx.next == p->rx.run_end && !has_news(*p) && p->state == port_state::open) {
        // The port is not read again at once when it had nothing just now
        // or the last read emptied it: the program's waits watch it, and a
        // status query looks again only every empty_look_interval.
        if (p->idle_looks > 1) {
            p->idle_looks--;
            return 0;
        }
        if (p->idle_looks == 0 && p->drained) {
            p->idle_looks = empty_look_interval;
            return 0;
        }
    }
    if (p->rx.next == p->rx.run_end) {
        p->idle_looks = 0;
        if (p->state == port_state::lost)
            try_reopen(*p);
        fill(*p);
        bool got = rx_waiting(*p) > 0;
        // A refill outside the waits: a burst is on, and the keyboard is
        // asked again now (the waits watch it themselves).
        if (got && refill_hook != nullptr)
            refill_hook();
        // What was sent goes out now too when the line is busy; otherwise
        // it goes in blocks, or when the program next waits.
        if (got || p->tx_count == tx_capacity)
            flush(*p);
        if (!got)
            p->idle_looks = empty_look_interval;
    }
    if (has_news(*p))
        announce(*p);
    return rx_waiting(*p) > 0;
}

namespace {

[[gnu::noinline]] uint16_t status_slow(port* p, uint16_t number)
{
    if (p == nullptr)
        return 0;
    comdrv_data_ready(number);
    unsigned line = rx_waiting(*p) > 0 ? line_data_ready : 0;
    if (p->stalled || transmit_ready(*p))
        line |= line_thr_empty;
    unsigned modem = p->stalled || line_cts(*p) ? modem_cts : 0;
    return static_cast<uint16_t>(line << 8 | modem);
}

}  // namespace

HOT_PATH int comdrv_status_quick(uint16_t number, uint16_t* ax)
{
    // a quick port has room in its transmit buffer
    if (number != quick_number)
        return 0;
    port* p = cached;
    if (p->rx.next != p->rx.run_end) {
        *ax = static_cast<uint16_t>(line_data_ready << 8 | transmit_ready_mask);
        return 1;
    }
    // Nothing received, and the port had nothing a moment ago.
    if (p->idle_looks > 1 && p->rx.wrapped == 0) {
        p->idle_looks--;
        *ax = transmit_ready_mask;
        return 1;
    }
    return 0;
}

HOT_PATH int comdrv_take_quick(uint16_t number)
{
    if (number != cached_number)
        return -1;
    // Written out rather than through rx_take: so the optimiser sees that
    // the status query just before found the run not empty, and a byte
    // costs four instructions here instead of eight.
    port* p = cached;
    if (p->rx.next == p->rx.run_end)
        return -1;
    return *p->rx.next++;
}

HOT_PATH int comdrv_send_quick(uint16_t number, uint8_t ch)
{
    if (number != quick_number)
        return 0;
    port* p = cached;
    if (p->tx_count + 1 >= tx_capacity)
        return 0;
    p->tx[p->tx_count++] = ch;
    return 1;
}

uint16_t comdrv_status(uint16_t number)
{
    return status_slow(data_port(number), number);
}

int comdrv_take(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr)
        return -1;
    rx_unwrap(p->rx);
    return rx_take(p->rx);
}

namespace {

[[gnu::noinline]] int send_slow(port* p, uint8_t ch)
{
    if (p == nullptr)
        return 0;
    if (p->stalled && transmit_ready(*p)) {
        p->stalled = p->stall_reported = false;
        settle_quick(*p);
    }
    if (p->stalled || p->state != port_state::open) {
        if (!p->stall_reported) {
            say(*p, " does not accept data; what is typed or sent is dropped");
            p->stall_reported = true;
        }
        return 0;
    }
    if (p->tx_count == tx_capacity) {
        flush(*p);
        if (p->tx_count == tx_capacity)
            return 0;
    }
    p->tx[p->tx_count++] = ch;
    if (paced(*p)) {
        // A paced byte leaves at once; the pause runs from then.
        flush(*p);
        p->pause_until =
            now_ms() + p->entry.char_delay_ms + (ch == '\r' ? p->entry.line_delay_ms : 0);
    } else if (p->tx_count == tx_capacity) {
        flush(*p);
    }
    return 1;
}

}  // namespace

int comdrv_send(uint16_t number, uint8_t ch)
{
    return send_slow(data_port(number), ch);
}

namespace {

[[gnu::noinline]] uint16_t terminal_slow(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->entry.error.empty() ? p->entry.terminal : 0;
}

}  // namespace

HOT_PATH uint16_t comdrv_terminal(uint16_t number)
{
    if (number == cached_number && cached->entry.error.empty())
        return cached->entry.terminal;
    return terminal_slow(number);
}

void comdrv_wait_transmit(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr || p->stalled || transmit_ready(*p))
        return;
    int bound = stall_bound_ms + static_cast<int>(pause_left(*p));
    if (p->state == port_state::open && (event_wait(ev_port_room, -1, bound) & ev_port_room) &&
        transmit_ready(*p))
        return;
    p->stalled = true;
    settle_quick(*p);
}

void comdrv_on_refill(void (*hook)())
{
    refill_hook = hook;
}

void comdrv_on_message(void (*write)(int handle, const char* text, size_t n))
{
    message_out = write;
}

void comdrv_use_kind(port_kind kind, const port_ops* ops)
{
    kind_ops[static_cast<size_t>(kind)] = ops;
}

bool comdrv_control_target(uint16_t number, control_target& target)
{
    port* p = number < ports.size() ? ports[number].get() : nullptr;
    if (p == nullptr || p->ops == nullptr)
        return false;
    target.ops = p->ops;
    target.handle = p->state == port_state::open ? p->handle : nullptr;
    target.opened = p->opened;
    target.entry = p->entry;
    return true;
}

void comdrv_control_entry(uint16_t number, const port_entry& entry)
{
    if (number >= ports.size())
        return;
    port& p = *ports[number];
    p.entry = entry;
    settle_quick(p);
}

void comdrv_close_all()
{
    long long deadline = now_ms() + close_drain_ms;
    for (auto& p : ports) {
        if (p->state != port_state::open)
            continue;
        flush(*p);
        int fd = p->ops->fd(p->handle);
        while (p->state == port_state::open && p->tx_count > 0 && fd >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                break;
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, static_cast<int>(left)) <= 0)
                break;
            flush(*p);
        }
        if (p->state == port_state::open) {
            p->ops->close(p->handle);
            p->handle = nullptr;
            p->state = port_state::failed;
            settle_quick(*p);
        }
    }
}

// ---- for the line's relay to a command (port_access.h) ----

int comdrv_line_port()
{
    return active != nullptr ? active->number : -1;
}

receive_buffer* comdrv_receive_buffer(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->rx.data ? &p->rx : nullptr;
}

size_t comdrv_look_at_port(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open || p->ops->fd(p->handle) >= 0)
        return 0;
    size_t moved = 0;
    for (;;) {
        size_t before = rx_waiting(*p) + p->tx_count;
        size_t queued = p->tx_count;
        flush(*p);
        size_t sent = queued - p->tx_count;
        fill(*p);
        if (p->state != port_state::open)
            return moved;
        size_t now = rx_waiting(*p) + p->tx_count;
        size_t got = now + sent - before;
        if (sent == 0 && got == 0)
            return moved;
        moved += sent + got;
    }
}

uint8_t* comdrv_transmit_space(uint16_t number, size_t& room)
{
    room = 0;
    port* p = find(number);
    // A queue the port refused part of is written out by the waits when
    // the port has room again.
    if (p == nullptr || p->state != port_state::open || p->tx_refused || !line_cts(*p))
        return nullptr;
    room = tx_capacity - p->tx_count;
    return p->tx + p->tx_count;
}

void comdrv_transmit_commit(uint16_t number, size_t n)
{
    port* p = find(number);
    if (p == nullptr || n == 0)
        return;
    p->tx_count += n;
    flush(*p);
}

size_t comdrv_transmit_pending(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open)
        return 0;
    return p->tx_count + (kind_holding(*p) ? 1 : 0);
}

long comdrv_port_speed(uint16_t number)
{
    port* p = find(number);
    return p != nullptr ? p->entry.speed : 0;
}

int comdrv_port_open(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->state == port_state::open;
}

void comdrv_transmit_gave_up(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr)
        return;
    p->tx_count = 0;
    p->tx_refused = false;
    // Said even when a stall of typed bytes was reported before: this is
    // the command's loss.
    p->stalled = true;
    say(*p, " does not accept data; what is typed or sent is dropped");
    p->stall_reported = true;
    settle_quick(*p);
}

void comdrv_count_lost(uint16_t number, size_t n)
{
    port* p = find(number);
    if (p == nullptr || n == 0)
        return;
    p->rx_dropped += n;
    settle_quick(*p);
}

void comdrv_tell_loss(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr || p->lost_reason.empty() || p->loss_told)
        return;
    say_lost(*p);
    p->loss_told = true;
}

void comdrv_port_warning(uint16_t number, const std::string& text)
{
    port* p = find(number);
    if (p != nullptr)
        write_message(2, prefix(*p) + ": " + text + "\n");
}
