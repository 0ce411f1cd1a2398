// Hardware flow control: on a port with rtscts, nothing is sent while the
// line's clear to send is down, and what waited goes once it is up. The
// program sends as its serial service does: it asks the status (the quick
// answer first) and sends a byte only when the port says it can take one
// with clear to send up.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "driver/fake_line_port.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "pc/serial_service.h"

namespace {

constexpr int wait_ms = 5000;

bool may_send()
{
    uint16_t ax = comdrv_status(0);
    return (ax & transmit_ready_mask) == transmit_ready_mask;
}

// Sends `ch` as soon as the port may take it, the driver running in the
// waits meanwhile; false when it never could.
bool send_when_clear(uint8_t ch)
{
    long long deadline = now_ms() + wait_ms;
    while (!may_send()) {
        if (now_ms() >= deadline)
            return false;
        event_wait(ev_port_room, -1, 10);
    }
    return comdrv_send(0, ch);
}

// Runs the driver's waits until the line has been given `ch`.
bool line_got(char ch)
{
    long long deadline = now_ms() + wait_ms;
    while (fake_line_sent.find(ch) == std::string::npos && now_ms() < deadline) {
        comdrv_data_ready(0);
        event_wait(ev_port_data, -1, 10);
    }
    return fake_line_sent.find(ch) != std::string::npos;
}

TEST(hardware_flow_control, nothing_is_sent_while_clear_to_send_is_down)
{
    scratch_dir locks;
    setenv("SOLKAV_LOCK_DIR", locks.path.c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("COMDRV", "/dev/ttyS9,rtscts", 1);
    comdrv_use_kind(port_kind::tty, &fake_line_ops);
    ASSERT_EQ(comdrv_present(0), 1);
    comdrv_data_ready(0);  // the program's port from now on

    // Clear to send up: a byte goes at once.
    ASSERT_TRUE(send_when_clear('a'));
    ASSERT_TRUE(line_got('a'));

    // Down: a program that keeps trying to send 'x' finds the port
    // unable to take it, through the quick answer and the full one alike,
    // however often it asks.
    fake_line_modem = 0;
    int sent_while_down = 0;
    for (int i = 0; i < 1000; ++i) {
        if (may_send() && comdrv_send(0, 'x'))
            ++sent_while_down;
        if (i % 100 == 0)
            event_wait(ev_port_room, -1, 1);
    }
    EXPECT_EQ(sent_while_down, 0);

    // Up again: what is sent now is the next byte on the line, with
    // nothing before it since the first.
    fake_line_modem = TIOCM_CTS;
    ASSERT_TRUE(send_when_clear('b'));
    ASSERT_TRUE(line_got('b'));
    EXPECT_EQ(fake_line_sent, "ab");

    comdrv_close_all();
}

}  // namespace
