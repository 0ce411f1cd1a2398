// Boards as they are met: a device that is not there yet when the session
// starts (a board being powered, an adapter being plugged), waited for
// with `wait` in its entry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::press_until;
using e2e::run;

namespace {

// A serial device of the test's own that only the program holds open,
// so that it is there only from the moment the test makes it.
struct device_pty {
    int master = -1;
    std::string slave;
    bool open() { return e2e::open_device_pty(master, slave, true); }
    ~device_pty()
    {
        if (master >= 0)
            close(master);
    }
    bool send(std::string_view bytes) const
    {
        return write(master, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
};

// The entry's device comes after the session has started: the session
// says it waits, with the reason the device did not open, the keyboard
// stays live, and the device carries traffic once it is there.
TEST(wait_for_device, session_starts_waits_and_connects_when_the_device_comes)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB0");
    std::string entry = link + ",wait";
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", entry}}));
    const std::string waiting =
        "\r\ncomdrv: port 0: " + entry + ": No such file or directory; waiting for it\r\n";
    ASSERT_TRUE(r.wait_screen(waiting)) << r.dump();
    ASSERT_TRUE(press_until(r, e2e::key_home, tty_texts::guidance)) << r.dump();

    device_pty device;
    ASSERT_TRUE(device.open());
    r.mark();
    ASSERT_EQ(symlink(device.slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(r.wait_screen("\r\ncomdrv: port 0 is there\r\n")) << r.dump();
    ASSERT_TRUE(device.send("U-Boot\r"));
    ASSERT_TRUE(r.wait_screen("U-Boot\r\n")) << r.dump();
    EXPECT_BYTES(r.new_screen(), "\r\ncomdrv: port 0 is there\r\nU-Boot\r\n");
    e2e::end_session(r);
}

// F10 leaves while the device is still awaited; without `wait` the same
// absent device ends the start at once, as it always has.
TEST(wait_for_device, f10_leaves_while_waiting_and_without_wait_start_up_fails)
{
    scratch_dir dir;
    std::string device = dir.at("ttyACM0");
    {
        run r;
        ASSERT_TRUE(r.start({}, {{"COMDRV", device + ",wait"}}));
        ASSERT_TRUE(r.wait_screen("waiting for it\r\n")) << r.dump();
        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    }
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", device}}));
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_NE(r.screen.find("Not install COM-Driver."), std::string::npos) << r.dump();
    EXPECT_NE(r.err.find("comdrv: port 0: " + device + ": No such file or directory"),
              std::string::npos)
        << r.dump();
}

}  // namespace
