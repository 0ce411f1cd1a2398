// What passes between the driver's ports and their buffers: reading into
// the receive buffer, writing out the transmit queue, the pacing of a
// slow device (by pauses, or by its answers: answer_pacing.h) and clear
// to send, and the driver as a source of the
// program's waits, which read and write the ports while the program waits.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "comdrv/answer_pacing.h"
#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/line_tap.h"
#include "comdrv/port.h"
#include "os/clock.h"
#include "os/event_wait.h"

using namespace comdrv;

namespace {

// While the program waits only for the console to take output, a port whose
// far end can be held back is read ahead no further than this (as far as
// the receive buffer keeps compact): the line is not what holds things up.
constexpr size_t output_wait_read_ahead = rx_compact_limit;
constexpr int cts_recheck_ms = 10;  // modem lines cannot be polled for

// A line that keeps arriving, read or not, loses what does not fit, and is
// read ahead as far as the buffer goes in every wait; a port whose far end
// waits while it is not read (flow control, a socket, a pseudo-terminal,
// the plug) is simply not read until there is room.
bool drops_when_full(const port& p)
{
    return !p.ops->pauses_sender(p.handle);
}

bool kind_not_reading(const port& p)
{
    return p.ops->not_reading != nullptr && p.ops->not_reading(p.handle);
}

// Whether a wait for `want` reads the port ahead of the program: every
// wait does, except one for the console to take output (which may watch
// the keyboard meanwhile), where a port whose far end can be held back is
// read no further than output_wait_read_ahead.
bool reads_ahead(const port& p, unsigned want)
{
    bool output_wait = !(want & (ev_port_data | ev_port_room | ev_fd)) &&
                       (!(want & ev_key) || (want & ev_console_room));
    return !output_wait || drops_when_full(p) || rx_waiting(p) < output_wait_read_ahead;
}

// The driver as something the program's waits look after.
unsigned source_ready(unsigned want)
{
    for (auto& p : ports)
        try_reopen(*p);
    if (active == nullptr)
        return 0;
    if (active->watch_due >= 0 && read_watch.expire != nullptr)
        read_watch.expire(active->number);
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
            !kind_not_reading(*p) && !p->reads_held)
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
        if ((want & ev_port_room) && answer_look_in(*active) >= 0)
            sooner(answer_look_in(*active));
        // A port without a descriptor (the loopback plug) with bytes
        // queued: they move on the next look, unless it just refused them
        // (it takes more only once its own bytes have been read).
        if (active->tx_count > 0 && active->ops->fd(active->handle) < 0 && !active->tx_refused)
            sooner(0);
        if (active->watch_due >= 0)
            sooner(active->watch_due - now);
    }
    return wait;
}

}  // namespace

void comdrv::note_arrival(port& p, size_t n, long long ms)
{
    p.received_total += n;
    p.arrivals[p.arrivals_next] = {p.received_total, ms};
    p.arrivals_next = (p.arrivals_next + 1) % port::arrivals_kept;
}

long long comdrv_arrival(uint16_t number, size_t taken)
{
    port* p = find(number);
    if (p == nullptr || p->received_total == 0)
        return -1;
    unsigned long long at =
        p->received_total - std::min<unsigned long long>(rx_waiting(*p) + taken, p->received_total);
    // The oldest kept block that ends after it; the oldest of all when it
    // is older still. From the oldest kept on, the blocks' ends only grow
    // (those not yet used end at 0), so it is searched for by halves.
    auto kept = [p](size_t i) -> const port::arrival& {
        return p->arrivals[(p->arrivals_next + i) % port::arrivals_kept];
    };
    size_t low = 0, high = port::arrivals_kept;
    while (low < high) {
        size_t mid = (low + high) / 2;
        if (kept(mid).end > at)
            high = mid;
        else
            low = mid + 1;
    }
    if (low < port::arrivals_kept)
        return kept(low).ms;
    low = 0;
    while (kept(low).end == 0)
        ++low;
    return kept(low).ms;
}

// Reads what the port has into the receive buffer, never waiting.
void comdrv::fill(port& p)
{
    if (p.state != port_state::open || p.reads_held)
        return;
    if (rx_full(p.rx)) {
        if (!drops_when_full(p))
            return;
        uint8_t spill[rx_block];
        long n = p.ops->read(p.handle, spill, sizeof spill);
        if (n > 0) {
            line_tap(p.number, line_direction::received, spill, static_cast<size_t>(n));
            p.counted.received += static_cast<unsigned long long>(n);
            p.last_received = spill[n - 1];
            p.rx_dropped += static_cast<unsigned long>(n);
            settle_quick(p);
        } else if (n < 0)
            lose_on_error(p);
        return;
    }
    if (watch_fill(p))
        return;
    size_t room = 0;
    uint8_t* tail = rx_space(p.rx, rx_block, room);
    long n = p.ops->read(p.handle, tail, room);
    if (n > 0) {
        // The block's arrival, read once for every listener and the screen.
        bool stamped = (p.entry.terminal & term_stamp) != 0;
        long long ms = stamped || line_tap_listeners > 0 ? wall_ms() : 0;
        line_tap(p.number, line_direction::received, tail, static_cast<size_t>(n), ms);
        p.counted.received += static_cast<unsigned long long>(n);
        p.last_received = tail[n - 1];
        rx_commit(p.rx, static_cast<size_t>(n));
        if (stamped)
            note_arrival(p, static_cast<size_t>(n), ms);
        if (!p.lost_reason.empty())
            p.since_loss += static_cast<size_t>(n);
    } else if (n < 0) {
        lose_on_error(p);
    }
    p.drained = n >= 0 && static_cast<size_t>(n) < room;
}

long comdrv_port_read(uint16_t number, uint8_t* into, size_t n, long long& read_at)
{
    read_at = 0;
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open)
        return 0;
    long got = p->ops->read(p->handle, into, n);
    p->drained = got >= 0 && static_cast<size_t>(got) < n;
    if (got < 0) {
        lose_on_error(*p);
        return -1;
    }
    // The block's arrival, read once for every listener and the screen,
    // as fill reads it.
    bool stamped = (p->entry.terminal & term_stamp) != 0;
    read_at = got > 0 && (stamped || line_tap_listeners > 0) ? wall_ms() : 0;
    line_tap(number, line_direction::received, into, static_cast<size_t>(got), read_at);
    if (got > 0) {
        p->counted.received += static_cast<unsigned long long>(got);
        p->last_received = into[got - 1];
    }
    if (!p->lost_reason.empty())
        p->since_loss += static_cast<size_t>(got);
    return got;
}

void comdrv_note_received(uint16_t number, size_t n, long long ms)
{
    port* p = find(number);
    if (p != nullptr && n > 0 && (p->entry.terminal & term_stamp))
        note_arrival(*p, n, ms);
}

bool comdrv::kind_holding(const port& p)
{
    return p.state == port_state::open && p.ops->holding != nullptr && p.ops->holding(p.handle);
}

// Hands queued bytes to the port, never waiting.
void comdrv::flush(port& p)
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
    line_tap(p.number, line_direction::sent, p.tx, taken);
    p.counted.sent += taken;
    if (taken < p.tx_count)
        std::memmove(p.tx, p.tx + taken, p.tx_count - taken);
    p.tx_count -= taken;
    bool refused = p.tx_count > 0;
    if (refused != p.tx_refused) {
        p.tx_refused = refused;
        settle_quick(p);
    }
}

int comdrv::line_cts(port& p)
{
    if (p.state != port_state::open || p.entry.flow != flow_control::rtscts)
        return 1;
    return p.ops->cts(p.handle);
}

bool comdrv::paced(const port& p)
{
    return p.entry.char_delay_ms > 0 || p.entry.line_delay_ms > 0 || answer_paced(p);
}

// Milliseconds left of the pause after the last byte sent, 0 when none.
long long comdrv::pause_left(const port& p)
{
    if (!paced(p))
        return 0;
    return std::max({0LL, p.pause_until - now_ms(), answer_left(p)});
}

// The port can really take a byte now.
bool comdrv::transmit_ready(port& p)
{
    if (p.state != port_state::open)
        return false;
    if (answer_holds(p) || pause_left(p) > 0)
        return false;
    if (p.tx_refused || p.tx_count == tx_capacity)
        flush(p);
    return p.state == port_state::open && !p.tx_refused && p.tx_count < tx_capacity && line_cts(p);
}

const wait_source comdrv::driver_source = {source_ready, source_setup, source_result,
                                           source_timeout};
