// The line lent to a command as a pseudo-terminal.
//
// The port stays the driver's (and stays locked); the command gets the
// slave side of a pseudo-terminal pair, raw and the user's alone, and the
// driver relays between its master side and the port in every wait while
// the command runs, as the shell waits for it:
//
// - Line to command: bytes from the front of the port's receive buffer are
//   written to the master as far as the pseudo-terminal takes them. What
//   the pseudo-terminal holds cannot be taken back through the master, so
//   the driver keeps a slave descriptor of its own: when the command ends,
//   whatever it did not read is read out of the slave (set raw again first,
//   in case the command changed its modes) and put back in front of the
//   receive buffer. The session then shows it after its return message, in
//   order and before anything that arrived later, as it shows what arrives
//   during a command that never opens the line. So that it always fits, the
//   receive buffer keeps room reserved for as much as was lent (at most
//   lent_bound, far more than a pseudo-terminal holds).
// - Command to line: the master is read straight into the port's transmit
//   queue, and only as far as the line can take bytes now (the port open,
//   clear to send up, the queue not refused). A line held back by flow
//   control holds the command back in its writes, as the device itself
//   would; nothing is dropped. Pacing (cdelay, ldelay) is left out: it is
//   for text typed or uploaded to a slow device, a transfer protocol has
//   its own flow and a CR in its data is no line end. While the port is
//   lost, what the command writes is dropped, as typed bytes are.
// - When the port is lost while the line is lent, the pseudo-terminal is
//   hung up (its master closed): the command's next read or write fails,
//   and a transfer ends instead of waiting out its time-outs. What the
//   command had not read goes back in front of the receive buffer first.
// - When the command has ended, what it wrote that is still in the
//   pseudo-terminal or the queue is sent completely before the session goes
//   on; a line that takes nothing of it for 3 seconds has it dropped, with
//   the driver's line about a stalled port.
//
// The descriptor of the slave held here keeps the master from seeing a
// hang-up each time the command closes its side, so the relay never spins
// on one. Every descriptor is close-on-exec: the command inherits neither
// side; it opens the slave by the path in SOLKAV_LINE.
#include "comdrv/line_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comdrv/control_send.h"
#include "comdrv/line_log.h"
#include "comdrv/port_access.h"
#include "comdrv/speeds.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

// Far above what a pseudo-terminal holds (its line discipline's 4 KiB and
// a few buffers behind it): the receive buffer room reserved for what may
// come back, and the most read back out of it at the end.
constexpr size_t lent_bound = 256 * 1024;
// The modem lines cannot be watched: clear to send is looked at this often
// while it holds the command back.
constexpr int cts_recheck_ms = 10;
constexpr size_t scratch_size = 16 * 1024;

const char line_variable[] = "SOLKAV_LINE";

struct share {
    bool on = false;
    uint16_t port = 0;
    int master = -1;
    int slave = -1;
    std::string path;

    bool master_readable = true;  // not known to be empty
    bool master_full = false;     // a write was refused: wait for room
    bool broken = false;          // the master failed: relay no more
    size_t lent = 0;              // written to the master, as far as lent_bound

    bool seen_open = false;  // the port was open while the line was lent
    bool hung_up = false;    // the port went away: the line is hung up

    bool closing = false;       // the command has ended
    std::vector<uint8_t> tail;  // what it wrote, still to be queued
    size_t tail_at = 0;
};

share s;

void close_pty()
{
    if (s.master >= 0)
        close(s.master);
    if (s.slave >= 0)
        close(s.slave);
    s.master = s.slave = -1;
}

// Opens the pair: raw, 8-bit clean, no echo, the user's alone, at the
// line's speed where the entry gives one (programs choose block sizes by it).
bool open_pty(std::string& error)
{
    s.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128];
    if (s.master < 0 || grantpt(s.master) != 0 || unlockpt(s.master) != 0 ||
        ptsname_r(s.master, name, sizeof name) != 0) {
        error = std::strerror(errno);
        close_pty();
        return false;
    }
    s.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios t;
    if (s.slave < 0 || fchmod(s.slave, S_IRUSR | S_IWUSR) != 0 || tcgetattr(s.slave, &t) != 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        close_pty();
        return false;
    }
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    speed_t code;
    if (speed_code(comdrv_port_speed(s.port), code))
        cfsetspeed(&t, code);
    if (tcsetattr(s.slave, TCSANOW, &t) != 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        close_pty();
        return false;
    }
    s.path = name;
    return true;
}

void lend(receive_buffer& rx, size_t n)
{
    s.lent = std::min(s.lent + n, lent_bound);
    rx.reserved = s.lent;
}

// Line to command: the front of the receive buffer, as far as it goes in.
// Each of these returns how many bytes it moved.
size_t to_command()
{
    receive_buffer* rx = comdrv_receive_buffer(s.port);
    size_t moved = 0;
    while (rx != nullptr && !s.master_full && !s.broken) {
        rx_unwrap(*rx);
        size_t n = static_cast<size_t>(rx->run_end - rx->next);
        if (n == 0)
            break;
        ssize_t w = write(s.master, rx->next, n);
        if (w > 0) {
            rx->next += w;
            moved += static_cast<size_t>(w);
            lend(*rx, static_cast<size_t>(w));
            // Taking less means it is full now; another write would say so.
            if (static_cast<size_t>(w) < n)
                s.master_full = true;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno != EAGAIN)
            s.broken = true;
        s.master_full = true;
    }
    return moved;
}

// Command to line: the master read into the transmit queue while the line
// takes bytes; while the port is away, read and dropped.
size_t from_command()
{
    static uint8_t scratch[scratch_size];
    size_t moved = 0;
    // A script's text being sent goes whole: the command's bytes wait.
    while (s.master_readable && !s.broken && !send_piece_begun()) {
        bool open = comdrv_port_open(s.port);
        size_t room = sizeof scratch;
        uint8_t* at = open ? comdrv_transmit_space(s.port, room) : scratch;
        if (room == 0)
            break;
        ssize_t n = read(s.master, at, room);
        if (n > 0) {
            moved += static_cast<size_t>(n);
            if (open)
                comdrv_transmit_commit(s.port, static_cast<size_t>(n));
            // A pseudo-terminal gives at most its 4 KiB line buffer in one
            // read, and the rest follows at once: read on until it says
            // there is nothing.
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            s.broken = true;
        s.master_readable = false;
    }
    return moved;
}

// After the command: what it wrote, into the transmit queue.
size_t tail_to_line()
{
    size_t moved = 0;
    while (s.tail_at < s.tail.size()) {
        if (!comdrv_port_open(s.port)) {
            s.tail_at = s.tail.size();
            break;
        }
        size_t room = 0;
        uint8_t* at = comdrv_transmit_space(s.port, room);
        if (room == 0)
            break;
        size_t n = std::min(room, s.tail.size() - s.tail_at);
        std::memcpy(at, s.tail.data() + s.tail_at, n);
        s.tail_at += n;
        moved += n;
        comdrv_transmit_commit(s.port, n);
    }
    return moved;
}

std::vector<uint8_t> take_back();

// The port went away under the command: the line is hung up at once, so
// that the command's next read or write fails instead of waiting for a
// line that is gone (a transfer would wait out its own time-outs). What it
// had not read yet is taken back first, to be shown after it in order, and
// the loss is said now, while it runs.
void hang_up()
{
    receive_buffer* rx = comdrv_receive_buffer(s.port);
    std::vector<uint8_t> unread = take_back();
    close_pty();
    s.hung_up = s.broken = true;
    if (rx != nullptr) {
        rx->reserved = 0;
        comdrv_count_lost(s.port, rx_put_back(*rx, unread.data(), unread.size()));
    }
    s.lent = 0;
    comdrv_tell_loss(s.port);
}

bool port_went_away()
{
    if (comdrv_port_open(s.port))
        s.seen_open = true;
    return s.seen_open && !s.hung_up && !s.closing && !comdrv_port_open(s.port);
}

// Everything that can move now. The loopback plug gives back at once what
// it is sent, and takes more once that has been read: with it, each step
// can make room for another, so they go round until nothing moves.
void relay()
{
    if (port_went_away())
        hang_up();
    for (;;) {
        size_t moved = s.closing ? tail_to_line() : from_command();
        moved += comdrv_look_at_port(s.port);
        if (!s.closing)
            moved += to_command();
        if (moved == 0)
            return;
    }
}

size_t left_to_send()
{
    return s.tail.size() - s.tail_at + comdrv_transmit_pending(s.port);
}

// The relay as something the program's waits look after.
unsigned source_ready(unsigned want)
{
    relay();
    return (want & ev_line_sent) && s.closing && left_to_send() == 0 ? ev_line_sent : 0;
}

int source_setup(pollfd* fds, int max, unsigned)
{
    if (s.closing || s.broken || max < 1)
        return 0;
    short events = 0;
    if (!s.master_readable)
        events |= POLLIN;
    receive_buffer* rx = comdrv_receive_buffer(s.port);
    if (s.master_full && rx != nullptr && rx_waiting(*rx) > 0)
        events |= POLLOUT;
    if (events == 0)
        return 0;
    fds[0] = pollfd{s.master, events, 0};
    return 1;
}

void source_result(const pollfd* fds, int n)
{
    if (n == 1) {
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR))
            s.master_readable = true;
        if (fds[0].revents & (POLLOUT | POLLHUP | POLLERR))
            s.master_full = false;
    }
    // Also after the driver's own results: what it just read goes on.
    relay();
}

int source_timeout(unsigned)
{
    if (port_went_away())
        return 0;
    bool to_send = s.closing ? s.tail_at < s.tail.size() : s.master_readable && !s.broken;
    if (!to_send || !comdrv_port_open(s.port))
        return -1;
    size_t room = 0;
    comdrv_transmit_space(s.port, room);
    // Room made since the relay last ran (the driver wrote its queue out).
    if (room > 0)
        return 0;
    // Nothing queued, and still no room: clear to send is low.
    if (comdrv_transmit_pending(s.port) == 0)
        return cts_recheck_ms;
    return -1;
}

const wait_source share_source = {source_ready, source_setup, source_result, source_timeout};

// Reads `fd` until it has nothing more, at most `most` bytes, onto `out`.
void read_out(int fd, std::vector<uint8_t>& out, size_t most)
{
    uint8_t buf[scratch_size];
    while (fd >= 0 && out.size() < most) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, most - out.size()));
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

// What the command did not read: the slave's input, in order. Raw again
// first, so that a line the command left half-typed in canonical mode is
// read too.
std::vector<uint8_t> take_back()
{
    std::vector<uint8_t> unread;
    struct termios t;
    if (tcgetattr(s.slave, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(s.slave, TCSANOW, &t);
    }
    read_out(s.slave, unread, lent_bound);
    return unread;
}

}  // namespace

bool comdrv_share_begin()
{
    if (s.on)
        return true;
    int port = comdrv_line_port();
    if (port < 0 || comdrv_receive_buffer(static_cast<uint16_t>(port)) == nullptr)
        return false;
    s = share{};
    s.port = static_cast<uint16_t>(port);
    std::string error;
    if (!open_pty(error)) {
        comdrv_port_warning(s.port, "no line for the command: " + error);
        return false;
    }
    s.on = true;
    comdrv_lend_line(s.port, true);
    wait_register(&share_source);
    line_log_event(s.port, "command started on the lent line (" + s.path + ")");
    return true;
}

std::vector<std::string> comdrv_command_environment()
{
    if (!s.on)
        return {line_variable};
    return {std::string(line_variable) + "=" + s.path};
}

void comdrv_share_end()
{
    if (!s.on)
        return;
    receive_buffer* rx = comdrv_receive_buffer(s.port);
    // What the command wrote: all of what it left in the pseudo-terminal
    // (a background job that goes on writing is cut off there).
    s.closing = true;
    if (!s.broken)
        read_out(s.master, s.tail, lent_bound);
    std::vector<uint8_t> unread = take_back();
    close_pty();
    if (rx != nullptr) {
        rx->reserved = 0;
        comdrv_count_lost(s.port, rx_put_back(*rx, unread.data(), unread.size()));
    }

    long long deadline = now_ms() + stall_bound_ms;
    size_t left = left_to_send();
    while (left > 0) {
        if (event_wait(ev_line_sent, -1, static_cast<int>(std::max(0LL, deadline - now_ms()))) &
            ev_line_sent)
            break;
        size_t now_left = left_to_send();
        if (now_left < left) {
            left = now_left;
            deadline = now_ms() + stall_bound_ms;
        } else if (now_ms() >= deadline) {
            line_log_dropped(s.port, left);
            comdrv_transmit_gave_up(s.port);
            break;
        }
    }
    line_log_event(s.port, "command ended on the lent line");
    wait_unregister(&share_source);
    comdrv_lend_line(s.port, false);
    s = share{};
}
