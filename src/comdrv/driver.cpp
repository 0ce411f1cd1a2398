// The driver's serial service: presence aside (port_life.cpp), the calls
// a program makes for each byte: whether one is waiting, the line and
// modem status, take one, send one, wait for room, and the port's terminal
// settings. The port of the last data operation is kept at hand, and
// while nothing stands in its way the common cases are answered by a few
// loads (the quick calls, inlined into the caller).
#include "comdrv/driver.h"

#include "comdrv/answer_pacing.h"
#include "comdrv/connect_command.h"
#include "comdrv/port.h"
#include "comdrv/receive_buffer.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/hot_path.h"
#include "pc/serial_service.h"

using namespace comdrv;

namespace {

// With nothing received and nothing new since, a status query looks at the
// port itself only this often (the waits watch it meanwhile): a burst of
// sends, an upload, must not cost a system call each.
constexpr unsigned empty_look_interval = 4096;

void (*refill_hook)();
void (*in_use_hook)(uint16_t number, const port_entry& entry);

// The port of the last data operation and its number (-1: none), and the
// same number while nothing stands in the way of that port's common case
// (else -1): open, taking bytes, no pacing, no hardware flow control,
// nothing to report. A status query then costs a few loads.
port* cached;
int cached_number = -1;
int quick_number = -1;

}  // namespace

port* comdrv::active;  // the port of the last data operation

// Called after anything that changes what `quick_number` summarises.
void comdrv::settle_quick(port& p)
{
    if (&p != cached)
        return;
    bool quick = p.state == port_state::open && !p.tx_refused && !p.stalled && !has_news(p) &&
                 !paced(p) && p.entry.flow != flow_control::rtscts &&
                 !connect_output_waiting(p.number);
    quick_number = quick ? cached_number : -1;
}

namespace {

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
        // The program's port from now on: the layer above serves it with
        // what the session's port has (its control socket).
        if ((p->state == port_state::open || p->state == port_state::lost) &&
            in_use_hook != nullptr)
            in_use_hook(number, p->entry);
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

}  // namespace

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

HOT_PATH uint16_t comdrv_status(uint16_t number)
{
    // The common cases first: a quick port has room in its transmit buffer.
    if (number == quick_number) {
        port* p = cached;
        if (p->rx.next != p->rx.run_end)
            return static_cast<uint16_t>(line_data_ready << 8 | transmit_ready_mask);
        // Nothing received, and the port had nothing a moment ago.
        if (p->idle_looks > 1 && p->rx.wrapped == 0) {
            p->idle_looks--;
            return transmit_ready_mask;
        }
    }
    return status_slow(data_port(number), number);
}

HOT_PATH size_t comdrv_received(uint16_t number, const uint8_t** bytes)
{
    port* p;
    if (number == quick_number) {
        p = cached;
        if (p->rx.next == p->rx.run_end && !comdrv_data_ready(number))
            return 0;
    } else {
        if (!comdrv_data_ready(number))
            return 0;
        p = data_port(number);
    }
    *bytes = p->rx.next;
    return static_cast<size_t>(p->rx.run_end - p->rx.next);
}

HOT_PATH void comdrv_taken(uint16_t number, size_t n)
{
    port* p = data_port(number);
    if (p == nullptr)
        return;
    size_t run = static_cast<size_t>(p->rx.run_end - p->rx.next);
    p->rx.next += n < run ? n : run;
}

HOT_PATH int comdrv_take(uint16_t number)
{
    if (number == cached_number && cached->rx.next != cached->rx.run_end)
        return *cached->rx.next++;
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
    if (answer_paced(*p)) {
        answer_watch(*p);
        if (answer_missed(*p)) {
            record.dropped(p->number, 1);
            say(*p, ": no answer that lwait= matches came in " +
                        std::to_string(p->entry.line_wait_ms) + " ms; what was being sent stops");
            return 0;
        }
    }
    if (p->stalled && transmit_ready(*p)) {
        p->stalled = p->stall_reported = false;
        settle_quick(*p);
    }
    if (p->stalled || p->state != port_state::open) {
        record.dropped(p->number, 1);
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
        // ldelay= follows the line end's last byte: the LF of enter=crlf
        // and enter=lf, else the CR.
        uint8_t line_end = (p->entry.terminal & term_enter_mask) ? '\n' : '\r';
        p->pause_until =
            now_ms() + p->entry.char_delay_ms + (ch == line_end ? p->entry.line_delay_ms : 0);
    } else if (p->tx_count == tx_capacity) {
        flush(*p);
    }
    return 1;
}

}  // namespace

HOT_PATH int comdrv_send(uint16_t number, uint8_t ch)
{
    // The common case: a quick port with room in its transmit buffer.
    if (number == quick_number && cached->tx_count + 1 < tx_capacity) {
        cached->tx[cached->tx_count++] = ch;
        return 1;
    }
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

std::string comdrv_zmodem_dir(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->entry.error.empty() ? p->entry.zmodem_dir : std::string();
}

const char* comdrv_charset(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->entry.error.empty() ? p->entry.charset.c_str() : "";
}

stamp_form comdrv_stamp_form(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->entry.error.empty() ? p->entry.stamp : stamp_form::time;
}

int comdrv_hex_width(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && p->entry.error.empty() ? p->entry.hex_width : 16;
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

int comdrv_gone(uint16_t number)
{
    port* p = data_port(number);
    return p != nullptr && p->state == port_state::lost ? 1 : 0;
}

void comdrv_on_refill(void (*hook)())
{
    refill_hook = hook;
}

void comdrv_on_port_in_use(void (*hook)(uint16_t port, const port_entry& entry))
{
    in_use_hook = hook;
}
