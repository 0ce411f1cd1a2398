// Faults a user of a serial terminal meets, each shown to be a non-event:
// bytes arriving while the program is busy, a device that goes away and
// comes back, a line that stops taking data, and the session ended by a
// signal or a crash. The program runs on the harness's console; where the
// test must own the serial line (take it away, or stop reading it), the
// line is a pseudo-terminal of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <thread>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::cpu_ticks;
using e2e::end_session;
using e2e::file_bytes;
using e2e::press_until;
using e2e::run;
using e2e::start_session;

namespace {

using tty_texts::capture_prompt;
using tty_texts::dos_execute;
using tty_texts::dos_prompt;
using tty_texts::dos_return;
using tty_texts::guidance;
using tty_texts::upload_prompt;

// The driver's own lines, as they reach a console (each LF as CR LF).
const std::string port_lost = "\r\ncomdrv: port 0 lost (hung up); waiting for it to come back\r\n";
const std::string port_back = "\r\ncomdrv: port 0 is back\r\n";
const std::string no_data =
    "\r\ncomdrv: port 0 does not accept data; what is typed or sent is dropped\r\n";

using clock_type = std::chrono::steady_clock;

int ms_since(clock_type::time_point t)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count());
}

// A serial device of the test's own. Unlike the harness's line, nothing
// but the program holds its slave open, so closing the master really takes
// the device away; and the line is read only when the test reads it.
struct host_pty {
    int master = -1;
    std::string slave;

    host_pty() { open(); }
    ~host_pty() { close(); }
    host_pty(const host_pty&) = delete;
    host_pty& operator=(const host_pty&) = delete;

    bool open()
    {
        close();
        return e2e::open_device_pty(master, slave, true);
    }

    void close()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }

    // What the program sent, read until `needle` has arrived or the time
    // is up; the console is kept read meanwhile.
    bool read_until(run& r, std::string& got, std::string_view needle, int timeout_ms)
    {
        auto start = clock_type::now();
        for (;;) {
            char buf[4096];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            if (got.find(needle) != std::string::npos)
                return true;
            if (ms_since(start) >= timeout_ms)
                return false;
            pollfd p{master, POLLIN, 0};
            poll(&p, 1, 10);
            r.read_some();
        }
    }

    // What the line holds right now, read to its end.
    std::string read_now()
    {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }

    // Types the sentinel: once its echo is on the screen and it has
    // reached this line, everything typed before it has been sent, and
    // `got` holds what came before it.
    bool settle_typed(run& r, std::string& got)
    {
        if (!r.settle_echo() || !read_until(r, got, std::string(1, e2e::sentinel), 3000))
            return false;
        got.erase(got.find(e2e::sentinel), 1);
        return true;
    }

    bool send(std::string_view bytes)
    {
        auto start = clock_type::now();
        while (!bytes.empty() && ms_since(start) < 3000) {
            ssize_t n = write(master, bytes.data(), bytes.size());
            if (n > 0)
                bytes.remove_prefix(static_cast<size_t>(n));
            pollfd p{master, POLLOUT, 0};
            if (!bytes.empty())
                poll(&p, 1, 10);
        }
        return bytes.empty();
    }
};

// A name in `dir` that always points at the current device: re-pointing
// it is a device node that disappears and reappears.
bool point(const std::string& link, const std::string& target)
{
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

size_t count(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// How the program ended, looked at without reaping it (run::wait_exit
// still does that): an exit with a status and a death by a signal are
// told apart, which 128+signal alone cannot do.
struct ending {
    bool ended = false;
    bool killed = false;  // by a signal, rather than exit()
    int value = -1;       // exit status, or the signal
};

ending wait_ending(run& r, int timeout_ms = e2e::default_timeout_ms)
{
    auto start = clock_type::now();
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(r.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == r.pid()) {
            return {true, info.si_code != CLD_EXITED, info.si_status};
        }
        if (ms_since(start) >= timeout_ms)
            return {};
        r.read_some(10);
    }
}

std::string termios_change(const termios& before, const termios& after)
{
    return "before " + e2e::show_termios(before) + "\nafter  " + e2e::show_termios(after);
}

}  // namespace

// ---- nothing lost while the loop is not polling ----

namespace {

std::string random_printable(size_t size)
{
    std::string data(size, ' ');
    std::mt19937 random(20240611);
    std::uniform_int_distribution<int> printable(0x20, 0x7e);  // no CR, no DEL: shown as sent
    for (char& c : data)
        c = static_cast<char>(printable(random));
    return data;
}

// Starts a 3-second shell command, which keeps the loop away from the port;
// the screen is marked where the command line was typed.
::testing::AssertionResult start_shell_command(run& r)
{
    ::testing::AssertionResult prompted = press_until(r, e2e::key_f5, dos_prompt);
    if (!prompted)
        return prompted;
    r.mark();
    if (!r.type("sleep 3\r") || !r.wait_screen(dos_execute))
        return ::testing::AssertionFailure() << "the shell command did not start" << r.dump();
    return ::testing::AssertionSuccess();
}

// The host writes `rest` as fast as the line takes it, until all of it is
// written or `until_ms` have passed since `since`.
::testing::AssertionResult host_write(run& r, host_pty& line, std::string_view& rest,
                                      clock_type::time_point since, int until_ms)
{
    while (!rest.empty() && ms_since(since) < until_ms) {
        ssize_t n = write(line.master, rest.data(), std::min<size_t>(rest.size(), 65536));
        if (n > 0) {
            rest.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return ::testing::AssertionFailure() << "write: " << std::strerror(errno);
        pollfd p{line.master, POLLOUT, 0};
        poll(&p, 1, 20);
        r.read_some();
    }
    return ::testing::AssertionSuccess();
}

// The host sends the sentinel after all it has sent; once it shows on the
// screen, everything before it has been shown.
::testing::AssertionResult host_settled(run& r, host_pty& line, int timeout_ms)
{
    auto send = [&](std::string_view bytes) {
        return host_write(r, line, bytes, clock_type::now(), timeout_ms) && bytes.empty();
    };
    if (r.settle_received_from(send, timeout_ms))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the sentinel did not come through" << r.dump();
}

// Sends `data` down the line during a shell command and waits until the
// command is over and all of it is on the screen. The host writes only as
// fast as the line takes it, so all of it has been offered before the
// command ends.
::testing::AssertionResult send_during_shell_command(run& r, host_pty& line,
                                                     const std::string& data)
{
    ::testing::AssertionResult started = start_shell_command(r);
    if (!started)
        return started;
    std::string_view rest = data;
    auto start = clock_type::now();
    ::testing::AssertionResult written = host_write(r, line, rest, start, 10000);
    if (!written)
        return written;
    if (!rest.empty())
        return ::testing::AssertionFailure()
               << rest.size() << " bytes could not be sent" << r.dump();
    r.read_some();
    if (r.new_screen().find(dos_return) != std::string::npos)
        return ::testing::AssertionFailure()
               << "the shell command ended before the host had sent everything" << r.dump();

    if (!r.wait_screen(dos_return, 10000))
        return ::testing::AssertionFailure() << "the shell command did not end" << r.dump();
    return host_settled(r, line, 30000);
}

}  // namespace

// 512 KiB arrive while the loop is away, far more than the kernel holds for
// a terminal: the driver keeps it all, and afterwards every byte appears,
// in order, and nothing is reported lost.
TEST(faults, bytes_arriving_during_a_shell_command_are_all_shown_after_it)
{
    std::string data = random_printable(512 * 1024);
    host_pty line;
    ASSERT_FALSE(line.slave.empty());
    run r;
    ASSERT_TRUE(start_session(r, line.slave));
    ASSERT_TRUE(send_during_shell_command(r, line, data));
    EXPECT_BYTES(r.new_screen(), "sleep 3\n" + dos_execute + dos_return + data);

    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// More than the driver holds, from a host on a pseudo-terminal: its writes
// wait once the 1 MiB buffer is full instead of anything being dropped, and
// when the session reads the line again every byte arrives, in order.
TEST(faults, pseudo_terminal_host_is_held_back_past_a_full_buffer)
{
    std::string data = random_printable(1536 * 1024);
    host_pty line;
    run r;
    ASSERT_TRUE(start_session(r, line.slave));
    ASSERT_TRUE(start_shell_command(r));

    // While the shell command runs, write as much as the line takes.
    std::string_view rest = data;
    auto started = clock_type::now();
    ASSERT_TRUE(host_write(r, line, rest, started, 2000));
    size_t taken_while_busy = data.size() - rest.size();
    EXPECT_GE(taken_while_busy, 1u << 20) << "the driver held less than 1 MiB";
    EXPECT_FALSE(rest.empty()) << "the host was never held back";
    ASSERT_EQ(r.new_screen().find(dos_return), std::string::npos)
        << "the shell command ended too soon" << r.dump();

    ASSERT_TRUE(r.wait_screen(dos_return, 10000)) << r.dump();
    ASSERT_TRUE(host_write(r, line, rest, started, 30000));
    ASSERT_TRUE(rest.empty()) << rest.size() << " bytes could not be sent";
    ASSERT_TRUE(host_settled(r, line, 30000));
    EXPECT_BYTES(r.new_screen(), "sleep 3\n" + dos_execute + dos_return + data);

    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// ---- the device goes away and comes back ----

// The device behind the port's name is taken away (its pseudo-terminal
// closed and the name removed) and later a new one appears under the same
// name. Meanwhile the session goes on with the keyboard live, costs no
// CPU, and afterwards the new device carries traffic both ways.
TEST(faults, port_that_goes_away_is_reopened_when_it_comes_back)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB0");
    host_pty device;
    ASSERT_TRUE(point(link, device.slave));
    run r;
    ASSERT_TRUE(start_session(r, link));

    // Alive before: both ways.
    ASSERT_TRUE(device.send("before\r"));
    ASSERT_TRUE(r.wait_screen("before\r\n")) << r.dump();
    std::string sent;
    ASSERT_TRUE(press_until(r, "a", "a"));
    ASSERT_TRUE(device.read_until(r, sent, "a", 3000)) << e2e::visible(sent);

    // Unplugged. A typed key would now bring the line about dropped keys,
    // so the sentinel is the Home key.
    r.mark();
    ASSERT_EQ(unlink(link.c_str()), 0);
    device.close();
    ASSERT_TRUE(r.wait_screen(port_lost)) << r.dump();

    // The keyboard is live: Home, a shell command, and typed keys that
    // cannot go anywhere are dropped with one line saying so.
    ASSERT_TRUE(r.type(e2e::key_home));
    ASSERT_TRUE(r.wait_screen(port_lost + guidance)) << r.dump();
    EXPECT_BYTES(r.new_screen(), port_lost + guidance);
    ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
    ASSERT_TRUE(press_until(r, "echo still here\r", dos_return));
    EXPECT_BYTES(r.new_screen(), "echo still here\n" + dos_execute + "still here\r\n" + dos_return);
    // Neither key is echoed: they go nowhere.
    ASSERT_TRUE(press_until(r, "q", no_data));
    EXPECT_BYTES(r.new_screen(), no_data);
    ASSERT_TRUE(r.type("w"));
    ASSERT_TRUE(press_until(r, e2e::key_home, guidance));
    EXPECT_BYTES(r.new_screen(), guidance);

    // Gone, the program waits for the device without spinning (ticks of
    // 10 ms; a loop polling all the time would use about 150).
    r.mark();
    long ticks_before = cpu_ticks(r.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long ticks_gone = cpu_ticks(r.pid()) - ticks_before;
    EXPECT_LE(ticks_gone, 10) << "CPU ticks used in 1.5 s while the port was gone";
    ASSERT_TRUE(press_until(r, e2e::key_home, guidance));
    EXPECT_BYTES(r.new_screen(), guidance);

    // Plugged in again: a new device under the same name. What the host
    // sends then is the sentinel for the line saying so.
    ASSERT_TRUE(device.open());
    r.mark();
    ASSERT_TRUE(point(link, device.slave));
    EXPECT_TRUE(r.wait_screen(port_back, 1500)) << "not back within 1.5 s" << r.dump();
    ASSERT_TRUE(device.send("after\r"));
    ASSERT_TRUE(r.wait_screen("after\r\n")) << r.dump();
    EXPECT_BYTES(r.new_screen(), port_back + "after\r\n");

    ASSERT_TRUE(press_until(r, "k", "k"));
    std::string after;
    EXPECT_TRUE(device.settle_typed(r, after)) << e2e::visible(after) << r.dump();
    EXPECT_BYTES(after, "k");  // the keys typed while it was gone are not sent late
    EXPECT_BYTES(r.new_screen(), "k");

    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// The pseudo-terminal numbered `wanted`, once it is free again; false
// when another program got it first.
bool pty_numbered(const std::string& wanted, host_pty& got)
{
    got.close();
    if (!e2e::open_numbered_pty(wanted, got.master))
        return false;
    got.slave = wanted;
    return true;
}

// A pseudo-terminal is a new device each time one is opened, and its
// number goes to the next program that asks: after the port's hung up,
// that program is not the port come back, whether the entry names the
// number directly (then the loss says it never comes back) or by a
// symlink still pointing at it. Nothing of that program's is shown and
// nothing typed is sent to it. A symlink made anew is followed.
TEST(faults, pseudo_terminal_number_given_to_another_program_is_not_the_port_coming_back)
{
    const std::string never_back = "\r\ncomdrv: port 0 lost (hung up); a pseudo-terminal does not "
                                   "come back (to follow a new one, name the port by a symlink "
                                   "to it)\r\n";
    struct {
        const char* what;
        bool by_link;
        std::string lost;
    } cases[] = {
        {"named directly", false, never_back},
        {"by a symlink left in place", true, port_lost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Tests running beside this one open pseudo-terminals too, and may
        // be given the number first: then the case starts again.
        for (int attempt = 1;; ++attempt) {
            scratch_dir dir;
            std::string link = dir.at("ttyV0");
            host_pty device;
            std::string number = device.slave;
            if (c.by_link) {
                ASSERT_TRUE(point(link, number));
            }
            run r;
            ASSERT_TRUE(start_session(r, c.by_link ? link : number));
            ASSERT_TRUE(device.send("before\r"));
            ASSERT_TRUE(r.wait_screen("before\r\n")) << r.dump();

            r.mark();
            device.close();
            ASSERT_TRUE(r.wait_screen(c.lost)) << r.dump();
            host_pty other;
            if (!pty_numbered(number, other)) {
                ASSERT_LT(attempt, 20)
                    << "another program was given " << number << " first, each time";
                ASSERT_TRUE(r.type(e2e::key_f10));
                EXPECT_EQ(r.wait_exit(), 0) << r.dump();
                continue;
            }
            ASSERT_TRUE(other.send("not the port\r"));
            // Several of the driver's looks for the port (every 250 ms).
            e2e::poll_pause_ms(1000);
            ASSERT_TRUE(r.type("q"));
            ASSERT_TRUE(r.wait_screen(no_data)) << r.dump();
            EXPECT_BYTES(r.new_screen(), c.lost + no_data);
            EXPECT_BYTES(other.read_now(), "");

            if (c.by_link) {
                // The symlink made anew, at another pseudo-terminal.
                ASSERT_TRUE(device.open());
                r.mark();
                ASSERT_TRUE(point(link, device.slave));
                ASSERT_TRUE(r.wait_screen(port_back, 3000)) << r.dump();
                ASSERT_TRUE(device.send("after\r"));
                ASSERT_TRUE(r.wait_screen("after\r\n")) << r.dump();
                EXPECT_BYTES(r.new_screen(), port_back + "after\r\n");
                ASSERT_TRUE(press_until(r, "k", "k"));
                std::string after;
                EXPECT_TRUE(device.settle_typed(r, after)) << e2e::visible(after) << r.dump();
                EXPECT_BYTES(after, "k");
            }
            EXPECT_BYTES(other.read_now(), "");
            ASSERT_TRUE(r.type(e2e::key_f10));
            EXPECT_EQ(r.wait_exit(), 0) << r.dump();
            break;
        }
    }
}

// F10 while the port is gone ends the session as usual.
TEST(faults, f10_ends_the_session_while_the_port_is_gone)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB2");
    host_pty device;
    ASSERT_TRUE(point(link, device.slave));
    run r;
    termios console_before = r.console_termios();
    ASSERT_TRUE(start_session(r, link));
    ASSERT_EQ(unlink(link.c_str()), 0);
    device.close();
    ASSERT_TRUE(r.wait_screen(port_lost)) << r.dump();
    ASSERT_TRUE(press_until(r, e2e::key_f10, ""));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    termios console_after = r.console_termios();
    EXPECT_TRUE(e2e::same_termios(console_before, console_after))
        << termios_change(console_before, console_after);
}

// ---- the transmit wait is bounded ----

// The host stops reading in the middle of an upload, so the line fills and
// takes nothing more. After the bound one line says so, once, and the
// upload ends; typed keys are echoed and dropped at once, not after a wait
// each; F10 ends the session. Once the host reads again, the line takes
// keys again, and what reached it was the file's beginning, in order.
TEST(faults, stalled_line_stops_the_upload_and_leaves_the_keyboard_live)
{
    scratch_dir dir;
    auto [text, sent] = e2e::numbered_lines(4u << 20);
    std::string name = dir.write("long.txt", text);

    for (bool host_reads_again : {false, true}) {
        SCOPED_TRACE(host_reads_again ? "the host reads again" : "the line stays stalled");
        host_pty line;
        run r;
        ASSERT_TRUE(start_session(r, line.slave));
        ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        EXPECT_TRUE(r.wait_screen(no_data, 15000)) << r.dump();
        // Echoed and dropped, and not said again.
        ASSERT_TRUE(r.settle_echo()) << r.dump();
        std::string screen = r.new_screen();
        size_t at = screen.find(no_data);
        ASSERT_NE(at, std::string::npos) << r.dump();
        EXPECT_EQ(count(screen, no_data), 1u) << r.dump();
        EXPECT_BYTES(screen.substr(at + no_data.size()), "");  // the upload ended there
        EXPECT_LT(at, text.size() / 4) << "most of the file was echoed";

        // Each key would take the whole bound if it were waited for.
        r.mark();
        ASSERT_TRUE(r.type("xyz"));
        EXPECT_TRUE(r.wait_screen("xyz", 2500)) << r.dump();
        ASSERT_TRUE(r.settle_echo()) << r.dump();
        EXPECT_BYTES(r.new_screen(), "xyz");

        if (host_reads_again) {
            // Emptied once, the line has room for all the driver still
            // holds (less than its 4 KiB transmit block) and for a key:
            // the z typed then is the sentinel, sent after the rest.
            std::string got = line.read_now();
            ASSERT_TRUE(press_until(r, "z", "z"));
            ASSERT_TRUE(line.read_until(r, got, "z", 3000)) << e2e::visible(got);
            size_t z = got.find('z');
            std::string more = got.substr(z);
            got.resize(z);
            ASSERT_FALSE(got.empty());
            EXPECT_BYTES(got, sent.substr(0, got.size()));
            EXPECT_BYTES(more, "z");
        }

        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    }
}

// ---- the session frame survives signals and crashes ----

namespace {

// Where the session is when an ending signal comes.
enum class busy { idle, prompt, shell_command, stubborn_shell_command, stalled_upload };

// The pid a shell command wrote to `path`, once it has; -1 if never.
pid_t command_pid(run& r, const std::string& path)
{
    auto start = clock_type::now();
    while (ms_since(start) < e2e::default_timeout_ms) {
        std::ifstream f(path);
        pid_t pid = -1;
        if (f >> pid && pid > 0)
            return pid;
        r.read_some(10);
    }
    return -1;
}

bool process_gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Ending signals end the session as F10 does, whatever it is doing, a
// capture open: every byte the loop had taken is in the file, both
// terminals are as they were, and the status is the conventional
// 128+signal, from an orderly exit. During a shell command the session
// ends at once and the command with it: it gets the signal too, and is
// killed when it ignores that (after a bound of 3 seconds).
TEST(faults, ending_signal_ends_the_session_in_every_state)
{
    struct {
        const char* what;
        busy state;
        int sig;
    } cases[] = {
        {"SIGTERM, idle", busy::idle, SIGTERM},
        {"SIGHUP, idle", busy::idle, SIGHUP},
        {"SIGQUIT, idle", busy::idle, SIGQUIT},
        {"SIGTERM at a prompt", busy::prompt, SIGTERM},
        {"SIGTERM during a shell command", busy::shell_command, SIGTERM},
        {"SIGHUP during a shell command", busy::shell_command, SIGHUP},
        {"SIGQUIT during a shell command", busy::shell_command, SIGQUIT},
        {"SIGTERM, shell command that ignores it", busy::stubborn_shell_command, SIGTERM},
        {"SIGQUIT during an upload from a quiet FIFO", busy::stalled_upload, SIGQUIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::string capture = dir.at("session.log");
        std::string pid_file = dir.at("command.pid");
        run r;
        termios console_before = r.console_termios();
        termios serial_before = r.serial_termios();
        ASSERT_TRUE(start_session(r, r.serial_path()));
        termios during = r.console_termios();
        ASSERT_FALSE(e2e::same_termios(console_before, during)) << "the console was not made raw";

        ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
        ASSERT_TRUE(press_until(r, capture + "\r", capture + "\n"));
        ASSERT_TRUE(r.host_send("login: \x7fok\r\n"));
        ASSERT_TRUE(r.wait_screen("ok\r\n\n")) << r.dump();
        ASSERT_TRUE(press_until(r, "guest\r", "guest\r\n"));
        ASSERT_TRUE(r.wait_line("guest\r")) << r.dump();

        pid_t command = -1;
        int fifo = -1;
        switch (c.state) {
        case busy::idle: break;
        case busy::prompt:
            ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
            ASSERT_TRUE(press_until(r, "half a li", "half a li"));
            break;
        case busy::shell_command:
        case busy::stubborn_shell_command: {
            std::string ignore =
                c.state == busy::stubborn_shell_command ? "trap '' HUP TERM QUIT; " : "";
            ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
            ASSERT_TRUE(r.type(ignore + "echo $$ > " + pid_file + "; exec sleep 60\r"));
            command = command_pid(r, pid_file);
            ASSERT_GT(command, 0) << r.dump();
            break;
        }
        case busy::stalled_upload: {
            std::string name = dir.at("fifo");
            ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
            fifo = open(name.c_str(),
                        O_RDWR | O_NONBLOCK | O_CLOEXEC);  // a writer that writes nothing
            ASSERT_GE(fifo, 0);
            ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
            ASSERT_TRUE(press_until(r, name + "\r", name + "\n"));
            break;
        }
        }

        ASSERT_EQ(kill(r.pid(), c.sig), 0);
        int bound = c.state == busy::stubborn_shell_command ? 3000 + e2e::default_timeout_ms
                                                            : e2e::default_timeout_ms;
        ending e = wait_ending(r, bound);
        ASSERT_TRUE(e.ended) << "still running" << r.dump();
        EXPECT_FALSE(e.killed) << "died by signal " << e.value;
        EXPECT_EQ(e.value, 128 + c.sig);
        EXPECT_EQ(r.wait_exit(), 128 + c.sig) << r.dump();
        if (command > 0) {
            EXPECT_TRUE(process_gone(command)) << "the shell command outlived the session";
        }
        if (fifo >= 0)
            close(fifo);

        EXPECT_BYTES(file_bytes(capture), "login: \x08ok\r\n\n"  // received
                                          "guest\r\n");          // typed
        termios console_after = r.console_termios();
        EXPECT_TRUE(e2e::same_termios(console_before, console_after))
            << termios_change(console_before, console_after);
        termios serial_after = r.serial_termios();
        EXPECT_TRUE(e2e::same_termios(serial_before, serial_after))
            << termios_change(serial_before, serial_after);
    }
}

// A crash still gives the console back before the process dies by the
// signal, so the user's shell is not left raw.
TEST(faults, crash_restores_the_console_and_dies_by_the_signal)
{
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // inherited: no core files from the crashes
    struct {
        int sig;
        const char* name;
    } cases[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGABRT, "SIGABRT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run r;
        termios console_before = r.console_termios();
        ASSERT_TRUE(start_session(r, r.serial_path()));
        ASSERT_FALSE(e2e::same_termios(console_before, r.console_termios()))
            << "the console was not made raw";

        ASSERT_EQ(kill(r.pid(), c.sig), 0);
        ending e = wait_ending(r);
        ASSERT_TRUE(e.ended) << "still running" << r.dump();
        EXPECT_TRUE(e.killed) << "exited with status " << e.value;
        EXPECT_EQ(e.value, c.sig);
        r.wait_exit();

        termios console_after = r.console_termios();
        EXPECT_TRUE(e2e::same_termios(console_before, console_after))
            << termios_change(console_before, console_after);
    }
}
