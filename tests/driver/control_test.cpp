// Line control requests on a tty port, which a pseudo-terminal cannot show
// (it has no BREAK and no modem lines): the driver over the fake line,
// asked through its control socket the way the comdrv tool asks, while the
// test's own waits run the driver. The calls must reach the port kind in
// order and with the right arguments, a setting must outlive a reopen,
// and another user must be turned away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comdrv/control/control.h"
#include "comdrv/driver.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/port_access.h"
#include "driver/fake_line_port.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"
#include "os/event_wait.h"

namespace {

constexpr int wait_ms = 5000;

// The session: port 0 on the fake line, its control socket in a lock
// directory of the test's own.
class control : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        scratch.emplace();
        lock_dir = scratch->path;
        setenv("SOLKAV_LOCK_DIR", lock_dir.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        setenv("COMDRV", "/dev/ttyS9", 1);
        comdrv_use_kind(port_kind::tty, &fake_line_ops);
        // As the serial service has it: the port in use gets the socket.
        comdrv_on_port_in_use(
            [](uint16_t port, const port_entry& entry) { control_listen(port, entry); });
        ASSERT_EQ(comdrv_present(0), 1);
        comdrv_data_ready(0);  // the session's port from now on
        ASSERT_NE(control_socket_path(), "");
    }
    // The port stays open for the other tests of the program (closed at
    // its exit); the socket goes with the directory.
    static void TearDownTestSuite() { scratch.reset(); }
    void SetUp() override { fake_line_calls.clear(); }

    static std::optional<scratch_dir> scratch;
    static std::string lock_dir;
};
std::optional<scratch_dir> control::scratch;
std::string control::lock_dir;

int connect_to(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends `bytes` and reads the answer to its end, the driver running in
// the waits meanwhile: "status text".
std::string ask_raw(const std::string& bytes)
{
    int fd = connect_to(control_socket_path());
    if (fd < 0)
        return "(no connection)";
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply;
    long long deadline = now_ms() + wait_ms;
    while (now_ms() < deadline) {
        if (!(event_wait(ev_fd, fd, static_cast<int>(deadline - now_ms())) & ev_fd))
            continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

std::string ask(const std::string& request)
{
    return ask_raw(request + "\n");
}

TEST_F(control, break_is_on_then_off_after_its_length)
{
    long long start = now_ms();
    EXPECT_EQ(ask("break 100"), "0comdrv: port 0: BREAK of 100 ms sent\n");
    EXPECT_GE(now_ms() - start, 100);
    std::vector<std::string> expected = {"break on", "break off"};
    EXPECT_EQ(fake_line_calls, expected);
}

TEST_F(control, modem_lines_are_read_and_driven)
{
    fake_line_modem = TIOCM_CTS | TIOCM_CD | TIOCM_DTR;
    EXPECT_EQ(ask("lines"),
              "0comdrv: port 0: in: CTS on, DSR off, DCD on, RI off; out: DTR on, RTS off\n");
    EXPECT_EQ(ask("dtr off"), "0comdrv: port 0: DTR off\n");
    EXPECT_EQ(ask("rts on"), "0comdrv: port 0: RTS on\n");
    std::vector<std::string> expected = {"DTR off", "RTS on"};
    EXPECT_EQ(fake_line_calls, expected);
}

TEST_F(control, settings_reach_the_port_and_outlive_a_reopen)
{
    EXPECT_EQ(ask("set 19200,7E1,rtscts,ldelay=5"),
              "0comdrv: port 0: 19200 7E1 rtscts\ncomdrv: port 0: cdelay=0 ldelay=5\n");
    std::vector<std::string> expected = {"configure 19200 7E1 rtscts"};
    EXPECT_EQ(fake_line_calls, expected);
    // Pauses alone are the driver's: the port is not configured.
    fake_line_calls.clear();
    EXPECT_EQ(ask("set ldelay=0"), "0comdrv: port 0: cdelay=0 ldelay=0\n");
    EXPECT_EQ(fake_line_calls, std::vector<std::string>{});

    // The line hangs up and is looked for again: it opens with the entry
    // as set, not as COMDRV had it.
    fake_line_hang_up();
    ASSERT_EQ(write(fake_line_input, "x", 1), 1);
    long long deadline = now_ms() + wait_ms;
    while (fake_line_entry.speed != 19200 && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    EXPECT_EQ(fake_line_entry.speed, 19200);
    EXPECT_EQ(fake_line_entry.data_bits, 7);
    EXPECT_EQ(fake_line_entry.parity, 'E');
    EXPECT_EQ(fake_line_entry.flow, flow_control::rtscts);
    // What the driver has to say about it ("is back") is taken here.
    testing::internal::CaptureStdout();
    comdrv_data_ready(0);
    testing::internal::GetCapturedStdout();
}

// What the far end speaks and its modem lines: the answer names them, the
// modem lines reach the port, and both stay for the port's reopen.
TEST_F(control, far_end_settings_and_modem_lines_outlive_a_reopen)
{
    EXPECT_EQ(ask("set lf=crlf,charset=cp437,dtr=off"),
              "0comdrv: port 0: - - - dtr=off\ncomdrv: port 0: lf=crlf enter=cr charset=cp437\n"
              "comdrv: port 0: dtr=off\n");
    std::vector<std::string> expected = {"configure - - - dtr=off"};
    EXPECT_EQ(fake_line_calls, expected);
    EXPECT_EQ(comdrv_terminal(0) & (term_lf_crlf | term_charset), term_lf_crlf | term_charset);
    EXPECT_STREQ(comdrv_charset(0), "cp437");

    fake_line_hang_up();
    ASSERT_EQ(write(fake_line_input, "x", 1), 1);
    long long deadline = now_ms() + wait_ms;
    while (fake_line_entry.dtr != line_level::off && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    EXPECT_EQ(fake_line_entry.dtr, line_level::off);
    EXPECT_EQ(fake_line_entry.charset, "cp437");
    testing::internal::CaptureStdout();
    comdrv_data_ready(0);
    testing::internal::GetCapturedStdout();
}

// A client that connects and says nothing is let go after a while; the
// waits meanwhile sleep until then.
TEST_F(control, a_silent_client_is_let_go_without_the_waits_spinning)
{
    int fd = connect_to(control_socket_path());
    ASSERT_GE(fd, 0);
    timespec cpu_before{}, cpu_after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    long long deadline = now_ms() + wait_ms;
    bool closed = false;
    while (!closed && now_ms() < deadline) {
        if (!(event_wait(ev_fd, fd, static_cast<int>(deadline - now_ms())) & ev_fd))
            continue;
        char c;
        closed = recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    close(fd);
    EXPECT_TRUE(closed);
    double cpu_s = double(cpu_after.tv_sec - cpu_before.tv_sec) +
                   (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
    EXPECT_LT(cpu_s, 0.5) << "CPU seconds used while waiting";
}

// Wrong requests are answered with a reason and change nothing.
TEST_F(control, wrong_requests_are_refused_with_a_reason)
{
    struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"break 0\n", "2comdrv: port 0: the BREAK's length is 1 to 10000 ms\n"},
        {"break 10001\n", "2comdrv: port 0: the BREAK's length is 1 to 10000 ms\n"},
        {"set 9600,19200\n", "2comdrv: port 0: conflicting speeds 9600 and 19200\n"},
        {"set 1234567890\n", "2comdrv: port 0: unsupported speed 1234567890\n"},
        {"set charset=klingon\n",
         "2comdrv: port 0: unknown character set \"klingon\" (iconv -l lists them)\n"},
        {"set \x1b[2J\n", "2comdrv: port 0: unknown setting \"\\x1b[2J\"\n"},
        {"dtr maybe\n", "2comdrv: port 0: DTR is on or off\n"},
        {"reboot\n", "2comdrv: port 0: unknown request\n"},
        {"stats 1\n", "2comdrv: port 0: unknown request\n"},
        {"pulse cts\n", "2comdrv: port 0: a pulse is of dtr or rts\n"},
        {"pulse dtr 0\n", "2comdrv: port 0: the pulse's length is 1 to 10000 ms\n"},
        {"set rs485=rts_on_send,delay_before=5\n",
         "2comdrv: port 0: rs485's flags are one value, their commas written \\x2c: "
         "rs485=rts_on_send\\x2cdelay_before=5\n"},
        {"set rs485=fast\n",
         "2comdrv: port 0: bad setting \"rs485=fast\" (rs485, rs485=off or rs485= a list of "
         "rts_on_send, rts_after_send, delay_before=MS, delay_after=MS, rx_during_tx; MS 0 to "
         "1000)\n"},
        {"set onconnect=a\\x0ab\n",
         "2comdrv: port 0: onconnect command \"a\\x0ab\" has a control character\n"},
        {"set alert=siren\n",
         "2comdrv: port 0: bad setting \"alert=siren\" (alert=bell or alert=off)\n"},
        {"sessions\n", "2comdrv: port 0: unknown request\n"},
        {std::string(600, 'x'), "2comdrv: request too long\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ask_raw(c.request), c.reply);
    EXPECT_EQ(fake_line_calls, std::vector<std::string>{});
}

TEST_F(control, the_socket_is_private)
{
    struct stat st;
    ASSERT_EQ(lstat(control_socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string dir = control_socket_path().substr(0, control_socket_path().rfind('/'));
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dir, lock_dir + "/solkav-" + std::to_string(geteuid()));
    EXPECT_EQ(control_socket_path(), dir + "/ttyS9");
    EXPECT_STREQ(std::getenv("SOLKAV_CONTROL"), control_socket_path().c_str());
}

// A client of another user that got through the file modes (opened here
// by hand) is still refused by the session.
TEST_F(control, another_user_is_refused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::string dir = control_socket_path().substr(0, control_socket_path().rfind('/'));
    for (const std::string& d : {lock_dir, dir})
        chmod(d.c_str(), 0755);
    chmod(control_socket_path().c_str(), 0666);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        int fd = connect_to(control_socket_path());
        if (fd < 0)
            _exit(4);
        send(fd, "break 100\n", 10, MSG_NOSIGNAL);
        char buf[256];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0)
            if (write(out[1], buf, static_cast<size_t>(n)) != n)
                _exit(5);
        _exit(0);
    }
    close(out[1]);
    std::string reply;
    long long deadline = now_ms() + wait_ms;
    while (now_ms() < deadline) {
        if (!(event_wait(ev_fd, out[0], static_cast<int>(deadline - now_ms())) & ev_fd))
            continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (const std::string& d : {lock_dir, dir})
        chmod(d.c_str(), 0700);
    chmod(control_socket_path().c_str(), 0600);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(reply, "2comdrv: refused: the session belongs to another user\n");
    EXPECT_EQ(fake_line_calls, std::vector<std::string>{});
}

}  // namespace

namespace {

// The line hangs up and is opened again; what the driver says of it on
// the screen ("is back") is taken here.
void hang_up_and_return()
{
    control_target before;
    ASSERT_TRUE(comdrv_control_target(0, before));
    fake_line_hang_up();
    ASSERT_EQ(write(fake_line_input, "x", 1), 1);
    long long deadline = now_ms() + wait_ms;
    control_target now;
    while (comdrv_control_target(0, now) && now.opened == before.opened && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    ASSERT_GT(now.opened, before.opened);
    testing::internal::CaptureStdout();
    comdrv_data_ready(0);
    testing::internal::GetCapturedStdout();
}

size_t calls_of(const std::string& call)
{
    return static_cast<size_t>(std::count(fake_line_calls.begin(), fake_line_calls.end(), call));
}

}  // namespace

// The RS-485 mode is set on the open port and again at every open; a
// device that refuses it costs one line on standard error, said once
// while it refuses the same way, and the session goes on.
TEST_F(control, rs485_is_set_at_every_open_and_a_refusal_is_one_line)
{
    const std::string mode = "rs485=rts_after_send\\x2cdelay_before=5";
    EXPECT_EQ(ask("set " + mode), "0comdrv: port 0: " + mode + "\n");
    EXPECT_EQ(fake_line_calls, std::vector<std::string>{"rs485 " + mode});
    ASSERT_NO_FATAL_FAILURE(hang_up_and_return());
    EXPECT_EQ(calls_of("rs485 " + mode), 2u);

    fake_line_rs485_refusal = "the device has no RS-485 mode (Inappropriate ioctl for device)";
    EXPECT_EQ(ask("set rs485"),
              "2comdrv: port 0: rs485 not set: " + fake_line_rs485_refusal + "\n");
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(hang_up_and_return());
    ASSERT_NO_FATAL_FAILURE(hang_up_and_return());
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "comdrv: port 0: /dev/ttyS9: " + mode + " not set: " + fake_line_rs485_refusal +
                        "\n");
    fake_line_rs485_refusal.clear();

    // The session goes on: what arrives is received.
    ASSERT_EQ(write(fake_line_input, "go", 2), 2);
    long long deadline = now_ms() + wait_ms;
    while (!comdrv_data_ready(0) && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    EXPECT_EQ(comdrv_take(0), 'g');
}

// A pulse takes the line to its other level for its length and back.
TEST_F(control, a_pulse_is_the_other_level_for_its_length_then_back)
{
    fake_line_modem = TIOCM_CTS | TIOCM_DTR;  // DTR on, RTS off
    long long start = now_ms();
    EXPECT_EQ(ask("pulse dtr 60"), "0comdrv: port 0: DTR pulse of 60 ms sent (off, then on)\n");
    EXPECT_GE(now_ms() - start, 60);
    EXPECT_EQ(ask("pulse rts 1"), "0comdrv: port 0: RTS pulse of 1 ms sent (on, then off)\n");
    std::vector<std::string> expected = {"DTR off", "DTR on", "RTS on", "RTS off"};
    EXPECT_EQ(fake_line_calls, expected);
}

// A flush drops what the program has not taken, what waits to be sent
// and what the line's own queues hold, and says how much; stats count
// what crossed the line, the flush and the reconnects.
TEST_F(control, flush_drops_both_ways_and_stats_count_it_all)
{
    for (char c : std::string("abc"))
        ASSERT_EQ(comdrv_send(0, static_cast<uint8_t>(c)), 1);
    ASSERT_EQ(write(fake_line_input, "hello", 5), 5);
    long long deadline = now_ms() + wait_ms;
    while (fake_line_sent.find("abc") == std::string::npos && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    const uint8_t* bytes = nullptr;
    while (comdrv_received(0, &bytes) < 5 && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    ASSERT_EQ(comdrv_received(0, &bytes), 5u);

    std::string stats = ask("stats");
    EXPECT_EQ(stats.substr(0, stats.find("reconnects")),
              "0comdrv: port 0: received 5 bytes, sent 3 bytes\n"
              "comdrv: port 0: dropped 0 received bytes (the receive buffer was full); flushed 0 "
              "received and 0 to send\ncomdrv: port 0: ");
    EXPECT_NE(stats.find("reconnects 0; counted since 20"), std::string::npos) << stats;

    // The line takes nothing now: two bytes wait in the driver's queue,
    // four in the line's own, and two more arrive.
    fake_line_full = true;
    ASSERT_EQ(comdrv_send(0, 'x'), 1);
    ASSERT_EQ(comdrv_send(0, 'y'), 1);
    fake_line_queued_out = 4;
    ASSERT_EQ(write(fake_line_input, "!!", 2), 2);
    EXPECT_EQ(ask("flush"), "0comdrv: port 0: flushed 7 received bytes and 6 to send\n");
    fake_line_full = false;
    EXPECT_EQ(calls_of("discard"), 1u);
    EXPECT_EQ(comdrv_data_ready(0), 0);
    ASSERT_EQ(comdrv_send(0, 'z'), 1);
    deadline = now_ms() + wait_ms;
    while (fake_line_sent.find('z') == std::string::npos && now_ms() < deadline)
        event_wait(ev_port_data, -1, 50);
    EXPECT_EQ(fake_line_sent, "abcz");

    ASSERT_NO_FATAL_FAILURE(hang_up_and_return());
    stats = ask("stats");
    EXPECT_NE(stats.find(" bytes, sent 4 bytes\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("flushed 7 received and 6 to send\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("reconnects 1; counted since "), std::string::npos) << stats;
    EXPECT_NE(stats.find(", open since "), std::string::npos) << stats;
}
