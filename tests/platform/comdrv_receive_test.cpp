// The driver's receive buffer over a pseudo-terminal: bytes written by the
// far end in bursts of every size, read ahead into the buffer during waits
// and taken in runs of every size, come out complete and in order while
// the buffer is refilled at its end, wraps round to its front, is moved to
// its front and is emptied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "comdrv/driver.h"
#include "fake/scratch_dir.h"
#include "os/event_wait.h"

namespace {

// Not a multiple of any buffer size: a run taken from the wrong place or
// twice shows.
uint8_t byte_at(size_t i)
{
    return static_cast<uint8_t>(i % 251 + i / 4096);
}

TEST(comdrv_receive, bytes_keep_their_order_through_every_state_of_the_buffer)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    scratch_dir locks;
    setenv("SOLKAV_LOCK_DIR", locks.path.c_str(), 1);
    setenv("COMDRV", (std::string(ptsname(master)) + ",none").c_str(), 1);
    ASSERT_EQ(comdrv_present(0), 1);

    // A descriptor that never becomes readable: waiting on it with a
    // time-out lets the driver read the port meanwhile.
    int never[2];
    ASSERT_EQ(pipe(never), 0);
    auto let_driver_read = [&] { event_wait(ev_fd, never[0], 2); };

    // The driver holds at most 1 MiB and drops beyond it on a tty without
    // flow control: keep below that.
    constexpr size_t most_held = 900 * 1024;
    constexpr size_t total = 6 * 1024 * 1024;
    std::mt19937 random(7);
    std::vector<uint8_t> chunk;
    size_t written = 0, taken = 0;
    long long deadline = now_ms() + 30000;
    // Phases of filling up with small takes and of taking most of it with
    // few writes: the buffer's end is reached and new bytes go to its front.
    bool filling = true;
    size_t refill_below = 0;
    while (taken < total) {
        ASSERT_LT(now_ms(), deadline) << "stuck after taking " << taken << " bytes";
        size_t held = written - taken;
        if (filling && held > most_held - 100 * 1024) {
            filling = false;
            refill_below = random() % (300 * 1024);
        } else if (!filling && held <= refill_below) {
            filling = true;
        }
        if (written < total && (filling || random() % 8 == 0)) {
            size_t n = std::min<size_t>(
                {random() % 65536 + 1, total - written, most_held - (written - taken)});
            chunk.resize(n);
            for (size_t i = 0; i < n; i++)
                chunk[i] = byte_at(written + i);
            size_t off = 0;
            while (off < n) {
                ssize_t w = write(master, chunk.data() + off, n - off);
                if (w > 0)
                    off += static_cast<size_t>(w);
                else if (w < 0 && errno != EAGAIN)
                    FAIL() << "write to the pseudo-terminal failed";
                else
                    let_driver_read();
            }
            written += n;
            let_driver_read();
        }
        size_t want = std::min<size_t>(random() % (filling ? 4096 : 81920), written - taken);
        for (size_t i = 0; i < want; i++) {
            int ch = comdrv_take(0);
            while (ch < 0 && now_ms() < deadline) {
                if (!comdrv_data_ready(0))
                    let_driver_read();
                ch = comdrv_take(0);
            }
            ASSERT_GE(ch, 0) << "byte " << taken << " never arrived";
            ASSERT_EQ(ch, byte_at(taken)) << "at byte " << taken;
            taken++;
        }
    }
    EXPECT_EQ(comdrv_take(0), -1);

    close(never[0]);
    close(never[1]);
    comdrv_close_all();
    close(master);
    unsetenv("SOLKAV_LOCK_DIR");
    unsetenv("COMDRV");
}

}  // namespace
