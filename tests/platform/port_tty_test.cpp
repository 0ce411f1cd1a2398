/*
 * Opens, reconfigures and closes a tty port on the slave side of a pseudo-terminal and checks the
 * outcome from outside the port. The fixture holds two descriptors of its own: `master` plays the
 * far end of the line, and `keep` is a second handle on the same slave. Terminal settings belong
 * to the terminal and not to a descriptor, so tests plant them through `keep` before tty_open and
 * read back through it what the port changed. Frame bits are checked on a bare termios value with
 * tty_settings, without a device.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "comdrv/kinds/tty.h"
#include "platform/kernel_rate.h"

namespace {

// A pseudo-terminal whose slave stays open on `keep` for the whole test:
// the kernel resets a pty's settings at its last close, and the test must
// see what tty_open and tty_close leave behind.
class pty : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, with whatever was opened
    // so far.
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        // The slave cannot be opened before grantpt and unlockpt have run on the master, so this
        // order is fixed.
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname returns a static buffer that a later call may overwrite, so the path is copied
        // into a string.
        slave_path = ptsname(master);
        keep = open(slave_path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(keep, 0);
    }
    void TearDown() override
    {
        // The port goes first, while `keep` still holds the terminal open. Some tests arrive here
        // with the port already closed or never opened, so tty_close must accept that.
        tty_close(port);
        if (keep >= 0)
            close(keep);
        if (master >= 0)
            close(master);
    }

    // Only the device is named; speed, frame and flow stay at port_entry's defaults, which
    // tty_open takes as "leave as found".
    port_entry entry(const std::string& device)
    {
        port_entry e;
        e.text = device;
        e.device = device;
        return e;
    }
    struct termios settings()
    {
        // A function that returns a value cannot use ASSERT, so a failed read is reported and
        // yields zeroed settings.
        struct termios t {};
        EXPECT_EQ(tcgetattr(keep, &t), 0);
        return t;
    }
    // The ASSERT leaves only this helper: the calling test goes on after a failure.
    void set(const struct termios& t) { ASSERT_EQ(tcsetattr(keep, TCSANOW, &t), 0); }

    // -1 marks a descriptor that was never opened, which TearDown then skips.
    int master = -1;
    int keep = -1;
    std::string slave_path;
    tty_port port;
};

// Reads `count` bytes from `fd`, each wait bounded.
std::vector<unsigned char> read_bytes(int fd, std::size_t count)
{
    std::vector<unsigned char> got;
    while (got.size() < count) {
        pollfd p{fd, POLLIN, 0};
        // Two seconds without data end the loop with a short result, so the caller's comparison
        // fails instead of the test hanging.
        if (poll(&p, 1, 2000) <= 0)
            break;
        unsigned char buf[512];
        // Up to 512 bytes are taken whatever `count` is, so surplus bytes that arrive with the
        // expected ones stay in the result and make an equality check fail.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool write_all(int fd, const std::vector<unsigned char>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // port.fd is non-blocking: EAGAIN only means to poll again, while another error ends the
        // write. Partial writes move `done` on.
        if (n < 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            done += std::size_t(n);
    }
    return true;
}

std::vector<unsigned char> all_bytes()
{
    std::vector<unsigned char> bytes;
    // The counter is an int because an unsigned char wraps from 255 to 0 and would never end the
    // loop.
    for (int b = 0; b < 256; ++b)
        bytes.push_back((unsigned char)b);
    return bytes;
}

// A pseudo-terminal forces CS8 and no parity, so the frame is checked on
// the settings tty_open would apply rather than on a device.
TEST(tty_settings, frame_bits_follow_the_entry_and_are_kept_when_unset)
{
    struct termios found {};
    // Starts from 7 data bits, odd parity and 2 stop bits, so bits must be cleared as well as set.
    // For 7E1, PARODD and CSTOPB have to go, which leaves CS7 | PARENB. The row of zeros names
    // nothing and must keep all of it.
    found.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD;
    const tcflag_t frame_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    struct {
        int data_bits;
        char parity;
        int stop_bits;
        tcflag_t expected;
    } cases[] = {
        {0, 0, 0, CS7 | PARENB | PARODD | CSTOPB},
        {8, 'N', 1, CS8},
        {7, 'E', 1, CS7 | PARENB},
        {5, 'O', 2, CS5 | PARENB | PARODD | CSTOPB},
        {6, 'M', 1, CS6 | PARENB | PARODD | CMSPAR},
        {8, 'S', 2, CS8 | PARENB | CMSPAR | CSTOPB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.data_bits << c.parity << c.stop_bits);
        port_entry e;
        e.data_bits = c.data_bits;
        e.parity = c.parity;
        e.stop_bits = c.stop_bits;
        struct termios t = tty_settings(found, e);
        EXPECT_EQ(t.c_cflag & frame_bits, c.expected);
        EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t(CRTSCTS));
        // CREAD was there already, but CLOCAL was not: tty_settings has to add it, so that modem
        // lines do not gate the port.
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    }
}

TEST_F(pty, opened_raw_and_nonblocking_with_speed_and_hardware_flow_left_as_found)
{
    // Line editing, echo, CR mapping and software flow are switched on first, so the checks after
    // the open cannot pass on bits that were off anyway.
    struct termios before = settings();
    cfsetispeed(&before, B2400);
    cfsetospeed(&before, B2400);
    before.c_iflag |= ICRNL | IXON | IXOFF | IXANY;
    before.c_cflag |= CRTSCTS;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST | ONLCR;
    set(before);

    std::string error;
    ASSERT_TRUE(tty_open(port, entry(slave_path), error)) << error;
    struct termios t = settings();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    // With VMIN 1 an empty non-blocking read fails with EAGAIN. With VMIN and VTIME both 0 it
    // could return 0, which looks the same as a hangup.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B2400));
    // An entry without flow control keeps the hardware flow it finds, but
    // not software flow: XON and XOFF are data.
    EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t(CRTSCTS));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    // These two flags are read from port.fd itself: O_NONBLOCK belongs to one open of the device
    // and FD_CLOEXEC to one descriptor, so `keep` would not show them.
    EXPECT_NE(fcntl(port.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(port.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(port.pauses_sender) << "a pseudo-terminal's far end waits while it is not read";
}

TEST_F(pty, speed_stop_bits_and_flow_from_the_entry_applied)
{
    struct termios before = settings();
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_iflag |= IXON | IXOFF;
    set(before);

    port_entry e = entry(slave_path);
    e.speed = 115200;
    e.data_bits = 8;
    e.parity = 'N';
    e.stop_bits = 2;
    e.flow = flow_control::rtscts;
    std::string error;
    ASSERT_TRUE(tty_open(port, e, error)) << error;
    struct termios t = settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B115200));
    EXPECT_EQ(cfgetispeed(&t), speed_t(B115200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), tcflag_t(CSTOPB | CRTSCTS));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);

    e.flow = flow_control::xonxoff;
    e.stop_bits = 1;
    // The same port is opened again with no tty_close between. The second entry must replace what
    // the first one set: one stop bit, and CRTSCTS off in favour of IXON and IXOFF.
    ASSERT_TRUE(tty_open(port, e, error)) << error;
    t = settings();
    EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
}

// The pseudo-terminal as the kernel makes it, IXON on: an entry that names
// no flow control still carries XON and XOFF as data.
TEST_F(pty, all_byte_values_pass_both_ways_unchanged)
{
    port_entry e = entry(slave_path);
    std::string error;
    ASSERT_TRUE(tty_open(port, e, error)) << error;

    std::vector<unsigned char> bytes = all_bytes();
    // Input processing would show here: IXON swallows 0x11 and 0x13, ISIG acts on 0x03, and ICRNL
    // turns 0x0D into 0x0A.
    ASSERT_TRUE(write_all(master, bytes));
    EXPECT_EQ(read_bytes(port.fd, bytes.size()), bytes);

    // With OPOST and ONLCR left on, 0x0A would leave as 0x0D 0x0A. With echo left on, the bytes of
    // the first direction would be waiting at `master` ahead of these.
    ASSERT_TRUE(write_all(port.fd, bytes));
    EXPECT_EQ(read_bytes(master, bytes.size()), bytes);
}

TEST_F(pty, close_restores_the_settings_found_at_open)
{
    struct termios before = settings();
    cfsetispeed(&before, B1200);
    cfsetospeed(&before, B1200);
    before.c_iflag = ICRNL | IXON | IXANY | IMAXBEL;
    before.c_oflag = OPOST | ONLCR;
    before.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    // Neither value is what tty_open sets (1 and 0), so a restore that forgot c_cc would be
    // noticed.
    before.c_cc[VMIN] = 4;
    before.c_cc[VTIME] = 7;
    set(before);
    // The kernel may adjust what it is given, as with CS8 on a pseudo-terminal, so the comparison
    // uses the settings it really holds.
    before = settings();

    port_entry e = entry(slave_path);
    e.speed = 57600;
    e.stop_bits = 2;
    e.flow = flow_control::rtscts;
    std::string error;
    ASSERT_TRUE(tty_open(port, e, error)) << error;
    tty_close(port);
    EXPECT_EQ(port.fd, -1);

    struct termios after = settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(pty, cts_reads_high_where_there_are_no_modem_lines)
{
    std::string error;
    ASSERT_TRUE(tty_open(port, entry(slave_path), error)) << error;
    EXPECT_EQ(tty_cts(port), 1);
}

TEST_F(pty, refused_entries_leave_nothing_open)
{
    struct {
        port_entry e;
        const char* error;
    } cases[] = {
        {entry("/dev/null"), "not a tty"},
        {entry("/nonexistent/ttyUSB0"), "No such file or directory"},
        {entry(slave_path), "unknown setting \"foo\""},
        {entry(""), "not a tty port"},
    };
    // entry() fills in only the device, so these two rows are completed by index and must keep
    // their places. Row 2 names a good device and is refused for its error text alone.
    cases[2].e.error = "unknown setting \"foo\"";
    cases[3].e.kind = port_kind::loop;

    struct termios before = settings();
    for (auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::string error;
        EXPECT_FALSE(tty_open(port, c.e, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(port.fd, -1);
    }
    // Row 2 names the real slave, so a refusal that came too late would show here as ICANON and
    // ECHO cleared.
    struct termios after = settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

}  // namespace

namespace {

// Rates outside the standard list, as the kernel reports them back
// (TCGETS2) on the device itself; the found speed comes back at the close.
TEST_F(pty, any_speed_is_set_and_read_back_from_the_device)
{
    long found = kernel_rate(keep);
    ASSERT_GT(found, 0);
    // Neither rate has a B constant, so cfsetospeed could not express them.
    for (long rate : {74880L, 250000L}) {
        SCOPED_TRACE(rate);
        port_entry e = entry(slave_path);
        e.speed = rate;
        std::string error;
        ASSERT_TRUE(tty_open(port, e, error)) << error;
        EXPECT_EQ(kernel_rate(keep), rate);
        EXPECT_EQ(tty_settings_text(settings(), kernel_rate(keep)),
                  std::to_string(rate) + " 8N1 none");

        // The change names a speed and nothing else; an empty return means success, and `text`
        // receives the settings now in force.
        port_entry change;
        change.speed = 12345;
        std::string text;
        EXPECT_EQ(tty_reconfigure(port, change, text), "");
        EXPECT_EQ(kernel_rate(keep), 12345);
        EXPECT_EQ(text, "12345 8N1 none");
        change.speed = 115200;
        EXPECT_EQ(tty_reconfigure(port, change, text), "");
        EXPECT_EQ(text, "115200 8N1 none");

        tty_close(port);
        // The close brings back the rate found at the open, not the last one set, so the second
        // round starts from `found` again.
        EXPECT_EQ(kernel_rate(keep), found);
    }
}

// A change of speed alone keeps the flow control the port has: the
// entry's xonxoff stays on after `comdrv set 9600`.
TEST_F(pty, a_new_speed_keeps_the_flow_control_in_force)
{
    port_entry e = entry(slave_path);
    e.flow = flow_control::xonxoff;
    std::string error;
    ASSERT_TRUE(tty_open(port, e, error)) << error;
    port_entry change;
    change.speed = 9600;
    std::string text;
    EXPECT_EQ(tty_reconfigure(port, change, text), "");
    EXPECT_EQ(text, "9600 8N1 xonxoff");
    // Asks the device as well, since the text alone would not prove that IXON is on.
    EXPECT_NE(settings().c_iflag & IXON, 0u);
    // Naming `none` outright turns the flow control off, unlike a change that leaves the flow
    // unset.
    change.flow = flow_control::none;
    EXPECT_EQ(tty_reconfigure(port, change, text), "");
    EXPECT_EQ(text, "9600 8N1 none");
    tty_close(port);
}

}  // namespace
