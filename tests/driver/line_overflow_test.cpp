// The driver on a line that keeps arriving whether it is read or not: it is
// read ahead into the 1 MiB buffer in every wait, even one for the console
// only, and what arrives while the buffer is full is dropped, counted and
// reported in one line, with the bytes before and after it intact.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "driver/fake_line_port.h"
#include "fake/scratch_dir.h"
#include "os/event_wait.h"

namespace {

constexpr size_t held = 1u << 20;  // what the driver buffers

uint8_t byte_at(size_t i)
{
    return static_cast<uint8_t>(i % 251 + i / 4096);
}

// Writes bytes [from, to) of the line, letting the driver read it in waits
// for `want` meanwhile; false when the line stopped taking them.
bool feed(size_t from, size_t to, unsigned want)
{
    std::string chunk;
    long long deadline = now_ms() + 10000;
    while (from < to && now_ms() < deadline) {
        chunk.clear();
        for (size_t i = from; i < to && chunk.size() < 65536; i++)
            chunk.push_back(static_cast<char>(byte_at(i)));
        ssize_t n = write(fake_line_input, chunk.data(), chunk.size());
        if (n > 0)
            from += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN)
            return false;
        else
            event_wait(want, -1, 2);
    }
    for (int i = 0; i < 100 && fake_line_unread() > 0; i++)
        event_wait(want, -1, 2);
    return from == to && fake_line_unread() == 0;
}

// What the driver writes on the screen, from `run` with fd 1 sent to a file.
template <typename Run>
std::string screen_of(Run run)
{
    scratch_dir dir;
    int file = open(dir.at("screen").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int saved = dup(1);
    std::fflush(stdout);
    dup2(file, 1);
    run();
    dup2(saved, 1);
    close(saved);
    std::string text(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
    pread(file, text.data(), text.size(), 0);
    close(file);
    return text;
}

TEST(line_without_flow_control, read_ahead_in_every_wait_and_overflow_counted_once)
{
    scratch_dir locks;
    setenv("SOLKAV_LOCK_DIR", locks.path.c_str(), 1);
    setenv("COMDRV", "/dev/ttyS9", 1);
    comdrv_use_kind(port_kind::tty, &fake_line_ops);
    ASSERT_EQ(comdrv_present(0), 1);
    ASSERT_GE(fake_line_input, 0);

    // A wait for nothing but console room still takes the line in, far
    // beyond the read-ahead a port that can be held back gets.
    ASSERT_TRUE(feed(0, held / 2, ev_console_room));
    // And the rest of the buffer, then 100000 bytes more than it holds.
    ASSERT_TRUE(feed(held / 2, held + 100000, ev_fd));

    std::string said = screen_of([] { comdrv_data_ready(0); });
    EXPECT_EQ(said, "\ncomdrv: port 0: 100000 received bytes lost, the receive buffer was full\n");

    for (size_t i = 0; i < held; i++)
        ASSERT_EQ(comdrv_take(0), byte_at(i)) << "byte " << i << " taken";
    EXPECT_EQ(comdrv_take(0), -1);
    // With room again, the line goes on after the gap, and the loss is not
    // reported again.
    ASSERT_TRUE(feed(held + 100000, held + 100010, ev_fd));
    std::string again = screen_of([] {
        for (size_t i = held + 100000; i < held + 100010; i++) {
            EXPECT_EQ(comdrv_data_ready(0), 1);
            EXPECT_EQ(comdrv_take(0), byte_at(i)) << "byte " << i << " sent";
        }
    });
    EXPECT_EQ(again, "") << "reported twice";

    comdrv_close_all();
}

}  // namespace
