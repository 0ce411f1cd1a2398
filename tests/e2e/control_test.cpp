// Line control of a running session through the comdrv tool, as a user
// does it: from an F5 command, and from another terminal by port number.
// The far ends are a scripted RFC 2217 server on 127.0.0.1, which records
// every command it gets and answers as a server does, and pseudo-terminals
// of the test's own, whose settings the test reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback.h"
#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::press_until;
using e2e::run;
using e2e::start_session;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

using tty_texts::dos_execute;
using tty_texts::dos_prompt;
using tty_texts::dos_return;

using e2e::build_dir;

// The session's environment: comdrv on the search path of its F5 commands.
std::map<std::string, std::string> session_env()
{
    const char* path = std::getenv("PATH");
    return {{"PATH", build_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Runs an F5 command line and gives what it printed (between the framing
// lines).
::testing::AssertionResult f5(run& r, const std::string& line, std::string& output)
{
    ::testing::AssertionResult prompted = press_until(r, e2e::key_f5, dos_prompt);
    if (!prompted)
        return prompted;
    r.mark();
    if (!r.type(line + "\r") || !r.wait_screen(dos_return, 15000))
        return ::testing::AssertionFailure() << "the command did not end" << r.dump();
    std::string screen = r.new_screen();
    size_t from = screen.find(dos_execute);
    size_t to = screen.find(dos_return);
    if (from == std::string::npos || to < from)
        return ::testing::AssertionFailure() << "no framing" << r.dump();
    output = screen.substr(from + dos_execute.size(), to - from - dos_execute.size());
    return ::testing::AssertionSuccess();
}

using tool_result = e2e::program_result;

// Runs comdrv as from another terminal: its own environment (COMDRV, the
// tests' lock directory, and `env`), as user `uid` when given.
tool_result comdrv_tool(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env, int uid = -1)
{
    env.try_emplace("SOLKAV_LOCK_DIR", e2e::test_lock_dir());
    env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
    env["PATH"] = "/usr/bin:/bin";
    return e2e::run_program(build_dir() + "/comdrv", args, env, uid);
}

// ---- an RFC 2217 server ----

const std::string IAC = "\xff", WILL = "\xfb", DO = "\xfd", SB = "\xfa", SE = "\xf0";
const std::string BINARY = "\x00"s, SGA = "\x03", COM_PORT = "\x2c";

std::string sb(const std::string& command_and_value)
{
    std::string escaped;
    for (char c : command_and_value)
        escaped += c == '\xff' ? "\xff\xff" : std::string(1, c);
    return IAC + SB + COM_PORT + escaped + IAC + SE;
}

// Answers every COM-PORT-CONTROL command as taken (its value back, with
// the code plus 100), the modem-state mask with a notification of
// `modem_state`, and keeps the commands in the order they came.
struct com_port_server {
    int listener = -1;
    std::string port;
    uint8_t modem_state = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<std::string> commands;  // each without IAC SB 44 and IAC SE, IACs undone

    com_port_server()
    {
        int number = -1;
        listener = loopback_listen(4, number);
        if (listener >= 0)
            port = std::to_string(number);
        thread = std::thread([this] { serve(); });
    }
    ~com_port_server()
    {
        stop = true;
        thread.join();
        close(listener);
    }

    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> hold(lock);
        return commands;
    }

    void serve()
    {
        pollfd l{listener, POLLIN, 0};
        int conn = -1;
        while (!stop && conn < 0)
            if (poll(&l, 1, 50) > 0)
                conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            return;
        std::string greeting = IAC + WILL + SGA + IAC + DO + SGA + IAC + DO + BINARY + IAC + WILL +
                               BINARY + IAC + DO + COM_PORT;
        send(conn, greeting.data(), greeting.size(), MSG_NOSIGNAL);
        std::string in;
        size_t at = 0;
        while (!stop) {
            pollfd c{conn, POLLIN, 0};
            if (poll(&c, 1, 50) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
            for (;;) {
                size_t start = in.find(IAC + SB + COM_PORT, at);
                if (start == std::string::npos)
                    break;
                std::string value;
                size_t j = start + 3;
                bool whole = false;
                while (j + 1 < in.size()) {
                    if (in[j] == '\xff' && in[j + 1] == '\xff') {
                        value += '\xff';
                        j += 2;
                    } else if (in[j] == '\xff' && in[j + 1] == '\xf0') {
                        whole = true;
                        break;
                    } else {
                        value += in[j++];
                    }
                }
                if (!whole)
                    break;
                at = j + 2;
                {
                    std::lock_guard<std::mutex> hold(lock);
                    commands.push_back(value);
                }
                std::string reply = sb(std::string(1, char(value[0] + 100)) + value.substr(1));
                if (value[0] == 11)
                    reply += sb("\x6b"s + char(modem_state));
                send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
        close(conn);
    }
};

// The commands after the modem-state mask that the port sends on opening.
std::vector<std::string> after_mask(const std::vector<std::string>& commands)
{
    std::vector<std::string> rest;
    bool seen = false;
    for (const std::string& c : commands) {
        if (seen)
            rest.push_back(c);
        if (c == "\x0b\xff")
            seen = true;
    }
    return rest;
}

// A BREAK, a new frame, DTR dropped and the lines looked at, from an F5
// command; then the lines from another terminal, by port number.
TEST(control, rfc2217_port_gets_the_commands_in_order_and_shows_the_servers_answers)
{
    com_port_server server;
    server.modem_state = 0xb0;  // DCD, DSR, CTS
    ASSERT_FALSE(server.port.empty());
    std::string comdrv = "rfc2217:127.0.0.1:" + server.port + " loop";
    run r;
    ASSERT_TRUE(start_session(r, comdrv, {}, session_env()));

    std::string out;
    ASSERT_TRUE(f5(r, "comdrv break 100; comdrv set 9600,7E1; comdrv dtr off; comdrv lines", out));
    EXPECT_BYTES(
        out, "comdrv: port 0: BREAK of 100 ms sent\r\n"
             "comdrv: port 0: speed 9600 requested (actual 9600)\r\n"
             "comdrv: port 0: data bits 7 requested (actual 7)\r\n"
             "comdrv: port 0: parity E requested (actual E)\r\n"
             "comdrv: port 0: stop bits 1 requested (actual 1)\r\n"
             "comdrv: port 0: DTR off requested (actual off)\r\n"
             "comdrv: port 0: in: CTS on, DSR on, DCD on, RI off; out: DTR off, RTS unknown\r\n");
    std::vector<std::string> expected = {
        "\x05\x05",               // SET-CONTROL: BREAK on
        "\x05\x06",               // BREAK off, after it
        "\x01\x00\x00\x25\x80"s,  // SET-BAUDRATE 9600
        "\x02\x07",               // SET-DATASIZE 7
        "\x03\x03",               // SET-PARITY even
        "\x04\x01",               // SET-STOPSIZE 1
        "\x05\x09",               // SET-CONTROL: DTR off
    };
    EXPECT_EQ(after_mask(server.received()), expected);

    tool_result lines = comdrv_tool({"0", "lines"}, {{"COMDRV", comdrv}});
    EXPECT_EQ(lines.status, 0) << lines.err;
    EXPECT_EQ(lines.out,
              "comdrv: port 0: in: CTS on, DSR on, DCD on, RI off; out: DTR off, RTS unknown\n");
    tool_result none = comdrv_tool({"1", "lines"}, {{"COMDRV", comdrv}});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "comdrv: port 1: no solkav session holds this port\n");

    e2e::end_session(r);
}

// A pulse on an RFC 2217 port is two SET-CONTROL requests, the second
// after the pulse's length and once the first was answered; both answers
// are shown. A line whose level the server never told is taken as on.
TEST(control, rfc2217_pulse_is_two_set_control_requests_with_their_answers)
{
    com_port_server server;
    ASSERT_FALSE(server.port.empty());
    std::string comdrv = "rfc2217:127.0.0.1:" + server.port;
    run r;
    ASSERT_TRUE(start_session(r, comdrv, {}, session_env()));

    std::string out;
    ASSERT_TRUE(f5(r, "comdrv pulse dtr 50; comdrv rts off; comdrv pulse rts", out));
    EXPECT_BYTES(out, "comdrv: port 0: DTR off requested (actual off)\r\n"
                      "comdrv: port 0: DTR on requested (actual on)\r\n"
                      "comdrv: port 0: DTR pulse of 50 ms sent (off, then on)\r\n"
                      "comdrv: port 0: RTS off requested (actual off)\r\n"
                      "comdrv: port 0: RTS on requested (actual on)\r\n"
                      "comdrv: port 0: RTS off requested (actual off)\r\n"
                      "comdrv: port 0: RTS pulse of 100 ms sent (on, then off)\r\n");
    std::vector<std::string> expected = {
        "\x05\x09",  // SET-CONTROL: DTR off
        "\x05\x08",  // DTR on
        "\x05\x0c",  // RTS off
        "\x05\x0b",  // the pulse: RTS on
        "\x05\x0c",  // and off again
    };
    EXPECT_EQ(after_mask(server.received()), expected);
    e2e::end_session(r);
}

// A serial device of the test's own that can be taken away and brought
// back under the same name (a link re-pointed at a new pseudo-terminal).
struct host_pty {
    int master = -1;
    std::string slave;

    host_pty() { open(); }
    ~host_pty() { close(); }

    bool open()
    {
        close();
        return e2e::open_device_pty(master, slave, false);
    }
    void close()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
    // The slave's settings, through the master.
    speed_t speed() const
    {
        termios t{};
        tcgetattr(master, &t);
        return cfgetospeed(&t);
    }
};

bool point(const std::string& link, const std::string& target)
{
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

TEST(control, new_speed_on_a_pseudo_terminal_outlives_a_hang_up_and_return)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB1");
    host_pty device;
    ASSERT_TRUE(point(link, device.slave));
    ASSERT_NE(device.speed(), B57600);
    run r;
    ASSERT_TRUE(start_session(r, link, {}, session_env()));

    std::string out;
    ASSERT_TRUE(f5(r, "comdrv set 57600", out));
    EXPECT_BYTES(out, "comdrv: port 0: 57600 8N1 none\r\n");
    EXPECT_EQ(device.speed(), B57600);

    // Unplugged, and back as another device node under the same name.
    ASSERT_EQ(unlink(link.c_str()), 0);
    device.close();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 lost")) << r.dump();
    ASSERT_TRUE(device.open());
    ASSERT_NE(device.speed(), B57600);
    ASSERT_TRUE(point(link, device.slave));
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is back", 3000)) << r.dump();
    EXPECT_EQ(device.speed(), B57600);

    // The session is still found by the port's name: the answer is its own.
    tool_result lines = comdrv_tool({"0", "lines"}, {{"COMDRV", link}});
    EXPECT_EQ(lines.status, 2);
    EXPECT_EQ(lines.err, "comdrv: port 0: a pseudo-terminal has no modem lines\n");
    e2e::end_session(r);
}

// What each command does where the port has no such thing: one line, and
// status 2; pauses still work.
TEST(control, loopback_plug_says_what_it_lacks)
{
    run r;
    ASSERT_TRUE(start_session(r, "loop", {}, session_env()));
    std::string out;
    // (The session's standard error is the harness's pipe, not the screen;
    // the prompt takes 127 bytes.)
    ASSERT_TRUE(f5(r,
                   "exec 2>&1; for a in break lines 'rts off' 'set 9600' set\\ cdelay=1; do comdrv "
                   "$a; echo $?; done",
                   out));
    EXPECT_BYTES(out, "comdrv: port 0: the loopback plug has no BREAK\r\n2\r\n"
                      "comdrv: port 0: the loopback plug has no modem lines\r\n2\r\n"
                      "comdrv: port 0: the loopback plug has no modem lines\r\n2\r\n"
                      "comdrv: port 0: the loopback plug has no line settings\r\n2\r\n"
                      "comdrv: port 0: cdelay=1 ldelay=0\r\n0\r\n");
    e2e::end_session(r);
}

// Terminal settings changed while the session runs hold from the next
// byte on; the answer names all four as they are now.
TEST(control, terminal_settings_change_in_the_running_session)
{
    run r;
    ASSERT_TRUE(start_session(r, "", {}, session_env()));
    std::string out;
    ASSERT_TRUE(f5(r, "comdrv set vt,echo=on 2>&1; echo $?", out));
    EXPECT_BYTES(out, "comdrv: port 0: echo=on cr=cr bs=del keys=vt zmodem=off\r\n0\r\n");
    // Local echo still, a received CR without an added LF, Backspace as DEL.
    r.mark();
    ASSERT_TRUE(r.type("a\x7f#"));
    ASSERT_TRUE(r.wait_line("#")) << r.dump();
    ASSERT_TRUE(r.host_send("x\r\n%"));
    ASSERT_TRUE(r.wait_screen("%")) << r.dump();
    EXPECT_BYTES(r.new_line(), "a\x7f#");
    EXPECT_BYTES(r.new_screen(), "a\x08#x\r\n%");

    ASSERT_TRUE(f5(r, "comdrv set echo=off,keys=pc 2>&1; echo $?", out));
    EXPECT_BYTES(out, "comdrv: port 0: echo=off cr=cr bs=del keys=pc zmodem=off\r\n0\r\n");
    r.mark();
    ASSERT_TRUE(r.type("b"));
    ASSERT_TRUE(r.type(e2e::key_up));
    ASSERT_TRUE(r.type("#"));
    ASSERT_TRUE(r.wait_line("#")) << r.dump();
    ASSERT_TRUE(r.host_send("%"));
    ASSERT_TRUE(r.wait_screen("%")) << r.dump();
    EXPECT_BYTES(r.new_line(), "b#");
    EXPECT_BYTES(r.new_screen(), "%");
    e2e::end_session(r);
}

// What the far end speaks, changed while the session runs: the next bytes
// are converted, and charset= (empty) turns the conversion off again.
TEST(control, far_end_settings_change_in_the_running_session)
{
    run r;
    ASSERT_TRUE(start_session(r, "", {}, session_env()));
    std::string out;
    ASSERT_TRUE(f5(r, "comdrv set charset=sjis,lf=crlf,enter=crlf 2>&1; echo $?", out));
    EXPECT_BYTES(out, "comdrv: port 0: lf=crlf enter=crlf charset=sjis\r\n0\r\n");
    r.mark();
    ASSERT_TRUE(r.type("日\r#"));
    ASSERT_TRUE(r.wait_line("#")) << r.dump();
    ASSERT_TRUE(r.host_send("\x96\x7b\n%"));
    ASSERT_TRUE(r.wait_screen("%")) << r.dump();
    EXPECT_BYTES(r.new_line(), "\x93\xfa\r\n#");
    EXPECT_BYTES(r.new_screen(), "日\r\n#本\r\n%");

    ASSERT_TRUE(f5(r, "comdrv set charset=,lf=lf 2>&1; echo $?", out));
    EXPECT_BYTES(out, "comdrv: port 0: lf=lf enter=crlf charset=\r\n0\r\n");
    r.mark();
    ASSERT_TRUE(r.host_send("\x96\x7b\n%"));
    ASSERT_TRUE(r.wait_screen("%")) << r.dump();
    EXPECT_BYTES(r.new_screen(), "\x96\x7b\n%");
    e2e::end_session(r);
}

// The socket an F5 command is given: private, and gone however the session
// ends the way a lock file is removed (F10, an ending signal).
TEST(control, socket_is_private_and_gone_after_the_session)
{
    for (bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "F10");
        run r;
        ASSERT_TRUE(start_session(r, "", {}, session_env()));
        std::string out;
        ASSERT_TRUE(f5(r, "printenv SOLKAV_CONTROL", out));
        ASSERT_GT(out.size(), 2u);
        std::string path = out.substr(0, out.size() - 2);
        std::string pts = r.serial_path().substr(5);  // pts/N
        pts[pts.find('/')] = '_';
        EXPECT_EQ(path, e2e::test_lock_dir() + "/solkav-" + std::to_string(geteuid()) + "/" + pts);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        if (by_signal) {
            ASSERT_EQ(kill(r.pid(), SIGTERM), 0);
            EXPECT_EQ(r.wait_exit(), 128 + SIGTERM) << r.dump();
        } else {
            e2e::end_session(r);
        }
        EXPECT_NE(lstat(path.c_str(), &st), 0) << path << " is still there";
    }
}

// Another user cannot reach the session; a socket that another user put
// in its place is not used.
TEST(control, other_users_are_kept_out)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr int nobody = 65534;
    // A lock directory of the test's own: a session of another test that
    // waits for a pseudo-terminal of the same name to come back holds
    // that name in the shared one.
    scratch_dir locks;
    std::map<std::string, std::string> env = session_env();
    env["SOLKAV_LOCK_DIR"] = locks.path;
    run r;
    ASSERT_TRUE(start_session(r, "", {}, env));
    std::string out;
    ASSERT_TRUE(f5(r, "printenv SOLKAV_CONTROL", out));
    std::string path = out.substr(0, out.size() - 2);

    tool_result other =
        comdrv_tool({"break"}, {{"SOLKAV_CONTROL", path}, {"SOLKAV_LOCK_DIR", locks.path}}, nobody);
    if (other.status == 126 || other.status == 127) {
        e2e::end_session(r);
        GTEST_SKIP() << "comdrv cannot run as nobody here (" << other.status << ")";
    }
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("Permission denied"), std::string::npos) << other.err;
    e2e::end_session(r);

    // A listening socket of nobody's where the session's would be.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
    tool_result spoofed =
        comdrv_tool({"0", "lines"}, {{"COMDRV", r.serial_path()}, {"SOLKAV_LOCK_DIR", locks.path}});
    close(fd);
    unlink(path.c_str());
    EXPECT_EQ(spoofed.status, 2);
    EXPECT_EQ(spoofed.err, "comdrv: " + path + " is not this user's control socket; not used\n");
}

// ---- many clients, sessions found and left behind ----

// A lock directory of the test's own (so that the sessions of other tests
// running meanwhile are not among those found), for the session and the
// tool alike.
std::map<std::string, std::string> own_dir_env(const scratch_dir& locks)
{
    std::map<std::string, std::string> env = session_env();
    env["SOLKAV_LOCK_DIR"] = locks.path;
    return env;
}

std::string control_dir_in(const scratch_dir& locks)
{
    return locks.at("solkav-" + std::to_string(geteuid()));
}

// The socket names in a directory, hidden ones too.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string socket_of(run& r)
{
    std::string out;
    if (!f5(r, "printenv SOLKAV_CONTROL", out) || out.size() < 2)
        return {};
    return out.substr(0, out.size() - 2);
}

TEST(control, seventy_clients_at_once_are_all_answered)
{
    scratch_dir locks;
    run r;
    ASSERT_TRUE(start_session(r, "loop", {}, own_dir_env(locks)));
    // Each prints its status; all start before any has its answer.
    std::string script = "for i in $(seq 70); do (\"$0\" 0 set echo=on >/dev/null 2>&1; echo $?) & "
                         "done; wait";
    tool_result all = e2e::run_program(
        "/bin/sh", {"-c", script, build_dir() + "/comdrv"},
        {{"COMDRV", ""}, {"SOLKAV_LOCK_DIR", locks.path}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(all.status, 0) << all.err;
    std::string expected;
    for (int i = 0; i < 70; ++i)
        expected += "0\n";
    EXPECT_EQ(all.out, expected);
    e2e::end_session(r);
}

// Beyond the bound a client is told so, not left without an answer.
TEST(control, a_client_beyond_the_bound_is_told_the_session_is_busy)
{
    scratch_dir locks;
    run r;
    ASSERT_TRUE(start_session(r, "loop", {}, own_dir_env(locks)));
    std::string path = socket_of(r);
    ASSERT_FALSE(path.empty()) << r.dump();
    // Connections that send nothing, each holding its place (for three
    // seconds, well beyond what the tool needs).
    std::vector<int> idle;
    for (int i = 0; i < 128; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        idle.push_back(fd);
    }
    tool_result busy =
        comdrv_tool({"0", "set", "cdelay=0"}, {{"COMDRV", ""}, {"SOLKAV_LOCK_DIR", locks.path}});
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(busy.status, 2);
    EXPECT_EQ(busy.err,
              "comdrv: port 0: busy: the session serves 128 requests already; try again\n");
    // Once they are gone the session answers again.
    tool_result after =
        comdrv_tool({"0", "set", "cdelay=0"}, {{"COMDRV", ""}, {"SOLKAV_LOCK_DIR", locks.path}});
    EXPECT_EQ(after.status, 0) << after.err;
    e2e::end_session(r);
}

// Two sessions on one name: the second is reached once the first is gone,
// and what a session killed outright leaves is removed when met.
TEST(control, second_session_on_a_name_is_reached_and_leftovers_are_removed)
{
    scratch_dir locks;
    std::map<std::string, std::string> tool_env = {{"COMDRV", ""}, {"SOLKAV_LOCK_DIR", locks.path}};
    std::string dir = control_dir_in(locks);
    run first, second;
    ASSERT_TRUE(start_session(first, "loop", {}, own_dir_env(locks)));
    ASSERT_TRUE(start_session(second, "loop", {}, own_dir_env(locks)));
    std::string second_name = "loop-0." + std::to_string(second.pid());
    EXPECT_EQ(socket_of(second), dir + "/" + second_name);
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"loop-0", second_name}));

    e2e::end_session(first);
    tool_result reached = comdrv_tool({"0", "set", "cdelay=2"}, tool_env);
    EXPECT_EQ(reached.status, 0) << reached.err;
    EXPECT_EQ(reached.out, "comdrv: port 0: cdelay=2 ldelay=0\n");

    // Killed: its socket stays, until a client finds nobody behind it.
    ASSERT_EQ(kill(second.pid(), SIGKILL), 0);
    second.wait_exit();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{second_name}));
    tool_result none = comdrv_tool({"0", "set", "cdelay=2"}, tool_env);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "comdrv: no port 0 in the table (comdrv lists it), and no session on "
                        "port 0 (comdrv sessions lists them)\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});

    // A killed session on the port's own name: the next one takes it, and
    // comdrv sessions clears one that nobody replaced.
    run third;
    ASSERT_TRUE(start_session(third, "loop", {}, own_dir_env(locks)));
    ASSERT_EQ(kill(third.pid(), SIGKILL), 0);
    third.wait_exit();
    run fourth;
    ASSERT_TRUE(start_session(fourth, "loop", {}, own_dir_env(locks)));
    EXPECT_EQ(socket_of(fourth), dir + "/loop-0");
    ASSERT_EQ(kill(fourth.pid(), SIGKILL), 0);
    fourth.wait_exit();
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"loop-0"});
    tool_result listed = comdrv_tool({"sessions"}, tool_env);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "no solkav session of this user is running\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{});
}

TEST(control, sessions_are_listed_and_found_from_another_table)
{
    scratch_dir locks;
    run on_pty, on_loop;
    ASSERT_TRUE(start_session(on_pty, "", {}, own_dir_env(locks)));
    ASSERT_TRUE(start_session(on_loop, "loop loop", {"1"}, own_dir_env(locks)));
    std::string pty = on_pty.serial_path();

    tool_result listed = comdrv_tool({"sessions"}, {{"SOLKAV_LOCK_DIR", locks.path}});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::string a = std::to_string(on_pty.pid()), b = std::to_string(on_loop.pid());
    size_t w = std::max<size_t>(3, std::max(a.size(), b.size()));
    auto row = [w](const std::string& port, const std::string& pid, const std::string& device) {
        return port + std::string(6 - port.size(), ' ') + pid +
               std::string(w + 2 - pid.size(), ' ') + device + "\n";
    };
    EXPECT_EQ(listed.out, row("PORT", "PID", "DEVICE") + row("0", a, pty) + row("1", b, "loop"));

    // From terminals whose table is another, or none: the session holding
    // the device that N names, else with nothing at N the session on its
    // port N (another device at N is refused: session_target_test.cpp).
    struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::string port;
        std::string session_port;
    } cases[] = {
        {"the session's device at another N", {{"COMDRV", "loop " + pty}}, "1", "0"},
        {"an empty table", {{"COMDRV", ""}}, "1", "1"},
        {"a table without port N", {{"COMDRV", pty}}, "1", "1"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.env["SOLKAV_LOCK_DIR"] = locks.path;
        tool_result got = comdrv_tool({c.port, "set", "cdelay=3"}, c.env);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, "comdrv: port " + c.session_port + ": cdelay=3 ldelay=0\n");
    }
    tool_result nobody =
        comdrv_tool({"2", "lines"}, {{"SOLKAV_LOCK_DIR", locks.path}, {"COMDRV", ""}});
    EXPECT_EQ(nobody.status, 2);
    EXPECT_EQ(nobody.err, "comdrv: no port 2 in the table (comdrv lists it), and no session on "
                          "port 2 (comdrv sessions lists them)\n");
    e2e::end_session(on_pty);
    e2e::end_session(on_loop);
}

// The socket is removed through the directory the session made, however
// its path is rearranged meanwhile; a directory that others may rearrange
// is not used at all.
TEST(control, a_swapped_path_leads_the_removal_nowhere_else)
{
    scratch_dir locks, victim;
    std::string target = victim.write("loop-0", "precious");
    std::string dir = control_dir_in(locks);

    run r;
    ASSERT_TRUE(start_session(r, "loop", {}, own_dir_env(locks)));
    ASSERT_EQ(socket_of(r), dir + "/loop-0");
    // The directory renamed away and a symlink to the victim's in its place.
    ASSERT_EQ(rename(dir.c_str(), locks.at("moved").c_str()), 0);
    ASSERT_EQ(symlink(victim.path.c_str(), dir.c_str()), 0);
    e2e::end_session(r);
    EXPECT_EQ(victim.read("loop-0"), "precious");
    EXPECT_EQ(names_in(locks.at("moved")), std::vector<std::string>{});

    // World-writable without the sticky bit: refused, with the reason, and
    // the victim's file untouched at the end.
    ASSERT_EQ(chmod(locks.path.c_str(), 0777), 0);
    run refused;
    ASSERT_TRUE(start_session(refused, "loop", {}, own_dir_env(locks)));
    EXPECT_TRUE(refused.wait_stderr("no control socket: " + locks.path +
                                    " is writable by other users without the sticky bit"))
        << refused.dump();
    EXPECT_EQ(socket_of(refused), "");
    e2e::end_session(refused);
    EXPECT_EQ(victim.read("loop-0"), "precious");
    tool_result tool =
        comdrv_tool({"0", "lines"}, {{"COMDRV", ""}, {"SOLKAV_LOCK_DIR", locks.path}});
    EXPECT_EQ(tool.status, 2);
    EXPECT_EQ(tool.err, "comdrv: " + locks.path +
                            " is writable by other users without the sticky bit; no control "
                            "socket in it\n");
    // With the sticky bit it is a shared lock directory like /var/lock.
    ASSERT_EQ(unlink(dir.c_str()), 0);
    ASSERT_EQ(chmod(locks.path.c_str(), 01777), 0);
    run sticky;
    ASSERT_TRUE(start_session(sticky, "loop", {}, own_dir_env(locks)));
    EXPECT_EQ(socket_of(sticky), dir + "/loop-0");
    e2e::end_session(sticky);
}

}  // namespace
