// Keys typed through tmux as a user types them: a tmux client on a
// terminal of the test's own gets the bytes an xterm sends (for Ctrl-] and
// F10, the editing keys of input=line, the digits of input=hex), and
// solkav runs in its pane. Where tmux is installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

namespace {

bool have_tmux()
{
    return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

std::string shell_word(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A tmux server of the test's own, on a socket in its scratch directory,
// and one client attached to it on a pseudo-terminal; both ended with the
// test.
struct tmux_run {
    scratch_dir dir;
    std::string socket = dir.at("tmux.sock");
    pid_t client = -1;
    int terminal = -1;  // the client's terminal: what is written here is typed

    std::string tmux(const std::string& args) const
    {
        return "tmux -f /dev/null -S " + shell_word(socket) + " " + args;
    }

    bool start(const std::string& command)
    {
        std::string line = tmux("new-session -d -x 80 -y 24 " + shell_word(command));
        if (std::system(line.c_str()) != 0)
            return false;
        winsize size{24, 80, 0, 0};
        client = forkpty(&terminal, nullptr, nullptr, &size);
        if (client == 0) {
            setenv("TERM", "xterm", 1);
            execlp("tmux", "tmux", "-f", "/dev/null", "-S", socket.c_str(), "attach",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (client < 0)
            return false;
        fcntl(terminal, F_SETFL, O_NONBLOCK);
        return true;
    }

    // What the pane shows now.
    std::string pane() const
    {
        std::string out;
        e2e::command_output(tmux("capture-pane -p 2>/dev/null"), out);
        return out;
    }

    bool running() const { return std::system(tmux("has-session 2>/dev/null").c_str()) == 0; }

    // The client's screen output is read and dropped, so it never blocks.
    void drain() const
    {
        char buf[4096];
        while (read(terminal, buf, sizeof buf) > 0) {
        }
    }

    bool type(std::string_view bytes) const
    {
        return write(terminal, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    ~tmux_run()
    {
        std::system(tmux("kill-server 2>/dev/null").c_str());
        if (client > 0) {
            kill(client, SIGKILL);
            waitpid(client, nullptr, 0);
        }
        if (terminal >= 0)
            close(terminal);
    }
};

TEST(tmux_keys, ctrl_right_bracket_and_f10_reach_the_host_through_tmux)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/deps: tmux)";
    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));

    tmux_run t;
    std::string command = std::string("exec env -i PATH=/usr/bin:/bin TERM=screen") +
                          " XDG_CONFIG_HOME=" + shell_word(t.dir.path) +
                          " SOLKAV_SYSTEM_PORTS=" + shell_word(t.dir.at("none")) +
                          " COMDRV=" + shell_word(slave + ",keys=vt") + " " + SOLKAV_BIN;
    ASSERT_TRUE(t.start(command));
    ASSERT_TRUE(e2e::eventually(
        [&] {
            t.drain();
            return t.pane().find("F10:END") != std::string::npos;
        },
        10000))
        << t.pane();

    // As an xterm sends them: Ctrl-] is GS, F10 is CSI 2 1 ~.
    ASSERT_TRUE(t.type("\x1d"));
    ASSERT_TRUE(t.type("\x1b[21~"));
    std::string line;
    ASSERT_TRUE(e2e::eventually(
        [&] {
            t.drain();
            char buf[256];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0)
                line.append(buf, static_cast<size_t>(n));
            return line.find("\x1b[21~") != std::string::npos;
        },
        5000))
        << e2e::visible(line);
    EXPECT_BYTES(line, "\x1b[21~");
    EXPECT_TRUE(t.running()) << "the session ended on F10 after Ctrl-]";

    // F10 alone is still the session's: it ends, and its pane with it.
    ASSERT_TRUE(t.type("\x1b[21~"));
    EXPECT_TRUE(e2e::eventually(
        [&] {
            t.drain();
            return !t.running();
        },
        5000))
        << t.pane();
    close(master);
}

// solkav on `entry` in a tmux pane, its guidance box shown.
bool start_in_tmux(tmux_run& t, const std::string& entry)
{
    std::string command = std::string("exec env -i PATH=/usr/bin:/bin TERM=screen") +
                          " XDG_CONFIG_HOME=" + shell_word(t.dir.path) +
                          " SOLKAV_SYSTEM_PORTS=" + shell_word(t.dir.at("none")) +
                          " COMDRV=" + shell_word(entry) + " " + SOLKAV_BIN;
    return t.start(command) && e2e::eventually(
                                   [&] {
                                       t.drain();
                                       return t.pane().find("F10:END") != std::string::npos;
                                   },
                                   10000);
}

// Reads what the host gets into `line` until it holds `part`.
bool host_gets(const tmux_run& t, int master, std::string& line, const std::string& part)
{
    return e2e::eventually(
        [&] {
            t.drain();
            char buf[256];
            ssize_t n;
            while ((n = read(master, buf, sizeof buf)) > 0)
                line.append(buf, static_cast<size_t>(n));
            return line.find(part) != std::string::npos;
        },
        5000);
}

bool pane_shows(const tmux_run& t, const std::string& part)
{
    return e2e::eventually(
        [&] {
            t.drain();
            return t.pane().find(part) != std::string::npos;
        },
        5000);
}

// input=line: the keys are edited on the session's line and reach the
// host only at Enter, the line whole; Up brings the last line back, and
// what arrives meanwhile is shown before the line, never inside it.
TEST(tmux_keys, a_line_is_edited_and_sent_at_enter)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/deps: tmux)";
    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));
    tmux_run t;
    ASSERT_TRUE(start_in_tmux(t, slave + ",input=line")) << t.pane();

    // Backspace as an xterm sends it (DEL), Left as CSI D.
    ASSERT_TRUE(t.type("lss\x7f -l"));
    ASSERT_TRUE(t.type("\x1b[D"));
    ASSERT_TRUE(t.type("a"));
    ASSERT_TRUE(pane_shows(t, "ls -al")) << t.pane();
    ASSERT_TRUE(t.type("\r"));
    std::string line;
    ASSERT_TRUE(host_gets(t, master, line, "\r")) << e2e::visible(line);
    // Nothing went before Enter: the line's first bytes are the line.
    EXPECT_BYTES(line, "ls -al\r");

    // Received text while a line is begun: shown, and the line after it.
    ASSERT_TRUE(t.type("ec"));
    ASSERT_TRUE(pane_shows(t, "ec")) << t.pane();
    ASSERT_EQ(write(master, "login: \r\n", 9), 9);
    // (the plain terminal adds an LF after the CR)
    ASSERT_TRUE(pane_shows(t, "login:\n\nec")) << t.pane();
    ASSERT_TRUE(t.type("ho\r"));
    line.clear();
    ASSERT_TRUE(host_gets(t, master, line, "\r")) << e2e::visible(line);
    EXPECT_BYTES(line, "echo\r");

    // Up, Up: the line before the last, as it was sent.
    ASSERT_TRUE(t.type("\x1b[A"));
    ASSERT_TRUE(t.type("\x1b[A"));
    ASSERT_TRUE(pane_shows(t, "ls -al")) << t.pane();
    ASSERT_TRUE(t.type("\r"));
    line.clear();
    ASSERT_TRUE(host_gets(t, master, line, "\r")) << e2e::visible(line);
    EXPECT_BYTES(line, "ls -al\r");
    ASSERT_TRUE(t.type("\x1b[21~"));
    EXPECT_TRUE(e2e::eventually([&] { return t.drain(), !t.running(); }, 5000)) << t.pane();
    close(master);
}

// input=hex: a byte at each second digit, blanks passed over; a lone
// digit at Enter rings the bell and is dropped.
TEST(tmux_keys, hex_digits_are_sent_as_bytes)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed (scripts/deps: tmux)";
    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));
    tmux_run t;
    ASSERT_TRUE(start_in_tmux(t, slave + ",input=hex")) << t.pane();

    ASSERT_TRUE(t.type("48 69 0d0A"));
    std::string line;
    ASSERT_TRUE(host_gets(t, master, line, "\n")) << e2e::visible(line);
    EXPECT_BYTES(line, "Hi\r\n");
    ASSERT_TRUE(pane_shows(t, "48 69 0d 0A")) << t.pane();

    // A lone digit and Enter, then the sentinel: only its byte arrives.
    ASSERT_TRUE(t.type("4\r"));
    ASSERT_TRUE(t.type("21"));
    line.clear();
    ASSERT_TRUE(host_gets(t, master, line, "!")) << e2e::visible(line);
    EXPECT_BYTES(line, "!");
    ASSERT_TRUE(t.type("\x1b[21~"));
    EXPECT_TRUE(e2e::eventually([&] { return t.drain(), !t.running(); }, 5000)) << t.pane();
    close(master);
}

}  // namespace
