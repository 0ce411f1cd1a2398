// The host player (the serial side's master) and the console side (the
// console's master): timed writes and reads, every wait bounded.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench.h"

namespace {

// Moves bytes between the bench and the pseudo-terminal masters, checks them and times them. Every
// wait follows one pattern: a deadline taken from now_ns, a poll of bounded length, then a read
// through read_some or a write that may take only part of the data, so the descriptors have to be
// non-blocking. run_transfer is the core: one loop writes, reads and drains up to three
// descriptors, and hands what the reader saw to take_exact or take_stamped, which advance in_bytes
// as the position in the expected text. measure_latency times single bytes instead and adds to a
// result that several calls can share; median_ms and p99_ms reduce such samples.
constexpr size_t block = 64 * 1024;

// Whole milliseconds until the deadline, rounded down and never negative. Less than one
// millisecond left therefore counts as 0, which the waits below treat as expired.
int ms_left(int64_t deadline)
{
    int64_t left = (deadline - now_ns()) / 1000000;
    return left < 0 ? 0 : int(left);
}

// Throws away what is waiting on fd. A negative fd means there is nothing to drain. The loop ends
// only because read_some returns 0 on an empty non-blocking descriptor; a blocking one would hang
// here.
void drain_now(int fd)
{
    char buf[4096];
    while (fd >= 0 && read_some(fd, buf, sizeof buf) > 0) {
    }
}

// The next `len` bytes the reader must see; false (and `fail` told why)
// when they are not what is expected next.
template <typename F>
bool take_exact(transfer& x, const char* p, size_t len, F& fail)
{
    const std::string& want = *x.expected;
    // in_bytes is both the count of bytes accepted and the place in the expected text, so it moves
    // only after a match. Bytes past the end fail as well: with 10 expected, 8 accepted and 4
    // arriving, 12 > 10 fails and the message compares those 4 with the 2 that were left.
    if (x.in_bytes + len > want.size() || std::memcmp(p, want.data() + x.in_bytes, len) != 0) {
        std::string got_s(p, len);
        size_t avail = x.in_bytes < want.size() ? want.size() - size_t(x.in_bytes) : 0;
        std::string want_s = want.substr(size_t(x.in_bytes), std::min(avail, len));
        fail("corrupt in the block from byte " + std::to_string(x.in_bytes) + ": " +
             first_difference(got_s, want_s));
        return false;
    }
    x.in_bytes += len;
    return true;
}

// "[HH:MM:SS.mmm] ": what may stand at each place of a stamp.
bool stamp_fits(size_t at, char c)
{
    // A '0' in the form stands for any digit; every other character must match itself. The caller
    // keeps `at` below stamp_size, the length of this form without its terminator.
    static const char form[] = "[00:00:00.000] ";
    if (form[at] == '0')
        return c >= '0' && c <= '9';
    return c == form[at];
}

constexpr size_t stamp_size = 15;

// Carried from one read to the next, so a stamp cut in two by a read is still recognised. The
// stream's first byte counts as the start of a line.
struct stamp_state {
    bool line_start = true;
    char held[stamp_size];  // what looked like a stamp so far
    size_t held_n = 0;
};

// Stamped mode: a stamp at a line's start is taken out (counted), the rest
// checked as in exact mode. A stamp may be split between two reads.
template <typename F>
bool take_stamped(transfer& x, stamp_state& st, const char* p, size_t len, F& fail)
{
    size_t i = 0;
    while (i < len) {
        if (st.line_start) {
            // Bytes are held while they fit the form. For a line "[12 abc" the first three are
            // held, then the blank does not fit where ':' belongs: the three go to take_exact as
            // text, and the blank is looked at again as ordinary text.
            if (stamp_fits(st.held_n, p[i])) {
                st.held[st.held_n++] = p[i++];
                if (st.held_n == stamp_size) {
                    x.stamps++;
                    st.held_n = 0;
                    // Only one stamp is taken out per line; a second one right behind it is
                    // checked as text.
                    st.line_start = false;
                }
                continue;
            }
            // not a stamp: what was held is text
            st.line_start = false;
            if (st.held_n > 0 && !take_exact(x, st.held, st.held_n, fail))
                return false;
            st.held_n = 0;
            continue;
        }
        // Text is checked up to and including the next LF, so that the byte after it is again
        // tried as a stamp.
        const void* nl = std::memchr(p + i, '\n', len - i);
        size_t end = nl != nullptr ? size_t(static_cast<const char*>(nl) - p) + 1 : len;
        if (!take_exact(x, p + i, end - i, fail))
            return false;
        i = end;
        st.line_start = nl != nullptr;
    }
    return true;
}

}  // namespace

// Returns 0 both for an empty non-blocking descriptor and for an end of file; callers can't tell
// the two apart and simply go on until their own deadline.
ssize_t read_some(int fd, char* buf, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buf, size);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Handles short writes by advancing pos. When the descriptor is full it polls in slices of at most
// 100 ms until the deadline. On false, part of the data may already have been written.
bool write_all(int fd, const std::string& data, int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    size_t pos = 0;
    while (pos < data.size()) {
        ssize_t n = write(fd, data.data() + pos, data.size() - pos);
        if (n > 0) {
            pos += size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (ms_left(deadline) == 0)
            return false;
        poll(&p, 1, std::min(ms_left(deadline), 100));
    }
    return true;
}

bool wait_for_text(int fd, std::string& acc, const std::string& marker, int timeout_ms, size_t from)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    char buf[4096];
    for (;;) {
        // The search comes before the read, so text already in acc is enough, and it covers
        // everything from `from` on, so a marker split between two reads is found. Bytes read
        // after the marker stay in acc for the caller.
        if (acc.find(marker, from) != std::string::npos)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, std::min(ms_left(deadline), 100));
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        acc.append(buf, size_t(n));
    }
}

// Returns at once, without reading, when acc already holds something.
bool wait_for_bytes(int fd, std::string& acc, int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    char buf[4096];
    while (acc.empty()) {
        if (ms_left(deadline) == 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, std::min(ms_left(deadline), 100));
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0)
            return false;
        acc.append(buf, size_t(n));
    }
    return true;
}

std::string drain_quiet(int fd, int quiet_ms, int max_ms)
{
    std::string got;
    int64_t deadline = now_ns() + int64_t(max_ms) * 1000000;
    int64_t last = now_ns();
    char buf[block];
    for (;;) {
        // Each arrival moves the quiet end forward, but never past the deadline. With quiet_ms 200
        // and max_ms 1000, bytes coming every 150 ms keep this reading until 1000 ms.
        int64_t quiet_end = last + int64_t(quiet_ms) * 1000000;
        int64_t until = std::min(deadline, quiet_end);
        if (now_ns() >= until)
            return got;
        pollfd p{fd, POLLIN, 0};
        // At least 1 ms, because ms_left rounds the last fraction down to 0 and the loop would
        // spin until the end is reached.
        poll(&p, 1, std::max(1, ms_left(until)));
        ssize_t n = read_some(fd, buf, sizeof buf);
        if (n < 0)
            return got;
        if (n > 0) {
            got.append(buf, size_t(n));
            last = now_ns();
        }
    }
}

// Ends in one of three ways: the expected bytes arrived and nothing followed, the reader went
// quiet (count mode), or a failure with its reason in x.failure. x.expected must be set in count
// mode too, since it is dereferenced whatever the mode. The buffer is static, so two transfers
// must not run at the same time in different threads.
void run_transfer(transfer& x)
{
    static char buf[block];
    size_t out_pos = 0;
    size_t out_size = x.out ? x.out->size() : 0;
    const std::string& want = *x.expected;
    bool aligned = x.mode != check_mode::suffix;
    int64_t last_progress = now_ns();
    int64_t last_read = 0;
    int64_t linger_until = 0;  // exact: watch for bytes past the end
    bool complete = false;
    std::string prefix;  // suffix mode, before the expected bytes
    stamp_state stamps;

    auto fail = [&](const std::string& why) {
        x.ok = false;
        x.failure = why;
    };

    for (;;) {
        int64_t t = now_ns();
        if (complete && t >= linger_until) {
            x.ok = true;
            return;
        }
        // The end is the time of the last read, not of this check, so the quiet period is left out
        // of the measured time. At least one byte must have been read and everything written.
        if (!complete && x.mode == check_mode::count && out_pos == out_size && last_read != 0 &&
            t - last_read > int64_t(x.count_quiet_ms) * 1000000) {
            x.end_ns = last_read;
            x.ok = true;
            return;
        }
        // Both writes and reads count as progress; bytes on other_fd do not.
        if (!complete && t - last_progress > int64_t(x.stall_ms) * 1000000) {
            fail("stalled: " + std::to_string(x.in_bytes) + " of " + std::to_string(want.size()) +
                 " bytes arrived, " + std::to_string(out_pos) + " of " + std::to_string(out_size) +
                 " written");
            return;
        }

        pollfd fds[3];
        int n = 0;
        int out_i = -1, in_i = -1, other_i = -1;
        // Gives each descriptor one entry, merging the events when two roles share it, as when the
        // bench writes to and reads from the same master. Three entries are enough for the three
        // roles.
        auto slot = [&](int fd, short ev) {
            for (int i = 0; i < n; i++)
                if (fds[i].fd == fd) {
                    fds[i].events |= ev;
                    return i;
                }
            fds[n] = {fd, ev, 0};
            return n++;
        };
        in_i = slot(x.in_fd, POLLIN);
        if (x.other_fd >= 0)
            other_i = slot(x.other_fd, POLLIN);
        // what the reader has seen, in the written text's bytes
        size_t seen_out =
            want.empty() ? 0 : size_t(double(x.in_bytes) * double(out_size) / double(want.size()));
        bool room = x.ahead_max == 0 || out_pos < seen_out + x.ahead_max;
        if (out_pos < out_size && room)
            out_i = slot(x.out_fd, POLLOUT);
        // The short timeout brings the loop back to its end and stall checks even when no
        // descriptor is ready.
        int r = poll(fds, nfds_t(n), 20);
        if (r < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (r <= 0)
            continue;

        if (out_i >= 0 && (fds[out_i].revents & POLLOUT)) {
            size_t chunk = std::min(block, out_size - out_pos);
            // out_i is set only when there was room, so this difference is at least 1 and can't
            // wrap.
            if (x.ahead_max != 0)
                chunk = std::min(chunk, seen_out + x.ahead_max - out_pos);
            ssize_t w = write(x.out_fd, x.out->data() + out_pos, chunk);
            if (w > 0) {
                if (x.start_ns == 0)
                    x.start_ns = now_ns();
                out_pos += size_t(w);
                last_progress = now_ns();
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                fail(std::string("write: ") + std::strerror(errno));
                return;
            }
        }
        // When both roles share a descriptor the bytes belong to the checked reader; reading them
        // here would take them away from the check.
        if (other_i >= 0 && other_i != in_i && (fds[other_i].revents & POLLIN)) {
            ssize_t got = read_some(x.other_fd, buf, block);
            if (got > 0)
                x.other_seen.append(buf, size_t(got));
        }
        // A hang-up or an error is read as well, so that read reports the reason instead of poll
        // returning at once over and over.
        if (!(fds[in_i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t got = read_some(x.in_fd, buf, block);
        if (got < 0) {
            fail(std::string("read: ") + std::strerror(errno));
            return;
        }
        if (got == 0)
            continue;
        // Taken before the check, so the time spent comparing is not part of end_ns.
        int64_t arrived = now_ns();
        last_progress = last_read = arrived;
        const char* p = buf;
        size_t len = size_t(got);

        if (x.mode == check_mode::count) {
            x.in_bytes += len;
            x.in_tail.append(p, len);
            // Lets the tail grow to 128 KiB and then cuts it to its last 64 KiB, so the costly
            // erase does not run on every read.
            if (x.in_tail.size() > 2 * block)
                x.in_tail.erase(0, x.in_tail.size() - block);
            continue;
        }
        if (!aligned) {
            prefix.append(p, len);
            // The first 64 expected bytes (or fewer, for a shorter text) mark the start. The
            // prefix is kept whole across reads so that a split mark is found; more than 64 KiB
            // without it is a failure.
            size_t probe = std::min<size_t>(64, want.size());
            size_t at = prefix.find(want.data(), 0, probe);
            if (at == std::string::npos) {
                if (prefix.size() > block) {
                    fail("the expected bytes never started; saw " +
                         first_difference(prefix.substr(0, 64), want.substr(0, 64)));
                    return;
                }
                continue;
            }
            // From here on the stream is checked as in exact mode: in_bytes is set to what the
            // first match covers, and later reads go through take_exact. What came before the
            // match is kept in in_tail.
            aligned = true;
            x.in_tail = prefix.substr(0, at);
            std::string rest = prefix.substr(at);
            prefix.clear();
            // check the rest as the first bytes of the stream
            size_t m = std::min(rest.size(), want.size());
            if (std::memcmp(rest.data(), want.data(), m) != 0 || rest.size() > want.size()) {
                fail("corrupt: " + first_difference(rest, want.substr(0, rest.size())));
                return;
            }
            x.in_bytes = rest.size();
        } else if (x.mode == check_mode::stamped) {
            if (!take_stamped(x, stamps, p, len, fail))
                return;
        } else if (!take_exact(x, p, len, fail)) {
            return;
        }
        if (x.in_bytes == want.size() && !complete) {
            complete = true;
            x.end_ns = arrived;
            // The loop keeps reading during this time; a further byte then runs past the expected
            // size and take_exact fails the transfer, although all the text had arrived.
            linger_until = arrived + 100000000;  // 100 ms for bytes that should not come
        }
    }
}

// Adds to res.ms, so samples of earlier calls stay, also when this call fails halfway.
void measure_latency(int write_fd, int read_fd, int drain_fd, char byte, int samples,
                     latency_result& res, int echo)
{
    res.ok = false;
    std::vector<double>& ms = res.ms;
    // Seeded from the samples already taken, so each later call gets other pauses, while a
    // repeated run gets the same ones.
    unsigned lcg = 12345u + unsigned(ms.size());
    char buf[4096];
    for (int i = 0; i < samples; i++) {
        drain_now(read_fd);
        drain_now(drain_fd);
        int64_t t0 = now_ns();
        if (write(write_fd, &byte, 1) != 1) {
            res.failure = "write failed";
            return;
        }
        int64_t deadline = t0 + 1000000000LL;
        bool seen = false;
        while (!seen) {
            pollfd p{read_fd, POLLIN, 0};
            // Once the time is up, one last poll without waiting still accepts a byte that has
            // already come.
            if (ms_left(deadline) == 0 && poll(&p, 1, 0) <= 0) {
                res.failure = "no answer within 1 s (sample " + std::to_string(i) + ")";
                return;
            }
            poll(&p, 1, ms_left(deadline));
            ssize_t n = read_some(read_fd, buf, sizeof buf);
            if (n < 0) {
                res.failure = "read failed";
                return;
            }
            // Other output, such as a redraw, is skipped until the byte itself appears. The time
            // is taken before the echo is written, so the echo does not count.
            if (n > 0 && std::memchr(buf, byte, size_t(n)) != nullptr) {
                ms.push_back(double(now_ns() - t0) / 1e6);
                seen = true;
                char answer = char(echo);
                if (echo >= 0 && write(read_fd, &answer, 1) != 1) {
                    res.failure = "the echo could not be written";
                    return;
                }
            }
        }
        lcg = lcg * 1103515245 + 12345;
        // The remainder is 0 to 1999, which gives 1.000 to 2.999 ms; 500 gives 1.5 ms. The uneven
        // pauses keep the samples from falling in step with a periodic timer.
        sleep_ms(1.0 + double((lcg >> 16) % 2000) / 1000.0);  // 1-3 ms apart
    }
    res.ok = true;
}

// Sorts its own copy. For an even number it takes the upper of the two middle samples: of 4, the
// third. There must be at least one sample.
double median_ms(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

double p99_ms(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    // The rank rounded up: 200 samples give 198, so index 197; with 10 samples it is 10, the
    // largest. There must be at least one sample.
    size_t p99 = (ms.size() * 99 + 99) / 100;
    return ms[std::min(ms.size(), p99) - 1];
}
