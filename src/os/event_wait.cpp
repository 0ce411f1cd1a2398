#include "os/event_wait.h"

#include <cerrno>
#include <ctime>

#include "os/signals.h"

namespace {

constexpr int max_sources = 4;
constexpr int max_fds = 16;

const wait_source* sources[max_sources];
int source_count;

unsigned ready_now(unsigned want, int fd)
{
    unsigned got = 0;
    // The last registered first: the driver, so that a typed key reaches the
    // line before its echo is written to the screen.
    for (int i = source_count - 1; i >= 0; --i)
        got |= sources[i]->ready(want) & want;
    if ((want & ev_fd) && fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            got |= ev_fd;
    }
    return got;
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

unsigned event_wait(unsigned want, int fd, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    for (;;) {
        signals_check();
        unsigned got = ready_now(want, fd);
        if (got)
            return got;

        pollfd fds[max_fds];
        int first[max_sources];
        int count[max_sources];
        int n = 0;
        int wait = -1;
        for (int i = 0; i < source_count; ++i) {
            first[i] = n;
            count[i] = sources[i]->setup(fds + n, max_fds - 2 - n, want);
            n += count[i];
            int t = sources[i]->timeout(want);
            if (t >= 0 && (wait < 0 || t < wait))
                wait = t;
        }
        if (signals_fd() >= 0)
            fds[n++] = pollfd{signals_fd(), POLLIN, 0};
        int extra = -1;
        if ((want & ev_fd) && fd >= 0) {
            extra = n;
            fds[n++] = pollfd{fd, POLLIN, 0};
        }
        if (deadline >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                return 0;
            if (wait < 0 || left < wait)
                wait = static_cast<int>(left);
        }

        int r = poll(fds, static_cast<nfds_t>(n), wait);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r > 0) {
            for (int i = 0; i < source_count; ++i)
                sources[i]->result(fds + first[i], count[i]);
            if (extra >= 0 && fds[extra].revents)
                return ev_fd | ready_now(want & ~ev_fd, -1);
        }
    }
}
