// The driver's ports as the line lent to a command and the control
// requests see them (port_access.h).
#include "comdrv/port_access.h"

#include <string>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/port.h"

using namespace comdrv;

// ---- for the line's relay to a command ----

int comdrv_line_port()
{
    return active != nullptr ? active->number : -1;
}

receive_buffer* comdrv_receive_buffer(uint16_t number)
{
    port* p = find(number);
    // A port with no receive storage yet gives nullptr just as an unknown number does, so a caller
    // tests one thing only.
    return p != nullptr && p->rx.data ? &p->rx : nullptr;
}

size_t comdrv_look_at_port(uint16_t number)
{
    port* p = find(number);
    // Only an open port whose fd is negative is worked here; one with a descriptor gives 0 at
    // once.
    if (p == nullptr || p->state != port_state::open || p->ops->fd(p->handle) >= 0)
        return 0;
    size_t moved = 0;
    for (;;) {
        size_t before = rx_waiting(*p) + p->tx_count;
        size_t queued = p->tx_count;
        flush(*p);
        size_t sent = queued - p->tx_count;
        fill(*p);
        // Writing or reading may find the port gone. The count then leaves out what this last pass
        // moved.
        if (p->state != port_state::open)
            return moved;
        size_t now = rx_waiting(*p) + p->tx_count;
        // What was read is worked out from the totals, as sending lowers them and receiving raises
        // them. With 10 waiting and 50 queued, before is 60; if 20 are sent and 5 read, now is 15
        // + 30 = 45, and 45 + 20 - 60 gives 5.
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
    // A full queue gives a pointer with a room of 0, so the caller must look at both. The pointer
    // is the queue's tail, good only until tx_count changes.
    room = tx_capacity - p->tx_count;
    return p->tx + p->tx_count;
}

void comdrv_transmit_commit(uint16_t number, size_t n)
{
    port* p = find(number);
    if (p == nullptr || n == 0)
        return;
    // The bytes already lie in the queue, so n must be no more than the room comdrv_transmit_space
    // gave: with 4000 queued, at most 96.
    p->tx_count += n;
    flush(*p);
}

size_t comdrv_transmit_pending(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open)
        return 0;
    // The 1 stands for an unknown amount held by the kind: the sum tells whether anything is left,
    // not exactly how much.
    return p->tx_count + (kind_holding(*p) ? 1 : 0);
}

long comdrv_port_speed(uint16_t number)
{
    port* p = find(number);
    return p != nullptr ? p->entry.speed : 0;
}

uint64_t comdrv_port_zmodem_max(uint16_t number)
{
    port* p = find(number);
    return p != nullptr ? p->entry.zmodem_max : default_zmodem_max;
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
    // Left set, this would keep comdrv_transmit_space from giving out the emptied queue.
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
    // lost_reason stays set after the early telling, so loss_told is what keeps a second call
    // silent.
    if (p == nullptr || p->lost_reason.empty() || p->loss_told)
        return;
    say_lost(*p);
    p->loss_told = true;
}

void comdrv_lend_line(uint16_t number, bool lent)
{
    port* p = find(number);
    if (p == nullptr)
        return;
    p->line_lent = lent;
    // Done on lending and on taking back alike, so that bytes held under the old setting reach the
    // receive buffer before reading goes on under the new one.
    watch_release(*p);
}

void comdrv_hold_reads(uint16_t number, bool held)
{
    port* p = find(number);
    if (p == nullptr)
        return;
    p->reads_held = held;
    settle_quick(*p);
}

void comdrv_watch_due(uint16_t number, long long at)
{
    if (port* p = find(number))
        p->watch_due = at;
}

void comdrv_port_warning(uint16_t number, const std::string& text)
{
    port* p = find(number);
    if (p != nullptr)
        write_message(2, prefix(*p) + ": " + text + "\n");
}

// ---- for the control requests ----

bool comdrv_control_target(uint16_t number, control_target& target)
{
    // Looked up by index and not through find, so a table not yet loaded simply has no such port.
    port* p = number < ports.size() ? ports[number].get() : nullptr;
    if (p == nullptr || p->ops == nullptr)
        return false;
    target.ops = p->ops;
    target.handle = p->state == port_state::open ? p->handle : nullptr;
    target.opened = p->opened;
    target.entry = p->entry;
    // The order matters: a port awaited since the start is "awaited" even when never_back is set.
    target.gone = p->state == port_state::open ? ""
                  : p->awaited                 ? "awaited"
                  : !p->never_back.empty()     ? "lost"
                                               : "waiting";
    return true;
}

void comdrv_control_entry(uint16_t number, const port_entry& entry)
{
    if (number >= ports.size())
        return;
    port& p = *ports[number];
    p.entry = entry;
    record.change(number, entry);
    settle_quick(p);
}
