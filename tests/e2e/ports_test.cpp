// The ports a session uses, as a user meets them on pseudo-terminals: every
// byte value carried by a port whose entry names no flow control, only the
// session's own port held while it runs, and a port that hangs up with
// bytes still to show.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::run;

namespace {

// How the session shows received bytes: DEL as BS, CR followed by LF.
std::string shown(const std::string& received)
{
    std::string s;
    for (char c : received) {
        s += c == '\x7f' ? '\b' : c;
        if (c == '\r') s += '\n';
    }
    return s;
}

std::string all_bytes()
{
    std::string s;
    for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
    return s;
}

// True when process `pid` has `path` open.
bool has_open(pid_t pid, const std::string& path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[256];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(d);
    return found;
}

}  // namespace

// A tty opens with IXON on, so the kernel would take XON and XOFF out of
// what the host sends, and an XOFF would stop everything typed. An entry
// without a flow setting turns software flow control off: every byte value
// arrives, typing goes on after an XOFF, and XON and XOFF typed go out.
TEST(Ports, XonAndXoffAreDataOnAPortWithoutAFlowSetting)
{
    run r;
    termios t = r.serial_termios();
    t.c_iflag |= IXON | IXOFF;
    ASSERT_TRUE(r.set_serial_termios(t));
    ASSERT_TRUE(e2e::start_session(r));

    std::string data = all_bytes() + "\x13" + "end";
    ASSERT_TRUE(r.host_send(data));
    ASSERT_TRUE(r.wait_screen(shown("\x13" "end"))) << r.dump();
    EXPECT_BYTES(r.new_screen(), shown(data));

    // The host's last byte was an XOFF: typing still reaches it.
    ASSERT_TRUE(r.type("k\x11\x13z"));
    ASSERT_TRUE(r.wait_line("z")) << r.dump();
    EXPECT_BYTES(r.new_line(), "k\x11\x13z");
    e2e::end_session(r);
    // The port's own settings come back at the end.
    termios after = r.serial_termios();
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
}

// `solkav 1` checks port 0 at start, as every start does, but holds only
// port 1: port 0's device is closed and its lock given up before the
// session starts, so a second session runs on it beside the first.
TEST(Ports, OnlyTheSessionsOwnPortIsHeld)
{
    scratch_dir locks;
    run first, second;
    std::string lock_file = locks.at("LCK.." + second.serial_path().substr(5));
    std::replace(lock_file.begin() + locks.path.size() + 1, lock_file.end(), '/', '_');
    std::map<std::string, std::string> env = {{"SOLKAV_LOCK_DIR", locks.path}};

    ASSERT_TRUE(e2e::start_session(first, second.serial_path() + " " + first.serial_path(), {"1"},
                                   env));
    EXPECT_FALSE(has_open(first.pid(), second.serial_path()));
    EXPECT_FALSE(std::filesystem::exists(lock_file)) << lock_file;

    ASSERT_TRUE(e2e::start_session(second, "", {}, env)) << second.dump();
    for (run* r : {&first, &second})
        ASSERT_TRUE(r->host_send("to " + std::to_string(r->pid()) + "\r"));
    for (run* r : {&first, &second}) {
        std::string to_me = "to " + std::to_string(r->pid()) + "\r\n";
        EXPECT_TRUE(r->wait_screen(to_me)) << r->dump();
        EXPECT_BYTES(r->new_screen(), to_me);
        ASSERT_TRUE(r->type("k"));
    }
    for (run* r : {&first, &second}) {
        EXPECT_TRUE(r->wait_line("k")) << r->dump();
        EXPECT_BYTES(r->new_line(), "k");
    }
    e2e::end_session(first);
    e2e::end_session(second);
    EXPECT_BYTES(first.err, "");
    EXPECT_BYTES(second.err, "");
}
