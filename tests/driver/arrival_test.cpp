// stamp=on: the driver notes when each block it reads arrived, so that the
// screen's stamp of a line is the arrival of its first byte, however late
// the line is taken: also on a port that watches for a ZMODEM send, whose
// blocks are read apart from the others.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/lent/zmodem_watch.h"
#include "driver/fake_line_port.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

constexpr int wait_ms = 5000;

template <typename F>
bool until(F done)
{
    long long deadline = now_ms() + wait_ms;
    while (!done() && now_ms() < deadline)
        event_wait(ev_fd, -1, 2);
    return done();
}

TEST(arrival, is_when_the_block_was_read_not_when_it_is_taken)
{
    static scratch_dir locks;
    setenv("SOLKAV_LOCK_DIR", locks.path.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("COMDRV", "/dev/ttyS9,stamp=on,zmodem=auto", 1);
    comdrv_use_kind(port_kind::tty, &fake_line_ops);
    // As a session has it: the port read through the watch.
    zmodem_watch_serve();
    ASSERT_EQ(comdrv_present(0), 1);
    comdrv_data_ready(0);

    long long before = wall_ms();
    std::string line = "login: ";
    ASSERT_EQ(write(fake_line_input, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(until([] { return fake_line_unread() == 0; }));
    long long read_by = wall_ms();
    // Taken a while after it was read.
    long long later = now_ms() + 50;
    ASSERT_TRUE(until([&] { return now_ms() >= later; }));
    std::string taken;
    for (int ch; (ch = comdrv_take(0)) >= 0;)
        taken += static_cast<char>(ch);
    ASSERT_EQ(taken, line);
    long long ms = comdrv_arrival(0, taken.size());
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, read_by);
}

}  // namespace
