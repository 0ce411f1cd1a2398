// A port whose entry waits for its device (`wait`) and names a
// pseudo-terminal, by a symlink (socat's or qemu's link) or directly. The
// kernel hands a pty's number to the next program that asks: a terminal
// window opened while the board was away may get it. That pty is another
// program's, and the session does not take it: not while it is some
// process's controlling terminal, and not while the symlink to it is still
// the one from before the wait. It says so once and goes on waiting. And
// `comdrv sessions` shows a port that is not there as such.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::press_until;
using e2e::run;

namespace {

const std::string no_data =
    "\r\ncomdrv: port 0 does not accept data; what is typed or sent is dropped\r\n";
const std::string port_there = "\r\ncomdrv: port 0 is there\r\n";

// A pseudo-terminal of the test's own (its master), standing for a board
// or for another program's terminal.
struct test_pty {
    int master = -1;
    std::string slave;
    test_pty() = default;
    test_pty(const test_pty&) = delete;
    test_pty& operator=(const test_pty&) = delete;
    ~test_pty() { close(); }
    bool open() { return e2e::open_device_pty(master, slave, true); }
    void close()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    std::string read_now() const
    {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
};

// A program with `tty` as its controlling terminal, as a shell in a
// terminal window has: a session of its own that opened it. It runs
// `sleep`; the test kills and reaps it.
struct terminal_holder {
    pid_t pid = -1;
    explicit terminal_holder(const std::string& tty)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            int fd = -1;
            if (setsid() < 0 || (fd = ::open(tty.c_str(), O_RDWR)) < 0 || dup2(fd, 0) < 0)
                _exit(127);
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(ready[1]);
        char c;
        while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
    }
    ~terminal_holder() { end(); }
    void end()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    std::string named() const { return "sleep (process " + std::to_string(pid) + ")"; }
};

bool point(const std::string& link, const std::string& target)
{
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

// A key typed while the port is awaited goes nowhere: the driver's line
// says so, and the other program's terminal got nothing.
void typed_key_reaches_nothing(run& r, const test_pty& other)
{
    ASSERT_TRUE(press_until(r, "x", no_data)) << r.dump();
    EXPECT_FALSE(e2e::has_open(r.pid(), other.slave));
    EXPECT_BYTES(other.read_now(), "");
}

// The link names another program's terminal at start, and the pty named
// directly is one: neither is taken, the session says whose it is, and
// waits on. The link made anew at the board's pty is followed; the
// terminal given up by its program is the port.
TEST(pty_wait, another_programs_terminal_is_not_taken)
{
    for (bool by_link : {true, false}) {
        SCOPED_TRACE(by_link ? "by a link" : "named directly");
        scratch_dir dir;
        std::string link = dir.at("linux.pty");
        test_pty window;
        ASSERT_TRUE(window.open());
        terminal_holder shell(window.slave);
        ASSERT_GT(shell.pid, 0);
        if (by_link) {
            ASSERT_TRUE(point(link, window.slave));
        }
        std::string entry = (by_link ? link : window.slave) + ",wait";
        run r;
        ASSERT_TRUE(r.start({}, {{"COMDRV", entry}}));
        const std::string not_taken = "\r\ncomdrv: port 0: " + entry +
                                      ": not taken: " + window.slave + " is the terminal of " +
                                      shell.named() + "; waiting for it\r\n";
        ASSERT_TRUE(r.wait_screen(not_taken)) << r.dump();
        r.mark();
        typed_key_reaches_nothing(r, window);
        EXPECT_BYTES(r.new_screen(), no_data);

        r.mark();
        test_pty board;
        if (by_link) {
            ASSERT_TRUE(board.open());
            ASSERT_TRUE(point(link, board.slave));
        } else {
            shell.end();
        }
        const test_pty& port = by_link ? board : window;
        ASSERT_TRUE(r.wait_screen(port_there)) << r.dump();
        EXPECT_BYTES(r.new_screen(), port_there);
        EXPECT_EQ(r.screen.find(not_taken), r.screen.rfind(not_taken)) << "said more than once";
        ASSERT_TRUE(press_until(r, "k", "k"));
        std::string typed;
        ASSERT_TRUE(e2e::eventually([&] {
            typed += port.read_now();
            return typed == "k";
        })) << e2e::visible(typed);
        e2e::end_session(r);
    }
}

// The board's pty went away before the start, the link still pointing at
// its number; another program is then given that number (the new window
// of a terminal multiplexer). The link is still the one from before the
// wait: not followed, said once. Made anew, it is.
TEST(pty_wait, link_left_from_before_the_wait_is_not_followed)
{
    for (int attempt = 1;; ++attempt) {
        scratch_dir dir;
        std::string link = dir.at("linux.pty");
        std::string number;
        {
            // Numbers below the board's are left free for the session's
            // own console and line, which are given the lowest free ones.
            test_pty below[8];
            for (test_pty& p : below)
                ASSERT_TRUE(p.open());
            test_pty old_board;
            ASSERT_TRUE(old_board.open());
            number = old_board.slave;
            ASSERT_TRUE(point(link, number));
        }
        std::string entry = link + ",wait";
        run r;
        ASSERT_TRUE(r.start({}, {{"COMDRV", entry}}));
        ASSERT_TRUE(r.wait_screen(": No such file or directory; waiting for it\r\n")) << r.dump();
        r.mark();
        // Tests running beside this one open pseudo-terminals too, and may
        // be given the number first: then the case starts again.
        test_pty window;
        if (!e2e::open_numbered_pty(number, window.master)) {
            ASSERT_LT(attempt, 20) << "another program was given " << number << " first, each time";
            e2e::end_session(r);
            continue;
        }
        window.slave = number;
        const std::string not_taken =
            "\r\ncomdrv: port 0: " + entry + ": not taken: " + number +
            " is another program's: " + link +
            " still leads to it as before the wait began (it is followed once made anew)" +
            "; waiting for it\r\n";
        ASSERT_TRUE(r.wait_screen(not_taken)) << r.dump();
        typed_key_reaches_nothing(r, window);
        EXPECT_BYTES(r.new_screen(), no_data);

        r.mark();
        test_pty board;
        ASSERT_TRUE(board.open());
        ASSERT_TRUE(point(link, board.slave));
        ASSERT_TRUE(r.wait_screen(port_there)) << r.dump();
        EXPECT_BYTES(r.new_screen(), port_there);
        EXPECT_BYTES(window.read_now(), "");
        EXPECT_EQ(r.screen.find(not_taken), r.screen.rfind(not_taken)) << "said more than once";
        e2e::end_session(r);
        return;
    }
}

// `comdrv sessions` while the session's port is not there: one that hung
// up for good names its device only as what it was (its number may be
// another program's by now), one waited for says so.
TEST(pty_wait, sessions_list_a_port_that_is_not_there_as_such)
{
    scratch_dir locks;
    std::map<std::string, std::string> env = {{"SOLKAV_LOCK_DIR", locks.path}};
    // The DEVICE column of the session's row.
    auto device_listed = [&](pid_t pid) {
        std::map<std::string, std::string> tool_env = env;
        tool_env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
        e2e::program_result got =
            e2e::run_program(e2e::build_dir() + "/comdrv", {"sessions"}, tool_env);
        EXPECT_EQ(got.status, 0) << got.err;
        std::string pid_column = " " + std::to_string(pid) + "  ";
        size_t at = got.out.find(pid_column);
        if (at == std::string::npos)
            return got.out;
        std::string device = got.out.substr(at + pid_column.size());
        return device.substr(0, device.find('\n'));
    };
    {
        test_pty board;
        ASSERT_TRUE(board.open());
        run r;
        ASSERT_TRUE(e2e::start_session(r, board.slave, {}, env));
        EXPECT_EQ(device_listed(r.pid()), board.slave);
        board.close();
        ASSERT_TRUE(r.wait_screen("a pseudo-terminal does not come back")) << r.dump();
        EXPECT_EQ(device_listed(r.pid()), "lost (was " + board.slave + ")");
        e2e::end_session(r);
    }
    scratch_dir dir;
    std::string link = dir.at("linux.pty");
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", link + ",wait"}, {"SOLKAV_LOCK_DIR", locks.path}}));
    ASSERT_TRUE(r.wait_screen("; waiting for it\r\n")) << r.dump();
    EXPECT_EQ(device_listed(r.pid()), link + " (not there yet; waiting for it)");
    e2e::end_session(r);
}

}  // namespace
