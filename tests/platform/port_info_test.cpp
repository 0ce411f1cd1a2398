/*
 * Checks how a serial port is described to a person: its stable by-id name, the USB adapter behind
 * it, its termios settings as text, and the answer to a probe. The lookup tests use a fixture that
 * builds a small /dev and /sys under a scratch directory and pass those roots to the functions, so
 * the host's own ports play no part. The other tests need no fixture: they hand values straight to
 * the text functions or probe paths of the real system.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "comdrv_tool/port_info.h"
#include "fake/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// A machine of the test's own: a device node, its /dev/serial/by-id links,
// and the sysfs entries of a USB adapter and of an on-board UART, laid out
// as the kernel and udev lay them out.
class machine : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root = scratch.path;
        fs::create_directories(root + "/dev/serial/by-id");
        touch(root + "/dev/ttyUSB0");
        touch(root + "/dev/ttyS0");
        touch(root + "/dev/ttyACM0");
        // The target is relative, so two levels up from by-id it lands in the scratch /dev; an
        // absolute /dev/ttyUSB0 would lead to the host's device.
        fs::create_directory_symlink(
            "../../ttyUSB0",
            root + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        fs::create_directory_symlink("../../ttyACM0",
                                     root + "/dev/serial/by-id/usb-Other_Board-if00");

        // The ids belong to the USB device 1-2, while the tty hangs below its interface 1-2:1.0,
        // so a lookup that starts at the tty has to climb past the interface to reach idVendor.
        std::string usb = root + "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        fs::create_directories(usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0");
        attribute(usb, "idVendor", "0403");
        attribute(usb, "idProduct", "6001");
        attribute(usb, "manufacturer", "FTDI");
        attribute(usb, "product", "FT232R USB UART");
        attribute(usb, "serial", "A50285BI");
        attribute(usb + "/1-2:1.0", "bInterfaceClass", "ff");
        std::string uart = root + "/sys/devices/platform/serial8250/tty/ttyS0";
        fs::create_directories(uart);

        fs::create_directories(root + "/sys/class/tty");
        fs::create_directory_symlink(usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0",
                                     root + "/sys/class/tty/ttyUSB0");
        // From this link's target, the parent is the interface and the grandparent is the
        // directory that holds the ids.
        fs::create_directory_symlink(usb + "/1-2:1.0/ttyUSB0",
                                     usb + "/1-2:1.0/ttyUSB0/tty/ttyUSB0/device");
        fs::create_directory_symlink(uart, root + "/sys/class/tty/ttyS0");
        // The UART has a device link as well, but no idVendor in any directory above it, so it
        // must be refused for the missing ids and not for a missing link.
        fs::create_directory_symlink(root + "/sys/devices/platform/serial8250", uart + "/device");
    }

    static void touch(const std::string& path) { std::ofstream(path) << ""; }
    // The value ends in a newline, as in real sysfs, while the expected texts have none: the
    // reader has to strip it.
    static void attribute(const std::string& dir, const char* name, const char* value)
    {
        std::ofstream(dir + "/" + name) << value << "\n";
    }

    scratch_dir scratch;
    std::string root;
};

TEST_F(machine, usb_adapter_is_named_by_its_by_id_link_and_its_usb_device)
{
    std::string by_id = root + "/dev/serial/by-id";
    EXPECT_EQ(port_by_id_name(root + "/dev/ttyUSB0", by_id),
              by_id + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // A path that is already a by-id link comes back as it is, and a device without a link gives
    // an empty string.
    EXPECT_EQ(port_by_id_name(by_id + "/usb-Other_Board-if00", by_id),
              by_id + "/usb-Other_Board-if00");
    EXPECT_EQ(port_by_id_name(root + "/dev/ttyS0", by_id), "");

    usb_adapter adapter;
    ASSERT_TRUE(port_usb_adapter(root + "/dev/ttyUSB0", adapter, root + "/sys"));
    EXPECT_EQ(usb_adapter_text(adapter), "FTDI FT232R USB UART (0403:6001)");
    EXPECT_EQ(adapter.serial, "A50285BI");
}

TEST_F(machine, tty_without_usb_behind_it_has_no_adapter)
{
    usb_adapter adapter;
    EXPECT_FALSE(port_usb_adapter(root + "/dev/ttyS0", adapter, root + "/sys"));
    EXPECT_FALSE(
        port_usb_adapter(root + "/dev/ttyACM0", adapter, root + "/sys"));  // no sysfs entry
    EXPECT_FALSE(port_usb_adapter(root + "/dev/missing", adapter, root + "/sys"));
}

TEST(usb_adapter_text, ids_are_shown_whatever_names_are_missing)
{
    // A missing name must leave no stray space: with both names empty the text starts at the
    // bracket.
    EXPECT_EQ(usb_adapter_text({"1a86", "7523", "", "", ""}), "(1a86:7523)");
    EXPECT_EQ(usb_adapter_text({"2341", "0043", "Arduino (www.arduino.cc)", "", ""}),
              "Arduino (www.arduino.cc) (2341:0043)");
    EXPECT_EQ(usb_adapter_text({"067b", "2303", "", "USB-Serial Controller", ""}),
              "USB-Serial Controller (067b:2303)");
}

TEST(port_settings_text, speed_frame_and_flow_as_the_termios_has_them)
{
    // PARENB alone is even parity and PARODD makes it odd. With CMSPAR the same bit chooses
    // between mark (set, 8M1) and space (clear, 8S1).
    struct {
        speed_t ospeed, ispeed;
        tcflag_t cflag, iflag;
        const char* text;
    } cases[] = {
        {B115200, B115200, CS8, 0, "115200 8N1 none"},
        {B9600, B9600, CS7 | PARENB, IXON, "9600 7E1 xonxoff"},
        {B9600, B9600, CS7 | PARENB | PARODD | CSTOPB, 0, "9600 7O2 none"},
        {B1200, B1200, CS8 | PARENB | CMSPAR | PARODD, 0, "1200 8M1 none"},
        {B1200, B1200, CS8 | PARENB | CMSPAR, 0, "1200 8S1 none"},
        {B300, B300, CS5 | CRTSCTS, 0, "300 5N1 rtscts"},
        {B38400, B38400, CS6 | CRTSCTS, IXOFF, "38400 6N1 rtscts+xonxoff"},
        {B9600, B0, CS8, 0, "9600 8N1 none"},  // input speed 0: the same as output
    };
    for (const auto& c : cases) {
        struct termios t {};
        t.c_cflag = c.cflag;
        t.c_iflag = c.iflag;
        // The speeds go in after the flags because Linux keeps speed bits in c_cflag; assigning
        // c_cflag later would wipe them.
        cfsetospeed(&t, c.ospeed);
        cfsetispeed(&t, c.ispeed);
        EXPECT_EQ(port_settings_text(t), c.text);
    }
}

TEST(port_probe, a_file_that_is_not_a_tty_or_not_there_is_no_port)
{
    struct termios t {};
    // Starts as true so that the check below proves the probe sets it to false even when it
    // refuses the path.
    bool locked = true;
    EXPECT_EQ(port_probe("/dev/null", t, locked), "not a tty");
    EXPECT_FALSE(locked);
    EXPECT_EQ(port_probe("/nonexistent/ttyUSB0", t, locked), "No such file or directory");
}

}  // namespace
