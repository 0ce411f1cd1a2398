// The control socket: a listening Unix socket, a few clients at a time,
// each sending one request line and reading one answer, as a source of
// the program's waits. Requests run one at a time, in the order they came.
//
// The answer is one status byte ('0', '1' or '2') and the text to show;
// the session closes the connection after it.
#include "comdrv/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "comdrv/control_path.h"
#include "comdrv/control_request.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

constexpr int max_clients = 4;
constexpr size_t request_max = 512;
// A client gets this long to send its request and to take its answer.
constexpr int client_time_ms = 3000;

enum class client_state { unused, reading, queued, running, writing };

struct client {
    int fd = -1;
    client_state state = client_state::unused;
    std::string in;
    std::string out;
    size_t out_at = 0;
    long long deadline = 0;
    control_job job;
};

int listener = -1;
std::string socket_path;
bool own_name;  // the port's name, not one with the pid
uint16_t port_number;
client clients[max_clients];
std::deque<int> queue;  // clients with a request, in the order they came
int running = -1;       // the client whose request runs

void drop(client& c)
{
    if (c.fd >= 0)
        close(c.fd);
    c = client{};
}

void answer(client& c, int status, const std::string& text)
{
    c.state = client_state::writing;
    c.out = std::string(1, char('0' + status)) + text;
    c.out_at = 0;
    c.deadline = now_ms() + client_time_ms;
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

bool same_user(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
}

void accept_clients()
{
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        client* free_slot = nullptr;
        for (client& c : clients)
            if (c.state == client_state::unused) {
                free_slot = &c;
                break;
            }
        if (free_slot == nullptr) {
            close(fd);
            continue;
        }
        free_slot->fd = fd;
        free_slot->deadline = now_ms() + client_time_ms;
        // The socket's mode keeps other users out already; a peer that got
        // in regardless (a mode changed by hand) is still turned away.
        if (!same_user(fd)) {
            answer(*free_slot, 2, "comdrv: refused: the session belongs to another user\n");
            push(*free_slot);
            continue;
        }
        free_slot->state = client_state::reading;
    }
}

void read_request(client& c, int index)
{
    char buf[256];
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
        if (end != std::string::npos) {
            c.in.resize(end);
            c.state = client_state::queued;
            queue.push_back(index);
            return;
        }
        if (c.in.size() > request_max) {
            answer(c, 2, "comdrv: request too long\n");
            push(c);
            return;
        }
    }
}

// Starts the next request when none runs, and moves the running one on.
void work()
{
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
    if (!queue.empty())
        work();
}

void expire()
{
    long long now = now_ms();
    for (client& c : clients)
        if ((c.state == client_state::reading || c.state == client_state::writing) &&
            now >= c.deadline)
            drop(c);
}

bool any_client()
{
    for (const client& c : clients)
        if (c.state != client_state::unused)
            return true;
    return false;
}

unsigned source_ready(unsigned)
{
    if (!any_client())
        return 0;
    // The ends of the times kept (a client's, a BREAK's, an answer's) come
    // here, after the wait they set ran out.
    expire();
    work();
    return 0;
}

int source_setup(pollfd* fds, int max, unsigned)
{
    int n = 0;
    if (listener >= 0 && n < max)
        fds[n++] = pollfd{listener, POLLIN, 0};
    for (client& c : clients) {
        if (n == max)
            break;
        if (c.state == client_state::reading)
            fds[n++] = pollfd{c.fd, POLLIN, 0};
        if (c.state == client_state::writing)
            fds[n++] = pollfd{c.fd, POLLOUT, 0};
    }
    return n;
}

void source_result(const pollfd* fds, int n)
{
    for (int i = 0; i < n; ++i) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == listener) {
            accept_clients();
            continue;
        }
        for (int k = 0; k < max_clients; ++k) {
            client& c = clients[k];
            if (c.fd != fds[i].fd)
                continue;
            if (c.state == client_state::reading)
                read_request(c, k);
            else if (c.state == client_state::writing)
                push(c);
            break;
        }
    }
    expire();
    work();
}

int source_timeout(unsigned)
{
    if (!any_client())
        return -1;
    long long now = now_ms();
    long long soonest = -1;
    for (const client& c : clients) {
        long long at = -1;
        if (c.state == client_state::reading || c.state == client_state::writing)
            at = c.deadline;
        if (c.state == client_state::running && c.job.wait != control_job::waits::nothing)
            at = c.job.until;
        if (at >= 0 && (soonest < 0 || at < soonest))
            soonest = at;
    }
    if (soonest < 0)
        return -1;
    // Answers that come on the line wake the wait themselves; the time is
    // only for the ends.
    return static_cast<int>(std::max(0LL, soonest - now));
}

const wait_source control_source = {source_ready, source_setup, source_result, source_timeout};

void at_exit()
{
    for (client& c : clients) {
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
    if (!socket_path.empty())
        unlink(socket_path.c_str());
}

bool fill_address(sockaddr_un& a, const std::string& path)
{
    if (path.size() > control_path_max)
        return false;
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// A socket left at `path` by a session that is gone (one that crashed)
// is taken away; false when a live session answers there.
bool clear_stale(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode))
        return false;
    sockaddr_un a;
    if (!fill_address(a, path))
        return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool live =
        connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno != ECONNREFUSED;
    close(probe);
    if (live)
        return false;
    unlink(path.c_str());
    return true;
}

int bind_at(const std::string& path, std::string& error)
{
    sockaddr_un a;
    if (!fill_address(a, path)) {
        error = path + ": path too long for a socket";
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        return -1;
    }
    if (chmod(path.c_str(), 0600) != 0 || listen(fd, max_clients) != 0) {
        error = path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

std::string control_listen(uint16_t number, const port_entry& entry)
{
    static bool tried;
    if (tried)
        return {};
    tried = true;
    // A session started from another's F5 command must not pass that
    // session's socket on as its own.
    unsetenv("SOLKAV_CONTROL");
    std::string error;
    std::string dir = control_dir(true, error);
    if (dir.empty())
        return error;
    std::string path = dir + "/" + control_name(number, entry);
    // The port's own name belongs to another live session (two sessions on
    // one loopback plug or one server): this one takes a name of its own,
    // found through SOLKAV_CONTROL only.
    own_name = clear_stale(path);
    if (!own_name)
        path += "." + std::to_string(getpid());
    int fd = bind_at(path, error);
    if (fd < 0)
        return error;
    listener = fd;
    socket_path = path;
    port_number = number;
    setenv("SOLKAV_CONTROL", path.c_str(), 1);
    wait_register(&control_source);
    std::atexit(at_exit);
    return {};
}

void control_port_reopened(uint16_t number, const port_entry& entry)
{
    if (listener < 0 || number != port_number || !own_name)
        return;
    std::string path =
        socket_path.substr(0, socket_path.rfind('/') + 1) + control_name(number, entry);
    if (path == socket_path || path.size() > control_path_max || !clear_stale(path))
        return;
    if (rename(socket_path.c_str(), path.c_str()) != 0)
        return;
    socket_path = path;
    setenv("SOLKAV_CONTROL", path.c_str(), 1);
}

const std::string& control_socket_path()
{
    return socket_path;
}
