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
#include <algorithm>
#include <cstring>

#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/line_tap.h"
#include "comdrv/port.h"
#include "os/clock.h"

using namespace comdrv;

namespace {

constexpr uint8_t header[] = {'*', '*', 0x18, 'B', '0', '0'};
constexpr size_t header_size = sizeof header;
// Bytes that may begin a header are shown after this long without the
// rest. The rest of a header a sender wrote at once comes well within it.
constexpr long long partial_hold_ms = 500;

// Puts n received bytes into the receive buffer, after what waits there;
// what does not fit counts as lost to a full buffer.
void put_received(port& p, const uint8_t* bytes, size_t n)
{
    while (n > 0) {
        size_t room = 0;
        uint8_t* at = rx_space(p.rx, n, room);
        if (room == 0) {
            p.rx_dropped += n;
            settle_quick(p);
            return;
        }
        std::memcpy(at, bytes, room);
        rx_commit(p.rx, room);
        bytes += room;
        n -= room;
    }
}

size_t rx_free(const port& p)
{
    size_t used = rx_waiting(p.rx) + p.rx.reserved;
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

bool watching(const port& p)
{
    return (p.entry.terminal & term_zmodem_auto) && !p.line_lent;
}

void release_partial(port& p)
{
    put_received(p, header, p.zmodem_partial);
    p.zmodem_partial = 0;
}

}  // namespace

bool comdrv::zmodem_fill(port& p)
{
    if (!watching(p) && p.zmodem_partial == 0)
        return false;
    zmodem_expire(p);
    size_t free = rx_free(p);
    if (free <= p.zmodem_partial) {
        release_partial(p);
        return false;
    }
    uint8_t block[header_size + rx_block];
    size_t held = p.zmodem_partial;
    std::memcpy(block, header, held);
    size_t asked = std::min(rx_block, free - held);
    long n = p.ops->read(p.handle, block + held, asked);
    p.drained = n >= 0 && static_cast<size_t>(n) < asked;
    if (n < 0) {
        release_partial(p);
        lose_on_error(p);
        return true;
    }
    if (n == 0)
        return true;
    line_tap(p.number, line_direction::received, block + held, static_cast<size_t>(n));
    p.counted.received += static_cast<unsigned long long>(n);
    p.last_received = block[held + static_cast<size_t>(n) - 1];
    if (!p.lost_reason.empty())
        p.since_loss += static_cast<size_t>(n);
    size_t total = held + static_cast<size_t>(n);
    size_t keep = watching(p) ? find_header(block, total) : total;
    p.zmodem_partial = 0;
    if (keep < total) {
        p.zmodem_held.assign(block + keep, block + total);
        settle_quick(p);
    } else if (watching(p)) {
        p.zmodem_partial = header_begun(block, total);
        if (p.zmodem_partial > 0 && held == 0)
            p.zmodem_partial_at = now_ms();
        keep -= p.zmodem_partial;
    }
    put_received(p, block, keep);
    return true;
}

void comdrv::zmodem_expire(port& p)
{
    if (p.zmodem_partial > 0 && now_ms() - p.zmodem_partial_at >= partial_hold_ms)
        release_partial(p);
}

long long comdrv::zmodem_expiry_left(const port& p)
{
    if (p.zmodem_partial == 0)
        return -1;
    return std::max(0LL, p.zmodem_partial_at + partial_hold_ms - now_ms());
}

void comdrv::zmodem_release(port& p)
{
    release_partial(p);
    if (p.zmodem_held.empty())
        return;
    put_received(p, p.zmodem_held.data(), p.zmodem_held.size());
    p.zmodem_held.clear();
    settle_quick(p);
}

int comdrv_zmodem_begun(uint16_t number)
{
    port* p = find(number);
    return p != nullptr && zmodem_holding(*p) && rx_waiting(*p) == 0;
}

void comdrv_zmodem_release(uint16_t number)
{
    if (port* p = find(number))
        zmodem_release(*p);
}
