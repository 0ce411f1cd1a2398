/*
 * Moves bytes between the program and the numbered ports of a table, opening a port on its first
 * use and buffering both directions so that reads and writes need not wait. Data calls look their
 * port up and make it the active one, which is the port a wait then judges for data or room.
 * Taking a byte touches the buffer alone, so a readiness query or a wait has to fill it first. A
 * port that fails while open is closed but keeps its unread bytes, and later output to it is
 * swallowed. At exit, queued output gets a short, bounded time to drain.
 */
#include "platform/comdrv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/comdrv_table.h"
#include "platform/dos_console.h"
#include "platform/event_wait.h"
#include "platform/port_kind.h"

namespace {

constexpr size_t rx_capacity = 1 << 20;  // what the driver holds while the program is busy
constexpr size_t rx_block = 64 * 1024;   // most read from the port at once
constexpr size_t tx_capacity = 4096;     // gathered before a write
constexpr int cts_recheck_ms = 10;       // modem lines cannot be polled for
constexpr int close_drain_ms = 500;
constexpr int connect_timeout_ms = 5000;

// A port leaves unopened once and never returns to it: failed means it did not open or was closed
// at exit, lost means it broke while open. Neither is opened again.
enum class port_state { unopened, open, failed, lost };

struct port {
    port_entry entry;
    port_state state = port_state::unopened;
    const port_ops* ops = nullptr;
    void* handle = nullptr;

    // A ring, allocated only when the port opens; the next free byte is at (rx_head + rx_count)
    // modulo rx_capacity.
    std::unique_ptr<uint8_t[]> rx;
    size_t rx_head = 0;  // next byte to take
    size_t rx_count = 0;

    // Not a ring: unsent bytes always start at index 0, so one write can offer them all.
    uint8_t tx[tx_capacity];
    size_t tx_count = 0;
    bool tx_refused = false;  // the port took less than offered last time
};

// Held by pointer so that the addresses kept in active and opening stay valid while the vector
// grows.
std::vector<std::unique_ptr<port>> ports;
bool table_loaded;
port* active;  // the port of the last data operation
port* opening;  // the port being opened, for comdrv_warn
uint16_t opening_number;
unsigned long visits;

// Loads the table on the first lookup; a port's number is its index there, and a number past the
// end gives nullptr.
port* find(uint16_t number)
{
    if (!table_loaded) {
        table_loaded = true;
        for (auto& entry : comdrv_table()) {
            ports.push_back(std::make_unique<port>());
            ports.back()->entry = entry;
        }
    }
    return number < ports.size() ? ports[number].get() : nullptr;
}

void report(uint16_t number, const port& p, const std::string& reason)
{
    char line[512];
    int n = std::snprintf(line, sizeof line, "comdrv: port %u: %s: %s\n", number,
                          p.entry.text.c_str(), reason.c_str());
    // snprintf returns the length the full text would have had, so a 600-character message is cut
    // to the 511 that fit in the buffer.
    if (n > 0)
        con_write_text(2, line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

// The receive buffer is left alone so the program can still take what arrived before the loss;
// queued output is dropped.
void lose(port& p)
{
    p.ops->close(p.handle);
    p.handle = nullptr;
    p.state = port_state::lost;
    p.tx_count = 0;
}

// Reads what the port has into the receive buffer, never waiting.
void fill(port& p)
{
    if (p.state != port_state::open)
        return;
    // An empty ring restarts at 0, which gives the next read the longest unbroken stretch.
    if (p.rx_count == 0)
        p.rx_head = 0;
    if (p.rx_count == rx_capacity)
        return;
    size_t tail = (p.rx_head + p.rx_count) % rx_capacity;
    // One read fills only the stretch up to the ring's end or up to the head. With head 1048000
    // and count 500, tail is 1048500 and room is 76; the next read starts at 0. Equal tail and
    // head can only mean empty here, as a full ring has already returned.
    size_t room = tail >= p.rx_head ? rx_capacity - tail : p.rx_head - tail;
    if (room > rx_block)
        room = rx_block;
    long n = p.ops->read(p.handle, p.rx.get() + tail, room);
    if (n > 0)
        p.rx_count += static_cast<size_t>(n);
    else if (n < 0)
        lose(p);
}

// Hands queued bytes to the port, never waiting.
void flush(port& p)
{
    if (p.state != port_state::open || p.tx_count == 0) {
        p.tx_refused = false;
        return;
    }
    long n = p.ops->write(p.handle, p.tx, p.tx_count);
    if (n < 0) {
        lose(p);
        return;
    }
    size_t taken = static_cast<size_t>(n);
    if (taken < p.tx_count)
        std::memmove(p.tx, p.tx + taken, p.tx_count - taken);
    p.tx_count -= taken;
    // Any remainder counts as a refusal: if 1000 of 4096 bytes are taken, 3096 move to the front
    // and can_send retries before it reports room.
    p.tx_refused = p.tx_count > 0;
}

int can_send(port& p)
{
    if (p.state == port_state::lost)
        return 1;  // a port that is gone swallows what is sent
    if (p.state != port_state::open)
        return 0;
    if (p.tx_refused || p.tx_count == tx_capacity)
        flush(p);
    // After a partial write, free space alone is not enough: the whole queue must have gone out
    // before this answers 1 again.
    return !p.tx_refused && p.tx_count < tx_capacity;
}

int cts(port& p)
{
    if (p.state != port_state::open || p.entry.flow != flow_control::rtscts)
        return 1;
    return p.ops->cts(p.handle);
}

// Opens the port if this is its first use. The port becomes active even if opening failed.
port* data_port(uint16_t number)
{
    port* p = find(number);
    if (p != nullptr && p->state == port_state::unopened)
        comdrv_present(number);
    if (p != nullptr)
        active = p;
    return p;
}

// The driver as something the program's waits look after.
unsigned source_ready(unsigned want)
{
    unsigned got = 0;
    if (active == nullptr)
        return 0;
    if (active->tx_count > 0)
        flush(*active);
    if (want & ev_port_data) {
        if (active->rx_count == 0)
            fill(*active);
        if (active->rx_count > 0)
            got |= ev_port_data;
    }
    // A lost port passes both tests, so a wait for room on it ends instead of hanging.
    if ((want & ev_port_room) && can_send(*active) && cts(*active))
        got |= ev_port_room;
    return got;
}

// Watches every open port, not just the active one, so that input on the others is buffered too.
int source_setup(pollfd* fds, int max, unsigned)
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
        // A full ring must not ask for POLLIN, or poll would return at once until the program
        // takes a byte.
        if (p->rx_count < rx_capacity)
            events |= POLLIN;
        if (p->tx_count > 0)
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
        // Matched by descriptor, because source_setup skips ports and positions in fds do not
        // follow the table.
        for (auto& p : ports) {
            if (p->state != port_state::open || p->ops->fd(p->handle) != fds[i].fd)
                continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                fill(*p);
            // The state is tested again because fill may just have lost the port and closed its
            // handle.
            if (p->state == port_state::open && (fds[i].revents & POLLOUT))
                flush(*p);
            break;
        }
    }
}

int source_timeout(unsigned want)
{
    if ((want & ev_port_room) && active != nullptr && active->state == port_state::open &&
        active->entry.flow == flow_control::rtscts && !cts(*active))
        return cts_recheck_ms;
    // A port without a descriptor (the loopback plug) with bytes queued:
    // they move on the next look.
    if (active != nullptr && active->state == port_state::open && active->tx_count > 0 &&
        active->ops->fd(active->handle) < 0)
        return 0;
    return -1;
}

const wait_source driver_source = {source_ready, source_setup, source_result, source_timeout};

}  // namespace

int comdrv_present(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr)
        return 0;
    if (p->state == port_state::unopened) {
        // Set before the attempt, so each early return leaves the port failed and its reason is
        // reported only once.
        p->state = port_state::failed;
        if (!p->entry.error.empty()) {
            report(number, *p, p->entry.error);
            return 0;
        }
        p->ops = p->entry.kind == port_kind::loop ? &loop_port_ops : &tty_port_ops;
        std::string error;
        // Lets comdrv_warn name the port while its open call runs; outside that span warnings are
        // dropped.
        opening = p;
        opening_number = number;
        p->handle = p->ops->open(p->entry, error, connect_timeout_ms);
        opening = nullptr;
        if (p->handle == nullptr) {
            report(number, *p, error);
            return 0;
        }
        p->rx.reset(new (std::nothrow) uint8_t[rx_capacity]);
        if (!p->rx) {
            p->ops->close(p->handle);
            report(number, *p, "out of memory");
            return 0;
        }
        p->state = port_state::open;
        wait_register(&driver_source);
        static bool at_exit_registered;
        if (!at_exit_registered) {
            at_exit_registered = true;
            std::atexit(comdrv_close_all);
        }
    }
    // A lost port still counts as present, so callers can go on to take its remaining bytes.
    return p->state == port_state::open || p->state == port_state::lost;
}

void comdrv_warn(const std::string& text)
{
    if (opening != nullptr)
        report(opening_number, *opening, text);
}

int comdrv_data_ready(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr)
        return 0;
    // The port is visited only once the buffer is empty, so a run of takes costs no system calls.
    if (p->rx_count == 0) {
        // Going back to the port: first hand over what is queued for it.
        visits++;
        flush(*p);
        fill(*p);
    }
    return p->rx_count > 0;
}

int comdrv_take(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr || p->rx_count == 0)
        return -1;
    int ch = p->rx[p->rx_head];
    p->rx_head = (p->rx_head + 1) % rx_capacity;
    p->rx_count--;
    return ch;
}

int comdrv_can_send(uint16_t number)
{
    port* p = data_port(number);
    return p != nullptr && can_send(*p);
}

int comdrv_cts(uint16_t number)
{
    port* p = data_port(number);
    return p == nullptr ? 0 : cts(*p);
}

int comdrv_send(uint16_t number, uint8_t ch)
{
    port* p = data_port(number);
    if (p == nullptr)
        return 0;
    if (p->state != port_state::open)
        return p->state == port_state::lost;
    // A full queue gets one more try; 0 means the byte was not accepted and the caller still has
    // it.
    if (p->tx_count == tx_capacity) {
        flush(*p);
        if (p->tx_count == tx_capacity)
            return 0;
    }
    p->tx[p->tx_count++] = ch;
    if (p->tx_count == tx_capacity)
        flush(*p);
    return 1;
}

void comdrv_wait_transmit(uint16_t number)
{
    port* p = data_port(number);
    if (p == nullptr || p->state != port_state::open)
        return;
    // data_port has made this port active, which is what source_ready and source_timeout examine.
    event_wait(ev_port_room);
}

unsigned long comdrv_port_visits()
{
    return visits;
}

void comdrv_close_all()
{
    // One deadline serves all ports: if the first takes 300 ms to drain, 200 ms remain for the
    // rest.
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
        // flush may have lost the port, and lose has then already closed the handle.
        if (p->state == port_state::open) {
            p->ops->close(p->handle);
            p->handle = nullptr;
            p->state = port_state::failed;
        }
    }
}
