// The control socket: a listening Unix socket, many clients at a time,
// each sending one request line and reading one answer, as a source of
// the program's waits. Requests run one at a time, in the order they came;
// a client beyond the bound is told the session is busy.
//
// The listener and the clients are watched through one epoll descriptor,
// so the program's wait looks at one descriptor however many clients
// there are, and at nothing more while none is connected.
//
// The answer is one status byte ('0', '1' or '2') and the text to show;
// the session closes the connection after it. A watch, an expect and a
// send stay connected beyond their request (control_clients.h): a watch
// until the session ends, the others until their answer.
#include "comdrv/control/control.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>

#include "comdrv/control/control_access.h"
#include "comdrv/control/control_attach.h"
#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/control/control_path.h"
#include "comdrv/control/control_request.h"
#include "comdrv/control/control_send.h"
#include "comdrv/control/control_watch.h"
#include "comdrv/kinds/usb_form.h"
#include "comdrv/port_access.h"
#include "comdrv/table/control_verbs.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

constexpr int max_clients = 128;
constexpr int backlog = 256;
constexpr size_t request_max = 512;
// A client gets this long to send its request and to take its answer.
constexpr int client_time_ms = 3000;
constexpr uint64_t listener_key = UINT64_MAX;

enum class client_state { unused, reading, queued, running, writing, staying };
enum class stay { none, watch, expect, send, attach };

struct client {
    int fd = -1;
    client_state state = client_state::unused;
    std::string in;
    std::string out;
    size_t out_at = 0;
    long long deadline = 0;
    control_job job;
    stay staying = stay::none;
};

int listener = -1;
int watch = -1;  // the epoll descriptor
control_dir_handle dir;
std::string socket_name;  // in dir
dev_t socket_dev;
ino_t socket_ino;
std::string socket_path;
uint16_t port_number;
port_entry port_entry_now;
// Made when the first client comes: a session that nobody asks anything
// never touches it.
std::unique_ptr<client[]> clients;
int in_use;             // clients not unused
int clients_end;        // past the last client not unused: the waits look no further
std::deque<int> queue;  // clients with a request, in the order they came
int running = -1;       // the client whose request runs
pid_t owner;            // the process that made the socket (not a child)

void watch_for(int index, uint32_t events)
{
    epoll_event e{};
    e.events = events;
    e.data.u64 = static_cast<uint64_t>(index);
    if (epoll_ctl(watch, EPOLL_CTL_MOD, clients[index].fd, &e) != 0)
        epoll_ctl(watch, EPOLL_CTL_ADD, clients[index].fd, &e);
}

void drop(client& c)
{
    if (c.fd >= 0) {
        epoll_ctl(watch, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
    }
    if (c.state != client_state::unused)
        --in_use;
    c = client{};
    while (clients_end > 0 && clients[clients_end - 1].state == client_state::unused)
        --clients_end;
}

void answer(client& c, int status, const std::string& text)
{
    c.state = client_state::writing;
    c.out = std::string(1, char('0' + status)) + text;
    c.out_at = 0;
    c.deadline = now_ms() + client_time_ms;
    watch_for(static_cast<int>(&c - clients.get()), EPOLLOUT);
}

// Writes what the client has still to take, never waiting.
void push(client& c)
{
    while (c.out_at < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            break;
        }
        c.out_at += static_cast<size_t>(n);
    }
    drop(c);
}

// A short answer to a fresh connection, which has the whole socket
// buffer free: it is written at once or not at all.
void turn_away(int fd, const std::string& text)
{
    std::string out = "2" + text;
    ssize_t n;
    do
        n = send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    close(fd);
}

int free_slot()
{
    if (in_use >= max_clients)
        return -1;
    if (clients == nullptr)
        clients.reset(new (std::nothrow) client[max_clients]);
    if (clients == nullptr)
        return -1;
    for (int i = 0; i < max_clients; ++i)
        if (clients[i].state == client_state::unused)
            return i;
    return -1;
}

void accept_clients()
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // The socket's mode keeps the others out already; a peer that got
        // in regardless (a mode changed by hand) is still turned away.
        std::string refused = control_peer_refusal(fd, dir);
        if (!refused.empty()) {
            turn_away(fd, "comdrv: " + refused + "\n");
            continue;
        }
        int i = free_slot();
        if (i < 0) {
            turn_away(fd, comdrv_port_prefix(port_number) + ": busy: the session serves " +
                              std::to_string(max_clients) + " requests already; try again\n");
            continue;
        }
        client& c = clients[i];
        c.fd = fd;
        c.state = client_state::reading;
        c.deadline = now_ms() + client_time_ms;
        ++in_use;
        clients_end = std::max(clients_end, i + 1);
        watch_for(i, EPOLLIN);
    }
}

// A request that stays beyond its answer, handed on.
void stay_on(client& c, int index, const std::string& line, const std::string& payload)
{
    std::string error;
    bool begun = false;
    int status = 2;
    std::string_view args = line;
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    args = space == std::string::npos ? std::string_view() : args.substr(space + 1);
    c.state = client_state::staying;
    c.in.clear();
    if (verb == "watch") {
        c.staying = stay::watch;
        begun = watch_begin(index, args, error);
    } else if (verb == "expect") {
        c.staying = stay::expect;
        // The count of the pattern's bytes is the last argument.
        begun = expect_begin(index, args.substr(0, args.rfind(' ')), payload, error);
    } else if (verb == "attach") {
        c.staying = stay::attach;
        begun = attach_begin(index, args, error, status);
    } else {
        c.staying = stay::send;
        begun = send_begin(index, payload, error);
    }
    if (!begun) {
        c.staying = stay::none;
        answer(c, status, comdrv_port_prefix(port_number) + ": " + error + "\n");
        push(c);
    }
}

void read_request(client& c, int index)
{
    char buf[4096];
    for (;;) {
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            drop(c);
            return;
        }
        c.in.append(buf, static_cast<size_t>(n));
        size_t end = c.in.find('\n');
        if (end == std::string::npos && c.in.size() > request_max) {
            answer(c, 2, "comdrv: request too long\n");
            return push(c);
        }
        if (end == std::string::npos)
            continue;
        std::string line = c.in.substr(0, end);
        long more = control_payload_size(line);
        if (more < 0) {
            answer(c, 2, "comdrv: request too long\n");
            return push(c);
        }
        if (c.in.size() - end - 1 < static_cast<size_t>(more))
            continue;
        // The question who the session is waits for no request.
        if (line == "session") {
            answer(c, 0, control_who(port_number, port_entry_now));
            return push(c);
        }
        if (std::string no = control_request_refusal(c.fd, dir, line); !no.empty()) {
            answer(c, 2, comdrv_port_prefix(port_number) + ": " + no + "\n");
            return push(c);
        }
        if (line == "release" || line == "release force") {
            std::string text;
            int status = control_release(port_number, line != "release", text);
            answer(c, status, text);
            push(c);
            return;
        }
        if (const control_verb* verb = control_verb_of(line); verb != nullptr && !verb->built) {
            answer(c, 2,
                   comdrv_port_prefix(port_number) + ": " + control_verb_reserved(*verb) + "\n");
            push(c);
            return;
        }
        if (control_stays(line)) {
            stay_on(c, index, line, c.in.substr(end + 1, static_cast<size_t>(more)));
            return;
        }
        c.in = line;
        c.state = client_state::queued;
        epoll_ctl(watch, EPOLL_CTL_DEL, c.fd, nullptr);
        queue.push_back(index);
        return;
    }
}

// Starts the next request when none runs, and moves the running one on.
void work()
{
    for (;;) {
        long long now = now_ms();
        while (running < 0 && !queue.empty()) {
            int i = queue.front();
            queue.pop_front();
            if (clients[i].state != client_state::queued)
                continue;
            clients[i].job = control_begin(port_number, clients[i].in);
            clients[i].state = client_state::running;
            running = i;
        }
        if (running < 0)
            return;
        client& c = clients[running];
        if (!control_step(c.job, now))
            return;
        running = -1;
        answer(c, c.job.status, c.job.text);
        push(c);
    }
}

void expire()
{
    long long now = now_ms();
    expect_time(now);
    watch_write_due(now);
    for (int i = 0; i < clients_end; ++i) {
        client& c = clients[i];
        if ((c.state == client_state::reading || c.state == client_state::writing) &&
            now >= c.deadline)
            drop(c);
    }
}

unsigned source_ready(unsigned want)
{
    if (in_use == 0)
        return 0;
    // The ends of the times kept (a client's, a BREAK's, an answer's) come
    // here, after the wait they set ran out.
    expire();
    work();
    attach_ready();
    return send_ready(want);
}

int source_setup(pollfd* fds, int max, unsigned)
{
    if (watch < 0 || max < 1)
        return 0;
    fds[0] = pollfd{watch, POLLIN, 0};
    return 1;
}

void source_result(const pollfd* fds, int n)
{
    if (n < 1 || fds[0].revents == 0)
        return;
    epoll_event events[32];
    int got = epoll_wait(watch, events, 32, 0);
    for (int i = 0; i < got; ++i) {
        if (events[i].data.u64 == listener_key) {
            accept_clients();
            continue;
        }
        int k = static_cast<int>(events[i].data.u64);
        client& c = clients[k];
        if (c.state == client_state::reading)
            read_request(c, k);
        else if (c.state == client_state::writing)
            push(c);
        else if (c.state == client_state::staying && c.staying == stay::watch)
            watch_event(k, events[i].events);
        else if (c.state == client_state::staying && c.staying == stay::expect)
            expect_event(k, events[i].events);
        else if (c.state == client_state::staying && c.staying == stay::send)
            send_event(k, events[i].events);
        else if (c.state == client_state::staying && c.staying == stay::attach)
            attach_event(k, events[i].events);
    }
    expire();
    work();
}

int source_timeout(unsigned)
{
    if (in_use == 0)
        return -1;
    long long now = now_ms();
    long long soonest = -1;
    for (int i = 0; i < clients_end; ++i) {
        const client& c = clients[i];
        long long at = -1;
        if (c.state == client_state::reading || c.state == client_state::writing)
            at = c.deadline;
        if (c.state == client_state::running && c.job.wait != control_job::waits::nothing)
            at = c.job.until;
        if (at >= 0 && (soonest < 0 || at < soonest))
            soonest = at;
    }
    for (long long at : {expect_next_time(), watch_next_due()})
        if (at >= 0 && (soonest < 0 || at < soonest))
            soonest = at;
    if (soonest < 0)
        return -1;
    // Answers that come on the line wake the wait themselves; the time is
    // only for the ends.
    return static_cast<int>(std::max(0LL, soonest - now));
}

const wait_source control_source = {source_ready, source_setup, source_result, source_timeout};

// Whether `name` in the directory is still the socket this session made.
bool is_ours(const std::string& name)
{
    struct stat st;
    return fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
           st.st_dev == socket_dev && st.st_ino == socket_ino;
}

void at_exit()
{
    watch_session_end();
    attach_session_end();
    expect_session_end();
    send_session_end();
    for (int i = 0; i < clients_end; ++i) {
        client& c = clients[i];
        if (c.state == client_state::running) {
            control_abandon(c.job);
            answer(c, c.job.status, c.job.text);
            push(c);
        }
        drop(c);
    }
    if (listener >= 0)
        close(listener);
    listener = -1;
    if (getpid() == owner && !socket_name.empty() && is_ours(socket_name))
        unlinkat(dir.fd, socket_name.c_str(), 0);
    socket_name.clear();
}

// Gives the socket, now known as `from` (listening already), the name
// `base` when no live session has it, else base.PID; false when neither
// could be taken.
bool take_name(const std::string& from, const std::string& base)
{
    std::string names[2] = {base, base + "." + std::to_string(getpid())};
    for (const std::string& name : names) {
        if (name == from)
            return true;
        // A socket left there by a session that is gone is taken away first.
        if (control_probe(dir, name, true) == control_socket::live)
            continue;
        if (linkat(dir.fd, from.c_str(), dir.fd, name.c_str(), 0) != 0)
            continue;
        if (is_ours(from))
            unlinkat(dir.fd, from.c_str(), 0);
        socket_name = name;
        socket_path = dir.path + "/" + name;
        return true;
    }
    return false;
}

// Port `number` was opened again, perhaps as another device under the
// same name: the socket takes the name that the device now gives, so that
// `comdrv N` still finds the session.
void port_reopened(uint16_t number, const port_entry& entry)
{
    if (listener < 0 || number != port_number)
        return;
    port_entry_now = entry;
    if (take_name(socket_name, control_name(number, entry)))
        setenv("SOLKAV_CONTROL", socket_path.c_str(), 1);
}

std::string make_socket(uint16_t number, const port_entry& entry)
{
    // A session started from another's F5 command must not pass that
    // session's socket on as its own.
    unsetenv("SOLKAV_CONTROL");
    std::string error;
    if (!control_dir_open(true, dir, error))
        return error;
    watch = epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0)
        return std::string("epoll: ") + std::strerror(errno);
    // Made under a hidden name and named for the port only once it
    // listens: a client that finds it refused knows it for a dead one.
    std::string hidden = ".new." + std::to_string(getpid());
    struct stat st;
    int fd = control_bind_hidden(dir, hidden, backlog, st, error);
    if (fd >= 0) {
        socket_dev = st.st_dev;
        socket_ino = st.st_ino;
    }
    if (fd < 0)
        return error;
    // The port's own name belongs to another live session (two sessions on
    // one loopback plug or one server): this one takes NAME.PID, where
    // `comdrv N` finds it too.
    if (!take_name(hidden, control_name(number, entry))) {
        close(fd);
        unlinkat(dir.fd, hidden.c_str(), 0);
        return dir.path + ": no name free for the socket";
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = listener_key;
    epoll_ctl(watch, EPOLL_CTL_ADD, fd, &e);
    listener = fd;
    owner = getpid();
    port_number = number;
    port_entry_now = entry;
    setenv("SOLKAV_CONTROL", socket_path.c_str(), 1);
    comdrv_on_reopen(port_reopened);
    expect_history_start(number);
    wait_register(&control_source);
    std::atexit(at_exit);
    return {};
}

}  // namespace

std::string control_listen(uint16_t number, const port_entry& entry)
{
    static bool tried;
    if (tried)
        return {};
    tried = true;
    std::string error = make_socket(number, entry);
    if (!error.empty())
        comdrv_port_warning(number, entry.text + ": no control socket: " + error);
    return error;
}

const std::string& control_socket_path()
{
    return socket_path;
}

uint16_t control_port()
{
    return port_number;
}

int control_client_fd(int id)
{
    return clients[id].fd;
}

void control_client_events(int id, uint32_t events)
{
    client& c = clients[id];
    if (events == 0) {
        epoll_ctl(watch, EPOLL_CTL_DEL, c.fd, nullptr);
        return;
    }
    watch_for(id, events);
}

void control_client_answer(int id, int status, const std::string& text)
{
    client& c = clients[id];
    c.staying = stay::none;
    answer(c, status, text);
    push(c);
}

void control_client_end(int id)
{
    drop(clients[id]);
}

bool control_client_gone(int id, uint32_t events)
{
    char scrap[256];
    ssize_t n;
    do
        n = recv(clients[id].fd, scrap, sizeof scrap, 0);
    while (n > 0 || (n < 0 && errno == EINTR));
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
             !(events & (EPOLLRDHUP | EPOLLHUP)));
}
