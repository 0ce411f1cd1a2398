// The ports a session uses, as a user meets them on pseudo-terminals: every
// byte value carried by a port whose entry names no flow control, only the
// session's own port held while it runs, and a port that hangs up with
// bytes still to show.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::has_open;
using e2e::run;
using e2e::shown;

namespace {

std::string all_bytes()
{
    std::string s;
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    return s;
}

// What a process has read so far with read(2) and its kind.
long long bytes_read(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return -1;
}

}  // namespace

// A tty opens with IXON on, so the kernel would take XON and XOFF out of
// what the host sends, and an XOFF would stop everything typed. An entry
// without a flow setting turns software flow control off: every byte value
// arrives, typing goes on after an XOFF, and XON and XOFF typed go out.
TEST(ports, xon_and_xoff_are_data_on_a_port_without_a_flow_setting)
{
    run r;
    termios t = r.serial_termios();
    t.c_iflag |= IXON | IXOFF;
    ASSERT_TRUE(r.set_serial_termios(t));
    ASSERT_TRUE(e2e::start_session(r));

    std::string data = all_bytes() + "\x13" + "end";
    ASSERT_TRUE(r.host_send(data));
    ASSERT_TRUE(r.wait_screen(shown("\x13"
                                    "end")))
        << r.dump();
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
TEST(ports, only_the_sessions_own_port_is_held)
{
    scratch_dir locks;
    run first, second;
    std::string lock_file = locks.at("LCK.." + second.serial_path().substr(5));
    std::replace(lock_file.begin() + locks.path.size() + 1, lock_file.end(), '/', '_');
    std::map<std::string, std::string> env = {{"SOLKAV_LOCK_DIR", locks.path}};

    ASSERT_TRUE(
        e2e::start_session(first, second.serial_path() + " " + first.serial_path(), {"1"}, env));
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

namespace {

// The far end of a port that the test can take away: a pseudo-terminal
// whose master it closes (a device unplugged), or a TCP server that closes
// its side of the connection.
struct far_end {
    virtual ~far_end() = default;
    virtual std::string comdrv() = 0;
    virtual bool connected() = 0;
    virtual bool send(const std::string& bytes) = 0;
    // True once the program has read `sent`; it had read `before` bytes
    // with read(2) when they were sent.
    virtual bool all_read(pid_t pid, long long before, const std::string& sent) = 0;
    virtual void take_away() = 0;
    // True once the program has given the port up.
    virtual bool given_up(pid_t pid) = 0;
};

struct pty_end : far_end {
    int master = -1, peek = -1;
    std::string slave;
    pty_end()
    {
        if (openpty(&master, &peek, nullptr, nullptr, nullptr) != 0)
            return;
        termios t{};
        tcgetattr(peek, &t);
        cfmakeraw(&t);
        tcsetattr(peek, TCSANOW, &t);
        char name[128];
        if (ttyname_r(peek, name, sizeof name) == 0)
            slave = name;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(peek, F_SETFD, FD_CLOEXEC);
    }
    ~pty_end() override
    {
        if (master >= 0)
            close(master);
        if (peek >= 0)
            close(peek);
    }
    std::string comdrv() override { return slave; }
    bool connected() override { return true; }
    bool send(const std::string& bytes) override
    {
        return write(master, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // A hang-up throws away what the line discipline still holds.
    bool all_read(pid_t pid, long long before, const std::string& sent) override
    {
        return bytes_read(pid) >= before + static_cast<long long>(sent.size());
    }
    void take_away() override
    {
        close(master);
        master = -1;
    }
    bool given_up(pid_t pid) override { return !has_open(pid, slave); }
};

struct tcp_end : far_end {
    e2e::net_peer server;
    std::string comdrv() override { return server.entry("tcp"); }
    bool connected() override
    {
        // Once connected, no reconnection is let in.
        bool ok = server.accept();
        server.stop_listening();
        return ok;
    }
    bool send(const std::string& bytes) override { return server.send(bytes); }
    // The end of the stream comes after everything sent before it.
    bool all_read(pid_t, long long, const std::string&) override { return true; }
    void take_away() override { shutdown(server.conn, SHUT_WR); }
    bool given_up(pid_t) override { return server.wait_client_close(0); }
};

}  // namespace

// The bytes that came before the port went away are shown first, then the
// loss, here while a prompt keeps the session away from the line; a server
// that closes the connection is said to have done so. A pseudo-terminal
// named directly is not waited for: its number goes to the next program.
TEST(ports, bytes_received_before_a_loss_are_shown_before_it)
{
    struct {
        const char* name;
        std::unique_ptr<far_end> end;
        std::string reason;
        std::string then;
    } cases[] = {{"pseudo-terminal", std::make_unique<pty_end>(), "hung up",
                  "a pseudo-terminal does not come back (to follow a new one, name the port by "
                  "a symlink to it)"},
                 {"tcp", std::make_unique<tcp_end>(), "the server closed the connection",
                  "waiting for it to come back"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        run r;
        ASSERT_TRUE(e2e::start_session(r, c.end->comdrv()));
        ASSERT_TRUE(c.end->connected());
        ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
        std::string data = all_bytes() + "before the loss\r";
        long long read_before = bytes_read(r.pid());
        ASSERT_TRUE(c.end->send(data));
        ASSERT_TRUE(e2e::eventually([&] { return c.end->all_read(r.pid(), read_before, data); }))
            << r.dump();
        c.end->take_away();
        ASSERT_TRUE(e2e::eventually([&] { return c.end->given_up(r.pid()); })) << r.dump();

        r.mark();
        ASSERT_TRUE(r.type("\r"));
        std::string lost = "\r\ncomdrv: port 0 lost (" + c.reason + "); " + c.then + "\r\n";
        ASSERT_TRUE(r.wait_screen(lost)) << r.dump();
        EXPECT_BYTES(r.new_screen(), texts::dos_blank + shown(data) + lost);
        e2e::end_session(r);
    }
}

namespace {

// The modem lines an entry sets on a kind that has none (the loopback
// plug, a socket, a pseudo-terminal): the entry is taken, the port opens,
// and one line on standard error says they were not set.
TEST(ports, modem_lines_on_a_kind_without_them_are_noted_once_at_the_open)
{
    e2e::net_peer server;
    ASSERT_GE(server.port, 0);
    struct {
        std::string settings;  // after the device
        bool by_network;
        bool by_pty;
        std::string note;
    } cases[] = {
        {"loop,dtr=off", false, false, "dtr=off not set: the loopback plug has no modem lines"},
        {",dtr=off,rts=on", true, false, "dtr=off rts=on not set: tcp ports have no modem lines"},
        {",rts=off", false, true, "rts=off not set: a pseudo-terminal has no modem lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        run r;
        std::string entry = (c.by_network ? server.entry("tcp")
                             : c.by_pty   ? r.serial_path()
                                          : std::string()) +
                            c.settings;
        ASSERT_TRUE(r.start({}, {{"COMDRV", entry}}));
        ASSERT_TRUE(r.wait_screen(tty_texts::guidance)) << r.dump();
        e2e::end_session(r);
        std::string line = "comdrv: port 0: " + entry + ": " + c.note + "\n";
        EXPECT_NE(r.err.find(line), std::string::npos) << r.dump();
        EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.dump();
    }
}

}  // namespace
