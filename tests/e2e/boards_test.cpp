// Boards as they are met: a device that is not there yet when the session
// starts (a board being powered, an adapter being plugged), waited for
// with `wait` in its entry; a USB adapter named by what it is.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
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

// A USB adapter that is not plugged in: without `wait` the start fails
// with the resolver's reason, with `wait` the session waits for it.
TEST(usb_device, absent_adapter_fails_the_start_or_is_waited_for)
{
    const std::string entry = "usb:0403:6001:SOLKAVTEST";
    {
        run r;
        ASSERT_TRUE(r.start({}, {{"COMDRV", entry}}));
        EXPECT_EQ(r.wait_exit(), 1) << r.dump();
        EXPECT_NE(r.screen.find("Not install COM-Driver."), std::string::npos) << r.dump();
        EXPECT_NE(r.err.find("comdrv: port 0: " + entry + ": no such USB adapter"),
                  std::string::npos)
            << r.dump();
    }
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", entry + ",wait"}}));
    ASSERT_TRUE(r.wait_screen("comdrv: port 0: " + entry + ",wait: no such USB adapter"))
        << r.dump();
    ASSERT_TRUE(r.wait_screen("; waiting for it\r\n")) << r.dump();
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// What `comdrv` prints for a COMDRV value, standard error included.
std::string comdrv_listing(const std::string& comdrv)
{
    std::string command = "env -i COMDRV='" + comdrv + "' " + e2e::build_dir() + "/comdrv 2>&1";
    std::string out;
    e2e::command_output(command, out);
    return out;
}

// The first USB tty of this machine, "" when it has none.
std::string first_usb_tty()
{
    DIR* dir = opendir("/sys/class/tty");
    if (dir == nullptr)
        return {};
    std::string found;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if ((name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) &&
            access(("/dev/" + name).c_str(), F_OK) == 0) {
            found = "/dev/" + name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// On a machine with a USB adapter: the listing gives its usb: form, and
// that form names the same tty. It needs the hardware, which the machines
// that run the suite do not have, so it is run by hand there:
//   build/e2e_tests --gtest_also_run_disabled_tests --gtest_filter='usb_device.*'
TEST(usb_device, DISABLED_real_adapters_usb_form_names_it)
{
    std::string node = first_usb_tty();
    if (node.empty())
        GTEST_SKIP() << "no USB serial adapter is plugged into this machine";
    std::string listing = comdrv_listing(node);
    size_t at = listing.find("usb entry: ");
    ASSERT_NE(at, std::string::npos) << listing;
    std::string form = listing.substr(at + 11, listing.find_first_of(" \n", at + 11) - at - 11);
    std::string again = comdrv_listing(form);
    EXPECT_NE(again.find("device: " + node), std::string::npos) << again;
}

}  // namespace
