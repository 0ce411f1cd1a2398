// `attach`: each attached client has its own buffer of records not yet
// taken; a block received goes straight onto its connection while nothing
// waits before it. What the one who types sends is read straight into the
// transmit queue, as far as the line has room: while it has none the
// client is not read, and the line's own wait for room wakes the waits
// again (attach_ready).
#include "comdrv/control/control_attach.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/control/control_watch.h"
#include "comdrv/line_tap.h"
#include "comdrv/port_access.h"
#include "comdrv/record/line_log.h"
#include "comdrv/table/port_table.h"
#include "os/clock.h"
#include "pc/serial_service.h"

namespace {

constexpr int max_attached = 128;  // as many as the socket has clients
constexpr int end_wait_ms = 500;
// A typing client told it missed bytes is sent records again once it has
// taken this much of what waited.
constexpr size_t resume_below = attach_typer_bound / 2;

struct attacher {
    bool on = false;
    bool read_only = true;
    bool typed = false;
    bool ending = false;     // let go once what waits is written
    bool held_back = false;  // not read: the line had no room
    bool after_cr = false;   // typed: the last byte was a CR (a LF after it is the same Enter)
    unsigned long long skipped = 0;  // received bytes it was not sent
    std::string pending;
    uint32_t events = 0;
    pid_t pid = 0;
};

attacher attached[max_attached];
int attaching;
int typer = -1;
bool port_was_open = true;
// The count of received bytes when the last typing client went: where a
// `since` replay begins.
unsigned long long typer_left_at;

long long wall_ms()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void make_head(uint8_t* head, char kind, size_t n, long long ms = -1)
{
    std::memset(head, 0, watch_head_size);
    head[0] = static_cast<uint8_t>(kind);
    uint32_t count = static_cast<uint32_t>(n);
    int64_t stamp = ms >= 0 ? ms : wall_ms();
    std::memcpy(head + 4, &count, sizeof count);
    std::memcpy(head + 8, &stamp, sizeof stamp);
}

void listen_for(int id, uint32_t events)
{
    if (attached[id].events != events) {
        attached[id].events = events;
        control_client_events(id, events);
    }
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
               long long ms);

void stop(int id)
{
    if (id == typer) {
        typer = -1;
        typer_left_at = expect_history_total();
    }
    attached[id] = attacher{};
    control_client_end(id);
    if (--attaching == 0)
        line_tap_stop(line_seen);
}

// What the client should be watched for now.
void listen_as_due(int id)
{
    const attacher& a = attached[id];
    uint32_t events = EPOLLRDHUP;
    if (!a.pending.empty())
        events |= EPOLLOUT;
    if (!a.held_back && !a.ending)
        events |= EPOLLIN;
    listen_for(id, events);
}

// Writes what waits for the client, never waiting; false when its
// connection failed.
bool flush(int id)
{
    attacher& a = attached[id];
    size_t at = 0;
    while (at < a.pending.size()) {
        ssize_t n = send(control_client_fd(id), a.pending.data() + at, a.pending.size() - at,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    a.pending.erase(0, at);
    if (a.pending.empty() && a.pending.capacity() > 64 * 1024)
        std::string().swap(a.pending);
    return true;
}

void add_record(attacher& a, char kind, const void* bytes, size_t n)
{
    uint8_t head[watch_head_size];
    make_head(head, kind, n);
    a.pending.append(reinterpret_cast<const char*>(head), watch_head_size);
    a.pending.append(static_cast<const char*>(bytes), n);
}

void note(int id, const std::string& text)
{
    add_record(attached[id], attach_note, text.data(), text.size());
}

std::string not_shown_text(unsigned long long n)
{
    return comdrv_port_prefix(control_port()) + ": " + std::to_string(n) +
           " bytes not shown: they are in the record";
}

// One block for client `id`: onto its connection at once while nothing
// waits before it, else after what waits.
void pass(int id, const uint8_t* head, const uint8_t* bytes, size_t n)
{
    attacher& a = attached[id];
    if (!a.pending.empty() && !flush(id))
        return stop(id);
    if (a.skipped > 0 && a.pending.size() < resume_below) {
        note(id, not_shown_text(a.skipped));
        a.skipped = 0;
    }
    size_t at = 0;
    size_t whole = watch_head_size + n;
    while (a.pending.empty() && a.skipped == 0 && at < whole) {
        iovec parts[2];
        int count = 0;
        if (at < watch_head_size)
            parts[count++] = iovec{const_cast<uint8_t*>(head + at), watch_head_size - at};
        size_t in_bytes = at > watch_head_size ? at - watch_head_size : 0;
        parts[count++] = iovec{const_cast<uint8_t*>(bytes + in_bytes), n - in_bytes};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t sent = sendmsg(control_client_fd(id), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (sent <= 0)
            return stop(id);
        at += static_cast<size_t>(sent);
    }
    if (at == whole)
        return listen_as_due(id);
    if (at == 0 && a.pending.size() + whole > attach_typer_bound) {
        // The one who types is kept, and told later what it missed; any
        // other client is let go.
        if (id != typer)
            return stop(id);
        a.skipped += n;
        return listen_as_due(id);
    }
    if (at < watch_head_size) {
        a.pending.append(reinterpret_cast<const char*>(head + at), watch_head_size - at);
        at = watch_head_size;
    }
    a.pending.append(reinterpret_cast<const char*>(bytes + (at - watch_head_size)), whole - at);
    listen_as_due(id);
}

void line_seen(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n,
               long long ms)
{
    if (port != control_port() || direction != line_direction::received)
        return;
    uint8_t head[watch_head_size];
    make_head(head, 'r', n, ms);
    for (int id = 0; id < max_attached; ++id)
        if (attached[id].on && !attached[id].ending)
            pass(id, head, bytes, n);
}

// The last `lines` lines of `text` (a line not ended yet counts as one).
size_t last_lines_start(const std::string& text, long lines)
{
    size_t at = text.size();
    long seen = 0;
    while (at > 0) {
        if (text[at - 1] == '\n' && at != text.size() && ++seen == lines)
            return at;
        --at;
    }
    return 0;
}

// Replays what was received first: the last `lines` lines of the
// backlog, with `since` only what came after the last typing client
// went; and one line on what is left out and where the record is.
void replay(int id, long lines, bool since)
{
    unsigned long long total = expect_history_total();
    unsigned long long from = since ? typer_left_at : 0;
    unsigned long long unseen = total - from;
    std::string text;
    expect_history_copy(static_cast<size_t>(std::min<unsigned long long>(unseen, expect_window)),
                        text);
    size_t start = last_lines_start(text, lines);
    if (!text.empty() && start < text.size())
        add_record(attached[id], 'r', text.data() + start, text.size() - start);
    unsigned long long shown = text.size() - start;
    unsigned long long more = unseen - shown;
    if (shown == 0 && more == 0)
        return;
    std::string path = line_log_path(control_port());
    std::string where =
        path.empty() ? "no record is kept (log=PATH keeps one)" : "the record is " + path;
    std::string what = since ? " since the last session" : "";
    note(id, comdrv_port_prefix(control_port()) + ": " +
                 (more == 0 ? "all " + std::to_string(shown) + " bytes" + what + " shown; "
                            : std::to_string(more) + " bytes more" + what + " than shown; ") +
                 where);
}

bool word_number(std::string_view word, std::string_view name, long most, long& value)
{
    if (word.substr(0, name.size()) != name)
        return false;
    std::string_view digits = word.substr(name.size());
    if (digits.empty() || digits.size() > 6)
        return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= most;
}

pid_t peer_pid(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

// typed: each CR, LF or CR LF from the client becomes what Enter sends.
size_t enter_as_set(uint8_t* bytes, size_t n, size_t room, bool& after_cr)
{
    control_target t;
    uint16_t terminal = comdrv_control_target(control_port(), t) ? t.entry.terminal : 0;
    const char* enter = terminal & term_enter_crlf ? "\r\n"
                        : terminal & term_enter_lf ? "\n"
                                                   : "\r";
    size_t enter_n = std::strlen(enter);
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = bytes[i];
        if (c == '\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = c == '\r';
        if (c == '\r' || c == '\n')
            out.append(enter, enter_n);
        else
            out += static_cast<char>(c);
    }
    size_t k = std::min(out.size(), room);
    std::memcpy(bytes, out.data(), k);
    return k;
}

// Reads what the one who types sent into the transmit queue, as far as
// the line has room.
void take_typed(int id)
{
    attacher& a = attached[id];
    for (;;) {
        size_t room = 0;
        uint8_t* space = comdrv_transmit_space(control_port(), room);
        // typed: an Enter may become two bytes.
        size_t ask = a.typed ? room / 2 : room;
        if (space == nullptr || ask == 0) {
            a.held_back = true;
            return listen_as_due(id);
        }
        ssize_t n = recv(control_client_fd(id), space, ask, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return stop(id);
        size_t k = static_cast<size_t>(n);
        if (a.typed)
            k = enter_as_set(space, k, room, a.after_cr);
        comdrv_transmit_commit(control_port(), k);
    }
    a.held_back = false;
    listen_as_due(id);
}

}  // namespace

bool attach_begin(int id, std::string_view args, std::string& error, int& status)
{
    status = 2;
    bool read_only = false, typed = false, held = false, since = false;
    long lines = 0;
    while (!args.empty()) {
        size_t space = args.find(' ');
        std::string_view word = args.substr(0, space);
        args = space == std::string_view::npos ? std::string_view() : args.substr(space + 1);
        if (word == "ro")
            read_only = true;
        else if (word == "typed")
            typed = true;
        else if (word == "held")
            held = true;
        else if (word == "since")
            since = true;
        else if (!word_number(word, "replay=", attach_replay_max, lines)) {
            error = "attach: a wrong request";
            return false;
        }
    }
    if (held && !control_is_hold()) {
        error = "attach: a session uses the port; it is not held";
        return false;
    }
    if (!read_only) {
        pid_t who = typer >= 0 ? attached[typer].pid : control_is_hold() ? 0 : getpid();
        if (who != 0) {
            error = "PID " + std::to_string(who) + " types on this port";
            return false;
        }
    }
    if (!comdrv_port_open(control_port())) {
        status = 3;
        error = "the port is lost; waiting for it to come back";
        return false;
    }
    if (attaching == 0 && !line_tap_listen(line_seen)) {
        error = "attach: the line has too many listeners";
        return false;
    }
    ++attaching;
    port_was_open = true;
    attacher& a = attached[id];
    a = attacher{};
    a.on = true;
    a.read_only = read_only;
    a.typed = typed;
    a.pid = peer_pid(control_client_fd(id));
    if (!read_only)
        typer = id;
    a.pending = "0";
    if (lines > 0)
        replay(id, lines, since);
    if (!flush(id)) {
        stop(id);
        return true;
    }
    listen_as_due(id);
    return true;
}

void attach_event(int id, uint32_t events)
{
    attacher& a = attached[id];
    if (!a.on)
        return;
    if ((events & EPOLLIN) && !a.ending) {
        if (a.read_only) {
            if (control_client_gone(id, events))
                return stop(id);
        } else {
            take_typed(id);
            if (!a.on)
                return;
        }
    } else if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        if (control_client_gone(id, events))
            return stop(id);
    }
    if (!flush(id))
        return stop(id);
    if (a.ending && a.pending.empty())
        return stop(id);
    listen_as_due(id);
}

void attach_ready()
{
    if (attaching == 0)
        return;
    bool open = comdrv_port_open(control_port()) != 0;
    bool lost = port_was_open && !open;
    port_was_open = open;
    for (int id = 0; id < max_attached; ++id) {
        attacher& a = attached[id];
        if (!a.on)
            continue;
        if (lost && !a.ending) {
            add_record(a, attach_lost, nullptr, 0);
            a.ending = true;
            a.held_back = false;
            if (!flush(id) || a.pending.empty()) {
                stop(id);
                continue;
            }
            listen_as_due(id);
            continue;
        }
        if (a.held_back) {
            size_t room = 0;
            if (comdrv_transmit_space(control_port(), room) != nullptr &&
                room >= (a.typed ? 2u : 1u)) {
                a.held_back = false;
                listen_as_due(id);
            }
        }
    }
}

pid_t attach_typer()
{
    return typer >= 0 ? attached[typer].pid : 0;
}

void attach_session_end()
{
    long long until = now_ms() + end_wait_ms;
    for (int id = 0; id < max_attached; ++id) {
        if (!attached[id].on)
            continue;
        add_record(attached[id], 'e', nullptr, 0);
        while (flush(id) && !attached[id].pending.empty()) {
            long long left = until - now_ms();
            if (left <= 0)
                break;
            pollfd p{control_client_fd(id), POLLOUT, 0};
            poll(&p, 1, static_cast<int>(left));
        }
        stop(id);
    }
}
