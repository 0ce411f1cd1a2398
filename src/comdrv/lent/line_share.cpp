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
//   would; nothing is dropped. Pacing (cdelay, ldelay, pace, lwait) is
//   left out: it is for text typed or uploaded to a slow device, a
//   transfer protocol has its own flow and a CR in its data is no line
//   end. While the port is lost, what the command writes is dropped, as
//   typed bytes are.
// - When the port is lost while the line is lent, the loss is said at once
//   and the pseudo-terminal is hung up (its master closed): a command
//   blocked in a read gets an error, a read begun after it the end of file,
//   every write an error; a transfer ends instead of waiting out its
//   time-outs. Each byte that arrived before the loss goes either to the
//   command or, after it, to the screen, in order: nothing more is lent
//   from the loss on (the rest stays in the receive buffer), and the line
//   can be opened no more (the slave exclusive, the master's lock on). A
//   hang-up throws away what the slave still holds, so it comes only once
//   that is empty: read by the command, or taken back by the driver. Two
//   readers of one terminal split its bytes between them, so the driver
//   takes them back only while no other process holds the slave open for
//   reading (line_readers.h); since none can open it any more, none can
//   appear while it does. While one does, the command reads what it was
//   lent, and the line is hung up once it has.
// - When the command has ended, what it wrote that is still in the
//   pseudo-terminal or the queue is sent completely before the session goes
//   on; a line that takes nothing of it for 3 seconds has it dropped, with
//   the driver's line about a stalled port.
//
// - A line lent to an autostarted receive is counted: once the command
//   has been handed the port's zmodemmax= bytes, nothing more is lent (the
//   rest stays in the receive buffer), and the share says it was cut off,
//   for the shell to end the command.
//
// The descriptor of the slave held here keeps the master from seeing a
// hang-up each time the command closes its side, so the relay never spins
// on one. Every descriptor is close-on-exec: the command inherits neither
// side; it opens the slave by the path in SOLKAV_LINE.
#include "comdrv/lent/line_share.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "comdrv/control/control_send.h"
#include "comdrv/lent/line_readers.h"
#include "comdrv/port_access.h"
#include "comdrv/record/line_log.h"
#include "comdrv/table/speeds.h"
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
// After a loss, while a command holds the line with bytes still in it for
// the command: how often the driver looks whether they have been read, or
// whether nobody can read them any more.
constexpr int loss_recheck_ms = 20;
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
    bool counted = false;         // an autostarted receive: handed at most `most`
    uint64_t handed = 0;
    uint64_t most = 0;
    bool cut = false;  // `most` handed: nothing more is lent

    bool seen_open = false;      // the port was open while the line was lent
    bool lost = false;           // the port went away: nothing more is lent
    bool hung_up = false;        // and the line is hung up
    std::vector<uint8_t> taken;  // taken back since, to go back in front
    long long next_look = 0;     // for other readers, after a loss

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
    while (rx != nullptr && !s.master_full && !s.broken && !s.lost && !s.cut) {
        rx_unwrap(*rx);
        size_t n = static_cast<size_t>(rx->run_end - rx->next);
        if (n == 0)
            break;
        if (s.counted && n >= s.most - s.handed) {
            n = static_cast<size_t>(s.most - s.handed);
            if (n == 0) {
                s.cut = true;
                line_log_event(s.port, "the receive was handed zmodemmax= bytes: cut off");
                break;
            }
        }
        ssize_t w = write(s.master, rx->next, n);
        if (w > 0) {
            rx->next += w;
            s.handed += static_cast<uint64_t>(w);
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
        bool open = comdrv_port_open(s.port) && !s.lost;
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

void make_raw(int fd);
int read_out(int fd, std::vector<uint8_t>& out, size_t most);

// The port went away under the command: nothing more is lent, and nothing
// can open the line any more. The loss is said now, while it runs.
void begin_loss()
{
    s.lost = true;
    make_raw(s.slave);
    ioctl(s.slave, TIOCEXCL);
    int on = 1;
    ioctl(s.master, TIOCSPTLCK, &on);
    comdrv_tell_loss(s.port);
}

// Whether the slave holds nothing more for the command. Polling it first
// hands what is still on its way through the pseudo-terminal to its input
// queue, when that is empty. Nothing more comes after a loss: once empty,
// it stays so.
bool nothing_left()
{
    pollfd p{s.slave, POLLIN, 0};
    int queued = 0;
    return poll(&p, 1, 0) >= 0 && !(p.revents & POLLIN) && ioctl(s.slave, FIONREAD, &queued) == 0 &&
           queued == 0;
}

// An open refused by the master's lock marks the slave in error, and every
// read of it then fails, the driver's too, until an open of it succeeds.
// The driver's own, in a moment unlocked, clears it; whoever got in in that
// moment holds the line for reading from then on, and is seen as such.
void clear_refused_open()
{
    int off = 0;
    int on = 1;
    ioctl(s.slave, TIOCNXCL);
    ioctl(s.master, TIOCSPTLCK, &off);
    int fd = open(s.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ioctl(s.master, TIOCSPTLCK, &on);
    if (fd >= 0) {
        close(s.slave);
        s.slave = fd;
    }
    ioctl(s.slave, TIOCEXCL);
}

// The hang-up, the master closed: the command's next read or write fails,
// and the line's path is gone. The driver's slave, hung up too, stays open
// until the command ends: it keeps the pseudo-terminal's number from being
// given to a new pair meanwhile, which a command that opens the path late
// would otherwise open instead. What was taken back goes in front of the
// receive buffer, to be shown after the command.
void hang_up()
{
    receive_buffer* rx = comdrv_receive_buffer(s.port);
    close(s.master);
    s.master = -1;
    s.hung_up = s.broken = true;
    if (rx != nullptr) {
        rx->reserved = 0;
        comdrv_count_lost(s.port, rx_put_back(*rx, s.taken.data(), s.taken.size()));
    }
    s.taken.clear();
    s.lent = 0;
}

// After a loss: the line is hung up as soon as the slave holds nothing the
// command could still read. What is in it is the command's while another
// process holds the line for reading; once none does, it is taken back.
void settle_loss()
{
    if (!s.lost || s.hung_up || s.closing)
        return;
    while (!nothing_left()) {
        long long now = now_ms();
        if (now < s.next_look)
            return;
        s.next_look = now + loss_recheck_ms;
        // A read of nothing fails only while a refused open has marked the
        // slave: then the command could not read what it holds either.
        char none = 0;
        if (read(s.slave, &none, 0) < 0 && errno == EIO) {
            clear_refused_open();
            return;
        }
        if (line_read_elsewhere(s.slave))
            return;
        make_raw(s.slave);
        size_t before = s.taken.size();
        int error = read_out(s.slave, s.taken, lent_bound - std::min(lent_bound, before));
        if (error == EIO) {
            // Looked at again before it is read: the moment unlocked may
            // have let another reader in.
            clear_refused_open();
            return;
        }
        if (error != 0)
            break;  // the slave failed: nothing more can be read of it
        if (s.taken.size() == before)
            return;
        s.next_look = 0;
    }
    hang_up();
}

bool port_went_away()
{
    if (comdrv_port_open(s.port))
        s.seen_open = true;
    return s.seen_open && !s.lost && !s.closing && !comdrv_port_open(s.port);
}

// Everything that can move now. The loopback plug gives back at once what
// it is sent, and takes more once that has been read: with it, each step
// can make room for another, so they go round until nothing moves.
void relay()
{
    if (port_went_away())
        begin_loss();
    settle_loss();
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
    if (s.lost && !s.hung_up && !s.closing)
        return loss_recheck_ms;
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
// Returns what ended it: 0 for nothing more (or `most`), else the error.
int read_out(int fd, std::vector<uint8_t>& out, size_t most)
{
    uint8_t buf[scratch_size];
    size_t start = out.size();
    while (fd >= 0 && out.size() - start < most) {
        ssize_t n = read(fd, buf, std::min(sizeof buf, most - (out.size() - start)));
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno != EAGAIN ? errno : 0;
    }
    return 0;
}

// Raw, 8-bit clean, a read returning what there is: so that a line the
// command left half-typed in canonical mode counts and is read as input.
void make_raw(int fd)
{
    struct termios t;
    if (fd >= 0 && tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &t);
    }
}

// What the command did not read, at its end: the slave's input, in order,
// after what was taken back already.
std::vector<uint8_t> take_back()
{
    std::vector<uint8_t> unread = std::move(s.taken);
    s.taken.clear();
    make_raw(s.slave);
    size_t most = lent_bound - std::min(lent_bound, unread.size());
    if (read_out(s.slave, unread, most) == EIO && s.lost) {
        clear_refused_open();
        read_out(s.slave, unread, lent_bound - std::min(lent_bound, unread.size()));
    }
    return unread;
}

}  // namespace

bool comdrv_share_begin(bool counted)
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
    s.counted = counted;
    s.most = comdrv_port_zmodem_max(s.port);
    comdrv_lend_line(s.port, true);
    wait_register(&share_source);
    line_log_event(s.port, "command started on the lent line (" + s.path + ")");
    return true;
}

bool comdrv_share_cut_off()
{
    return s.on && s.cut;
}

uint64_t comdrv_share_most()
{
    return s.most;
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
    // After a loss nothing more goes to the line, even when it is back.
    if (!s.broken && !s.lost)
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
