// Key-to-line latency under a full-speed receive: the host keeps the serial
// master full of text while keys are typed on the console master one at a
// time, 1 to 3 ms apart, each timed until it is read on the serial master.
// The line carries only typed keys towards the host, so every byte read
// there is a key. What reaches the console is checked byte for byte as the
// text is streamed (or, for a terminal that redraws, counted), so a key
// that is fast only because the text stalled, or was dropped, is a failure.
// The key is no character of the text, so a local echo of it on the console
// is told apart from the text; each key must be echoed once, or none.
//
// The text is a piece of the receive text played over and over; once the
// samples are taken the current pass is finished, so that the console must
// end with whole passes of the piece's screen bytes and nothing more.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench.h"

namespace {

constexpr size_t block = 64 * 1024;

// One read; 0 when nothing was there, -1 on an error.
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

}  // namespace

void measure_latency_under_receive(const loaded_receive& in, latency_result& res)
{
    res.ok = false;
    static char buf[block];
    const std::string& text = *in.text;
    const std::string& screen = *in.screen;
    const bool exact = in.mode == check_mode::exact;
    unsigned lcg = 54321u + unsigned(res.ms.size());
    size_t out_pos = 0;   // in the current pass of the text
    uint64_t passes = 0;  // passes written whole
    uint64_t seen = 0;    // console bytes of the text read
    uint64_t echoes = 0;  // keys shown on the console (a local echo)
    bool writing = true;  // false once the samples are taken and the pass is done
    int taken = 0;
    bool pending = false;  // a key is on its way
    int64_t key_at = 0;    // when it was written
    int64_t next_key = now_ns() + 1000000;
    int64_t last_progress = now_ns();
    int64_t last_screen = now_ns();

    auto fail = [&](const std::string& why) { res.failure = why; };

    for (;;) {
        int64_t now = now_ns();
        if (!writing && !pending) {
            uint64_t want = passes * screen.size();
            if (exact && seen == want) {
                // the last pass is whole; a moment more for bytes that should not come
                std::string extra = drain_quiet(in.console_fd, 100, 100);
                size_t late_echoes = size_t(std::count(extra.begin(), extra.end(), in.key));
                if (late_echoes != extra.size()) {
                    fail(std::to_string(extra.size() - late_echoes) +
                         " bytes more than the text on the console");
                    return;
                }
                echoes += late_echoes;
                // each key echoed once, or none
                if (echoes != 0 && echoes != uint64_t(taken)) {
                    fail(std::to_string(echoes) + " echoes of " + std::to_string(taken) +
                         " keys on the console");
                    return;
                }
                res.ok = true;
                return;
            }
            if (!exact && now - last_screen > 1000000000LL) {
                res.ok = true;
                return;
            }
        }
        if (now - last_progress > 10000000000LL) {
            fail("stalled: " + std::to_string(seen) + " console bytes after " +
                 std::to_string(passes) + " passes of the text, " + std::to_string(taken) +
                 " keys timed");
            return;
        }
        if (pending && now - key_at > 1000000000LL) {
            fail("a key did not reach the line within 1 s (sample " + std::to_string(taken) + ")");
            return;
        }
        if (!pending && taken < in.samples && now >= next_key) {
            if (write(in.console_fd, &in.key, 1) != 1) {
                fail("the key could not be written");
                return;
            }
            key_at = now_ns();
            pending = true;
        }

        pollfd fds[2] = {{in.port_fd, POLLIN, 0}, {in.console_fd, POLLIN, 0}};
        if (writing)
            fds[0].events |= POLLOUT;
        int64_t wait_ns = 20000000;
        if (!pending && taken < in.samples)
            wait_ns = std::max<int64_t>(0, std::min(wait_ns, next_key - now_ns()));
        timespec ts{time_t(wait_ns / 1000000000), long(wait_ns % 1000000000)};
        int r = ppoll(fds, 2, &ts, nullptr);
        if (r < 0 && errno != EINTR) {
            fail(std::string("poll: ") + std::strerror(errno));
            return;
        }
        if (r <= 0)
            continue;
        int64_t polled = now_ns();

        // the line first, so that a key's time does not include the text's work
        if (fds[0].revents & POLLIN) {
            ssize_t n = read_some(in.port_fd, buf, block);
            if (n < 0) {
                fail(std::string("read on the line: ") + std::strerror(errno));
                return;
            }
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] != in.key || !pending) {
                    fail("a byte on the line that is no typed key: " +
                         first_difference(std::string(buf + i, 1), std::string(1, in.key)));
                    return;
                }
                res.ms.push_back(double(polled - key_at) / 1e6);
                pending = false;
                taken++;
                last_progress = polled;
                lcg = lcg * 1103515245 + 12345;
                next_key = polled + 1000000 + int64_t((lcg >> 16) % 2000) * 1000;  // 1-3 ms
            }
        }
        if (writing && (fds[0].revents & POLLOUT)) {
            size_t chunk = std::min(block, text.size() - out_pos);
            ssize_t w = write(in.port_fd, text.data() + out_pos, chunk);
            if (w > 0) {
                out_pos += size_t(w);
                last_progress = now_ns();
                if (out_pos == text.size()) {
                    out_pos = 0;
                    passes++;
                    writing = taken < in.samples;
                }
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                fail(std::string("write on the line: ") + std::strerror(errno));
                return;
            }
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read_some(in.console_fd, buf, block);
            if (n < 0) {
                fail(std::string("read on the console: ") + std::strerror(errno));
                return;
            }
            if (n > 0) {
                last_progress = last_screen = now_ns();
                if (exact) {
                    // a terminal's local echo of the keys comes between the text's bytes:
                    // the key is no byte of the text, so it is taken out and counted
                    size_t kept = 0;
                    for (ssize_t i = 0; i < n; i++)
                        if (buf[i] == in.key)
                            echoes++;
                        else
                            buf[kept++] = buf[i];
                    // compare against the screen bytes of the passes, in place
                    for (size_t done = 0; done < kept;) {
                        size_t at = size_t(seen % screen.size());
                        size_t m = std::min(kept - done, screen.size() - at);
                        if (std::memcmp(buf + done, screen.data() + at, m) != 0) {
                            fail(
                                "corrupt on the console at byte " + std::to_string(seen) + ": " +
                                first_difference(std::string(buf + done, m), screen.substr(at, m)));
                            return;
                        }
                        done += m;
                        seen += m;
                    }
                    if (seen > (passes + 1) * screen.size()) {
                        fail("more on the console than the text written");
                        return;
                    }
                } else {
                    seen += uint64_t(n);
                }
            }
        }
        if (taken >= in.samples && writing && out_pos == 0)
            writing = false;
    }
}
