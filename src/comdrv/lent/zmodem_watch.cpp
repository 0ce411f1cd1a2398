// zmodem=auto: the far end's sz begins a ZMODEM send with a ZRQINIT
// header (ZPAD ZPAD ZDLE, then the hex form of frame type 0: "**\x18B00").
// The driver looks for it in every block it reads from such a port while
// the line is not lent to a command. What came before the header goes
// into the receive buffer as usual; the header and what came with it are
// held out of it, and the port is not read, until the program has taken
// everything before it and asks. Then the held bytes go into the receive
// buffer as received, for rz on the lent line (or for the screen when
// there is no rz), and the port is read again.
//
// A header split across two reads is found as well: the first bytes of a
// header at a block's end are held for the next read. Text that ends that
// way is shown once the next byte shows it is no header, or after
// partial_hold_ms without one.
#include "comdrv/lent/zmodem_watch.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "comdrv/port_access.h"
#include "os/clock.h"

namespace {

constexpr uint8_t header[] = {'*', '*', 0x18, 'B', '0', '0'};
constexpr size_t header_size = sizeof header;
// Bytes that may begin a header are shown after this long without the
// rest. The rest of a header a sender wrote at once comes well within it.
constexpr long long partial_hold_ms = 500;

// What the watch holds of one port. The header found and what came with
// it are held out of the receive buffer (and the port is not read) until
// the program has taken the bytes before it; the first bytes of a header
// that may go on in the next read are held too.
struct watched {
    std::vector<uint8_t> held;
    size_t partial = 0;        // bytes of a header begun at a block's end
    long long partial_at = 0;  // when they arrived
};

std::vector<watched> watched_ports;

watched& state(uint16_t port)
{
    if (port >= watched_ports.size())
        watched_ports.resize(size_t{port} + 1);
    return watched_ports[port];
}

// Puts n received bytes into the receive buffer, after what waits there,
// noted as arrived at wall-clock `ms`; what does not fit counts as lost to
// a full buffer.
void put_received(uint16_t port, const uint8_t* bytes, size_t n, long long ms)
{
    receive_buffer* rx = comdrv_receive_buffer(port);
    while (n > 0) {
        size_t room = 0;
        uint8_t* at = rx != nullptr ? rx_space(*rx, n, room) : nullptr;
        if (room == 0) {
            comdrv_count_lost(port, n);
            return;
        }
        std::memcpy(at, bytes, room);
        rx_commit(*rx, room);
        comdrv_note_received(port, room, ms);
        bytes += room;
        n -= room;
    }
}

size_t rx_free(uint16_t port)
{
    const receive_buffer* rx = comdrv_receive_buffer(port);
    if (rx == nullptr)
        return 0;
    size_t used = rx_waiting(*rx) + rx->reserved;
    return used < rx_capacity ? rx_capacity - used : 0;
}

// Where the header begins in the n bytes, n when it is not there.
size_t find_header(const uint8_t* bytes, size_t n)
{
    for (size_t at = 0; at + header_size <= n; ++at) {
        const void* pad = std::memchr(bytes + at, '*', n - header_size + 1 - at);
        if (pad == nullptr)
            break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(pad) - bytes);
        if (std::memcmp(bytes + at, header, header_size) == 0)
            return at;
    }
    return n;
}

// How many of the last bytes begin a header (at most all but its last).
size_t header_begun(const uint8_t* bytes, size_t n)
{
    for (size_t m = std::min(n, header_size - 1); m > 0; --m)
        if (std::memcmp(bytes + n - m, header, m) == 0)
            return m;
    return 0;
}

// No header is looked for while a command has the line.
bool watching(const port_entry& entry, bool lent)
{
    return (entry.terminal & term_zmodem_auto) && !lent;
}

void set_partial(uint16_t port, watched& w, size_t partial)
{
    w.partial = partial;
    comdrv_watch_due(port, partial > 0 ? w.partial_at + partial_hold_ms : -1);
}

void release_partial(uint16_t port, watched& w)
{
    if (w.partial == 0)
        return;
    // Noted as arrived when they were read.
    put_received(port, header, w.partial, wall_ms() - (now_ms() - w.partial_at));
    set_partial(port, w, 0);
}

// Bytes of a header begun that were held long enough: they are received
// bytes after all.
void zmodem_expire(uint16_t port)
{
    watched& w = state(port);
    if (w.partial > 0 && now_ms() - w.partial_at >= partial_hold_ms)
        release_partial(port, w);
}

// For a port whose entry says zmodem=auto (or that holds the first bytes
// of a header still): reads, and looks for the header in what came.
bool zmodem_fill(uint16_t port, const port_entry& entry, bool lent)
{
    watched& w = state(port);
    if (!watching(entry, lent) && w.partial == 0)
        return false;
    zmodem_expire(port);
    size_t free = rx_free(port);
    if (free <= w.partial) {
        release_partial(port, w);
        return false;
    }
    uint8_t block[header_size + rx_block];
    size_t held = w.partial;
    std::memcpy(block, header, held);
    size_t asked = std::min(rx_block, free - held);
    long long read_at = 0;
    long n = comdrv_port_read(port, block + held, asked, read_at);
    if (n <= 0)
        return true;  // a loss let go of everything held
    size_t total = held + static_cast<size_t>(n);
    size_t keep = watching(entry, lent) ? find_header(block, total) : total;
    size_t partial = 0;
    if (keep < total) {
        w.held.assign(block + keep, block + total);
        comdrv_hold_reads(port, true);
    } else if (watching(entry, lent)) {
        partial = header_begun(block, total);
        if (partial > 0 && held == 0)
            w.partial_at = now_ms();
        keep -= partial;
    }
    set_partial(port, w, partial);
    put_received(port, block, keep, read_at);
    return true;
}

// Everything held goes into the receive buffer, as it arrived.
void zmodem_release(uint16_t port)
{
    if (port >= watched_ports.size())
        return;
    watched& w = watched_ports[port];
    release_partial(port, w);
    if (w.held.empty())
        return;
    // Held until now: shown (when no rz takes them) as arriving now.
    put_received(port, w.held.data(), w.held.size(), wall_ms());
    w.held.clear();
    comdrv_hold_reads(port, false);
}

}  // namespace

void zmodem_watch_serve()
{
    comdrv_on_read_watch({term_zmodem_auto, zmodem_fill, zmodem_expire, zmodem_release});
}

int comdrv_zmodem_begun(uint16_t port)
{
    if (port >= watched_ports.size() || watched_ports[port].held.empty())
        return 0;
    const receive_buffer* rx = comdrv_receive_buffer(port);
    return rx == nullptr || rx_waiting(*rx) == 0;
}

void comdrv_zmodem_release(uint16_t port)
{
    zmodem_release(port);
}
