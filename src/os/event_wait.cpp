#include "os/event_wait.h"

#include <cerrno>
#include <ctime>

#include "os/signals.h"

namespace {

constexpr int max_sources =
    8;  // the console, the driver, its control socket, the line lent to a command
constexpr int max_fds = 16;

const wait_source* sources[max_sources];
int source_count;

constexpr unsigned ev_extra = ev_fd | ev_fd_room;

short extra_events(unsigned want)
{
    return static_cast<short>(((want & ev_fd) ? POLLIN : 0) | ((want & ev_fd_room) ? POLLOUT : 0));
}

// What the extra descriptor's poll result answers of `want`. A hang-up or
// an error counts both ways: the read or write that follows reports it.
unsigned extra_ready(short revents, unsigned want)
{
    unsigned got = 0;
    if (revents & (POLLIN | POLLHUP | POLLERR))
        got |= ev_fd;
    if (revents & (POLLOUT | POLLHUP | POLLERR))
        got |= ev_fd_room;
    return got & want;
}

unsigned ready_now(unsigned want, int fd)
{
    unsigned got = 0;
    // The last registered first: the driver, so that a typed key reaches the
    // line before its echo is written to the screen.
    for (int i = source_count - 1; i >= 0; --i)
        got |= sources[i]->ready(want) & want;
    if ((want & ev_extra) && fd >= 0) {
        pollfd p{fd, extra_events(want), 0};
        if (poll(&p, 1, 0) > 0)
            got |= extra_ready(p.revents, want);
    }
    return got;
}

// Everything one poll watches: what each source asked for, the signals'
// descriptor and the extra descriptor.
struct watch_list {
    pollfd fds[max_fds];
    int first[max_sources];
    int count[max_sources];
    int n = 0;
    int extra = -1;
    int wait = -1;  // the sources' own time-out, -1 none
};

void gather(watch_list& w, unsigned want, int fd)
{
    for (int i = 0; i < source_count; ++i) {
        w.first[i] = w.n;
        w.count[i] = sources[i]->setup(w.fds + w.n, max_fds - 2 - w.n, want);
        w.n += w.count[i];
        int t = sources[i]->timeout(want);
        if (t >= 0 && (w.wait < 0 || t < w.wait))
            w.wait = t;
    }
    if (signals_fd() >= 0)
        w.fds[w.n++] = pollfd{signals_fd(), POLLIN, 0};
    if ((want & ev_extra) && fd >= 0) {
        w.extra = w.n;
        w.fds[w.n++] = pollfd{fd, extra_events(want), 0};
    }
}

// Hands the results to the sources; returns what the extra descriptor
// answered.
unsigned deliver(const watch_list& w, unsigned want)
{
    for (int i = 0; i < source_count; ++i)
        sources[i]->result(w.fds + w.first[i], w.count[i]);
    return w.extra >= 0 ? extra_ready(w.fds[w.extra].revents, want) : 0;
}

}  // namespace

void wait_register(const wait_source* source)
{
    for (int i = 0; i < source_count; ++i)
        if (sources[i] == source)
            return;
    if (source_count < max_sources)
        sources[source_count++] = source;
}

void wait_unregister(const wait_source* source)
{
    for (int i = 0; i < source_count; ++i)
        if (sources[i] == source) {
            for (int j = i + 1; j < source_count; ++j)
                sources[j - 1] = sources[j];
            --source_count;
            return;
        }
}

unsigned event_wait(unsigned want, int fd, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    // The extra descriptor is looked at on its own only before the first
    // poll; after that the poll itself says when it is readable.
    int look_at = fd;
    for (;;) {
        signals_check();
        unsigned got = ready_now(want, look_at);
        look_at = -1;
        if (got)
            return got;

        watch_list w;
        gather(w, want, fd);
        int wait = w.wait;
        if (deadline >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                return 0;
            if (wait < 0 || left < wait)
                wait = static_cast<int>(left);
        }

        int r = poll(w.fds, static_cast<nfds_t>(w.n), wait);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r > 0) {
            unsigned extra = deliver(w, want);
            if (extra)
                return extra | ready_now(want & ~ev_extra, -1);
        }
    }
}

unsigned event_look(unsigned want, int fd)
{
    signals_check();
    watch_list w;
    gather(w, want, fd);
    if (poll(w.fds, static_cast<nfds_t>(w.n), 0) > 0)
        deliver(w, want);
    return ready_now(want, fd);
}
