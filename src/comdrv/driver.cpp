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
#include "comdrv/port.h"
#include "comdrv/port_access.h"
#include "comdrv/port_table.h"
#include "comdrv/receive_buffer.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/hot_path.h"
#include "pc/serial_service.h"

namespace {

constexpr size_t rx_block = 16 * 1024;  // most read from the port at once
// While the program waits only for the console to take output, a port whose
// far end can be held back is read ahead no further than this (as far as
// the receive buffer keeps compact): the line is not what holds things up.
constexpr size_t output_wait_read_ahead = rx_compact_limit;
constexpr int cts_recheck_ms = 10;  // modem lines cannot be polled for
// With nothing received and nothing new since, a status query looks at the
// port itself only this often (the waits watch it meanwhile): a burst of
// sends, an upload, must not cost a system call each.
constexpr unsigned empty_look_interval = 4096;

port* active;  // the port of the last data operation
void (*refill_hook)();

// The port of the last data operation and its number (-1: none), and the
// same number while nothing stands in the way of that port's common case
// (else -1): open, taking bytes, no pacing, no hardware flow control,
// nothing to report. A status query then costs a few loads.
port* cached;
int cached_number = -1;
int quick_number = -1;

}  // namespace

// Called after anything that changes what `quick_number` summarises.
void settle_quick(port& p)
{
    if (&p != cached)
        return;
    bool quick = p.state == port_state::open && !p.tx_refused && !p.stalled && !has_news(p) &&
                 !paced(p) && p.entry.flow != flow_control::rtscts;
    quick_number = quick ? cached_number : -1;
}

namespace {

// A line that keeps arriving, read or not, loses what does not fit, and is
// read ahead as far as the buffer goes in every wait; a port whose far end
// waits while it is not read (flow control, a socket, a pseudo-terminal,
// the plug) is simply not read until there is room.
bool drops_when_full(const port& p)
{
    return !p.ops->pauses_sender(p.handle);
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

}  // namespace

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

namespace {

int line_cts(port& p)
{
    if (p.state != port_state::open || p.entry.flow != flow_control::rtscts)
        return 1;
    return p.ops->cts(p.handle);
}

}  // namespace

bool paced(const port& p)
{
    return p.entry.char_delay_ms > 0 || p.entry.line_delay_ms > 0;
}

namespace {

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

}  // namespace

const wait_source driver_source = {source_ready, source_setup, source_result, source_timeout};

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
