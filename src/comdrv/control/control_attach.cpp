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

#include <cerrno>
#include <cstring>

#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/control/control_watch.h"
#include "comdrv/kinds/port_kind.h"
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
// typed: what is read ahead of the line, at most.
constexpr size_t typed_ahead = 4096;

struct attacher {
    bool on = false;
    bool read_only = true;
    bool typed = false;
    bool ending = false;     // let go once what waits is written
    bool held_back = false;  // not read: the line had no room
    bool after_cr = false;   // typed: the last byte was a CR (a LF after it is the same Enter)
    std::string typed_out;   // typed: read, not yet taken by the line (paced as send is)
    unsigned long long skipped = 0;  // received bytes it was not sent
    std::string pending;
    uint32_t events = 0;
    pid_t pid = 0;
};

attacher attached[max_attached];
int attaching;
int typer = -1;
bool port_was_open = true;
// What the one who types sent before it went and the line has not taken
// yet: it goes out all the same, before anything a later one sends, as
// the client sent it (`typed`: paced as send is).
std::string left_over;
bool left_typed;
void (*on_typed_waiting)();
// The count of received bytes when the last typing client went: where a
// `since` replay begins.
unsigned long long typer_left_at;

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

void keep_unread(int id);

void stop(int id)
{
    if (id == typer) {
        keep_unread(id);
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
    return control_client_flush(id, attached[id].pending);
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

// The file the port's record goes to, "" when none: a held port's is the
// hold's, asked of it.
std::string record_path()
{
    control_target t;
    if (!comdrv_control_target(control_port(), t) || t.ops == nullptr ||
        t.ops->record_request == nullptr)
        return line_log_path(control_port());
    std::string text;
    if (t.handle == nullptr || t.ops->record_request(t.handle, "log", text) != 0 ||
        text.rfind("log ", 0) != 0)
        return {};
    return text.substr(4);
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
    std::string path = record_path();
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
void enter_as_set(const uint8_t* bytes, size_t n, std::string& out, bool& after_cr)
{
    control_target t;
    uint16_t terminal = comdrv_control_target(control_port(), t) ? t.entry.terminal : 0;
    const char* enter = terminal & term_enter_crlf ? "\r\n"
                        : terminal & term_enter_lf ? "\n"
                                                   : "\r";
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = bytes[i];
        if (c == '\n' && after_cr) {
            after_cr = false;
            continue;
        }
        after_cr = c == '\r';
        if (c == '\r' || c == '\n')
            out += enter;
        else
            out += static_cast<char>(c);
    }
}

// Hands `bytes` to the line as far as it takes them now: `typed`, the
// hold's loop does, byte by byte as `send`'s text goes (paced; it is
// woken for it); else straight into the transmit queue. What was taken
// is erased.
void push(std::string& bytes, bool typed)
{
    if (typed) {
        if (!bytes.empty() && on_typed_waiting != nullptr)
            on_typed_waiting();
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        size_t room = 0;
        uint8_t* space = comdrv_transmit_space(control_port(), room);
        if (space == nullptr || room == 0)
            break;
        size_t k = std::min(room, bytes.size() - done);
        std::memcpy(space, bytes.data() + done, k);
        comdrv_transmit_commit(control_port(), k);
        done += k;
    }
    bytes.erase(0, done);
}

// typed: what was read goes to the line, after what a client before it
// left.
void push_typed(attacher& a)
{
    if (!left_over.empty())
        push(left_over, left_typed);
    else
        push(a.typed_out, true);
}

// The typed bytes that go to the line next.
std::string* typed_front()
{
    if (!left_over.empty())
        return left_typed ? &left_over : nullptr;
    return typer >= 0 && !attached[typer].typed_out.empty() ? &attached[typer].typed_out : nullptr;
}

// The one who types goes: what it sent that is still unread, as far as
// attach_typer_bound, stays for the line (a client writes its last bytes
// and closes at once).
void keep_unread(int id)
{
    attacher& a = attached[id];
    std::string rest = std::move(a.typed_out);
    uint8_t buf[16384];
    while (rest.size() + left_over.size() < attach_typer_bound) {
        size_t ask = std::min(sizeof buf, attach_typer_bound - rest.size() - left_over.size());
        ssize_t n = recv(control_client_fd(id), buf, ask, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (a.typed)
            enter_as_set(buf, static_cast<size_t>(n), rest, a.after_cr);
        else
            rest.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    if (rest.empty())
        return;
    if (!left_over.empty() && left_typed != a.typed)
        return;  // one kind at a time; the rest is the record's loss
    left_over += rest;
    left_typed = a.typed;
    push(left_over, left_typed);
}

// Reads what the one who types sent into the transmit queue, as far as
// the line has room; typed, as far as typed_ahead.
void take_typed(int id)
{
    attacher& a = attached[id];
    for (;;) {
        size_t room = 0;
        uint8_t* space = nullptr;
        uint8_t typed_in[typed_ahead];
        if (!left_over.empty())
            push(left_over, left_typed);
        if (a.typed) {
            push_typed(a);
            room = a.typed_out.size() < typed_ahead ? typed_ahead - a.typed_out.size() : 0;
            space = typed_in;
        } else if (left_over.empty()) {
            space = comdrv_transmit_space(control_port(), room);
        }
        if (space == nullptr || room == 0) {
            a.held_back = true;
            return listen_as_due(id);
        }
        ssize_t n = recv(control_client_fd(id), space, room, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return stop(id);
        size_t k = static_cast<size_t>(n);
        if (a.typed) {
            enter_as_set(typed_in, k, a.typed_out, a.after_cr);
            push_typed(a);
        } else {
            comdrv_transmit_commit(control_port(), k);
        }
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
        // The one who types, held back, is let go with what it sent kept.
        if (!a.read_only && a.held_back)
            return stop(id);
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
    if (!left_over.empty() && typer < 0)
        push(left_over, left_typed);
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
        if (a.typed && !a.typed_out.empty())
            push_typed(a);
        if (a.held_back) {
            size_t room = 0;
            bool more = a.typed ? a.typed_out.size() < typed_ahead
                                : left_over.empty() &&
                                      comdrv_transmit_space(control_port(), room) != nullptr &&
                                      room > 0;
            if (more) {
                a.held_back = false;
                listen_as_due(id);
            }
        }
    }
}

void attach_on_typed_waiting(void (*hook)())
{
    on_typed_waiting = hook;
}

size_t attach_typed_text(const uint8_t** bytes)
{
    std::string* front = typed_front();
    if (front == nullptr)
        return 0;
    *bytes = reinterpret_cast<const uint8_t*>(front->data());
    return front->size();
}

void attach_typed_taken(size_t n)
{
    if (std::string* front = typed_front())
        front->erase(0, std::min(n, front->size()));
}

bool attach_typed_waiting()
{
    return !left_over.empty() || (typer >= 0 && !attached[typer].typed_out.empty());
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
