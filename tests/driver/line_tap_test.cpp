// The line's tap: every byte read from the port and every byte the port
// took reaches the listeners, in order and once, whoever reads the buffer
// or fills the queue, and also what a full receive buffer loses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/line_tap.h"
#include "comdrv/receive_buffer.h"
#include "driver/fake_line_port.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

constexpr int wait_ms = 5000;

std::string tapped_in, tapped_out;

void listener(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n, long long)
{
    ASSERT_EQ(port, 0);
    (direction == line_direction::received ? tapped_in : tapped_out)
        .append(reinterpret_cast<const char*>(bytes), n);
}

void open_fake_port()
{
    static scratch_dir locks;
    setenv("SOLKAV_LOCK_DIR", locks.path.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("COMDRV", "/dev/ttyS9", 1);
    comdrv_use_kind(port_kind::tty, &fake_line_ops);
    ASSERT_EQ(comdrv_present(0), 1);
    comdrv_data_ready(0);
}

// Runs the driver's waits (for nothing it could answer at once, so that
// it reads and writes the line meanwhile) until `done` holds.
template <typename F>
bool until(F done)
{
    long long deadline = now_ms() + wait_ms;
    while (!done() && now_ms() < deadline)
        event_wait(ev_fd, -1, 2);
    return done();
}

// The far end sends `bytes`, as fast as the line takes them.
bool arrive(const std::string& bytes)
{
    size_t at = 0;
    return until([&] {
        ssize_t n = write(fake_line_input, bytes.data() + at, bytes.size() - at);
        if (n > 0)
            at += static_cast<size_t>(n);
        return at == bytes.size();
    });
}

TEST(line_tap, sees_every_byte_received_and_sent_in_order)
{
    open_fake_port();
    ASSERT_TRUE(line_tap_listen(listener));
    ASSERT_TRUE(arrive("login: "));
    ASSERT_TRUE(until([] { return tapped_in == "login: "; }));
    // Taking the bytes does not pass them again.
    std::string taken;
    for (int ch; (ch = comdrv_take(0)) >= 0;)
        taken += static_cast<char>(ch);
    EXPECT_EQ(taken, "login: ");

    for (char ch : std::string("root\r"))
        ASSERT_EQ(comdrv_send(0, static_cast<uint8_t>(ch)), 1);
    ASSERT_TRUE(until([] { return fake_line_sent == "root\r"; }));
    EXPECT_EQ(tapped_out, "root\r");

    // Nothing once the listener has gone; the sentinel is the driver's own
    // buffer getting the bytes.
    line_tap_stop(listener);
    ASSERT_TRUE(arrive("#"));
    ASSERT_TRUE(until([] { return fake_line_unread() == 0; }));
    EXPECT_EQ(comdrv_take(0), '#');
    EXPECT_EQ(tapped_in, "login: ");
}

TEST(line_tap, sees_what_a_full_receive_buffer_loses)
{
    open_fake_port();
    ASSERT_TRUE(line_tap_listen(listener));
    // More than the buffer holds, never taken: what is dropped was still
    // received from the line.
    std::string block(64 * 1024, 'x');
    size_t sent = 0;
    while (sent < rx_capacity + block.size()) {
        ASSERT_TRUE(arrive(block));
        sent += block.size();
        ASSERT_TRUE(until([] { return fake_line_unread() == 0; }));
    }
    EXPECT_EQ(tapped_in.size(), sent);
}

}  // namespace
