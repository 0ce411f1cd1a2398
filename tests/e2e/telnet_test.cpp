// Consoles behind plain telnet: a server of the test's own that records
// what the session sends it, an RFC 2217 server that refuses
// COM-PORT-CONTROL, and qemu's -serial telnet: with U-Boot on an emulated
// board, where qemu is installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"

using namespace std::string_literals;
using e2e::net_peer;
using e2e::press_until;
using e2e::run;

namespace {

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe";
const std::string BRK = "\xf3", SB = "\xfa";
const std::string BINARY = "\x00"s, OPT_ECHO = "\x01", SGA = "\x03", COM_PORT = "\x2c";

// What qemu's telnet server offers a client the moment it connects.
const std::string console_server_offer =
    IAC + WILL + OPT_ECHO + IAC + WILL + SGA + IAC + WILL + BINARY + IAC + DO + BINARY;

using e2e::build_dir;

// comdrv on the search path of the session's F5 commands.
std::map<std::string, std::string> session_env(const std::string& comdrv)
{
    const char* path = std::getenv("PATH");
    return {{"COMDRV", comdrv}, {"PATH", build_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
}

// Runs an F5 command line; what it printed, between the framing lines.
std::string f5(run& r, const std::string& line)
{
    if (!press_until(r, e2e::key_f5, tty_texts::dos_prompt))
        return "(no prompt)";
    r.mark();
    if (!r.type(line + "\r") || !r.wait_screen(tty_texts::dos_return, 15000))
        return "(did not end)";
    std::string screen = r.new_screen();
    size_t from = screen.find(tty_texts::dos_execute);
    size_t to = screen.find(tty_texts::dos_return);
    if (from == std::string::npos || to < from)
        return "(no framing)";
    from += tty_texts::dos_execute.size();
    return screen.substr(from, to - from);
}

// The session connected to the test's server, which has answered its
// options as `answer` says; what the session sent so far is in `got`.
::testing::AssertionResult connect(run& r, net_peer& server, const std::string& comdrv,
                                   const std::string& answer, std::string& got)
{
    if (!r.start({}, session_env(comdrv)))
        return ::testing::AssertionFailure() << "could not start";
    if (!server.accept())
        return ::testing::AssertionFailure() << "no connection";
    if (!server.send(answer))
        return ::testing::AssertionFailure() << "could not answer";
    if (!r.wait_screen(tty_texts::guidance_end, 5000))
        return ::testing::AssertionFailure() << "no session" << r.dump();
    r.mark();
    got += server.receive(200);
    return ::testing::AssertionSuccess();
}

// The console server's offer to echo is taken and nothing of this end's
// is offered beyond binary and go-ahead; data passes both ways (0xFF
// doubled on the wire); a BREAK goes out as IAC BRK; line settings are
// refused as for tcp:, terminal settings are taken.
TEST(telnet_port, console_server_gets_binary_data_iac_brk_and_no_line_settings)
{
    net_peer server;
    ASSERT_GE(server.port, 0);
    run r;
    std::string got;
    ASSERT_TRUE(connect(r, server, server.entry("telnet"), console_server_offer, got));
    ASSERT_TRUE(server.receive_until(got, IAC + DO + OPT_ECHO)) << e2e::visible(got);
    EXPECT_NE(got.find(IAC + WILL + BINARY), std::string::npos) << e2e::visible(got);
    EXPECT_NE(got.find(IAC + DO + SGA), std::string::npos) << e2e::visible(got);
    EXPECT_EQ(got.find(IAC + WILL + OPT_ECHO), std::string::npos) << e2e::visible(got);
    EXPECT_EQ(got.find(IAC + WILL + COM_PORT), std::string::npos) << e2e::visible(got);

    ASSERT_TRUE(server.send("=> \xff\xff!\r\n"));
    ASSERT_TRUE(r.wait_screen("=> \xff!\r\n\n")) << r.dump();
    got.clear();
    ASSERT_TRUE(r.type("ab\r"));
    ASSERT_TRUE(server.receive_until(got, "ab\r")) << e2e::visible(got);

    got.clear();
    EXPECT_BYTES(f5(r, "comdrv break"),
                 "comdrv: port 0: BREAK sent as telnet IAC BRK (its length is the server's)\r\n");
    ASSERT_TRUE(server.receive_until(got, IAC + BRK)) << e2e::visible(got);
    EXPECT_BYTES(got, IAC + BRK);
    EXPECT_BYTES(f5(r, "comdrv set 9600 2>&1; echo status $?"),
                 "comdrv: port 0: telnet ports have no line settings; use rfc2217\r\n"
                 "status 2\r\n");
    EXPECT_BYTES(f5(r, "comdrv set wait 2>&1; echo status $?"),
                 "comdrv: port 0: wait is an entry's setting, for the start of a session\r\n"
                 "status 2\r\n");
    EXPECT_BYTES(f5(r, "comdrv set echo=off"),
                 "comdrv: port 0: echo=off cr=crlf bs=bs keys=pc zmodem=off\r\n");
    got.clear();
    ASSERT_TRUE(r.type("z"));
    ASSERT_TRUE(server.receive_until(got, "z")) << e2e::visible(got);
    EXPECT_BYTES(got, "z");
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// An RFC 2217 server that refuses COM-PORT-CONTROL still gets a BREAK,
// as telnet's IAC BRK, and the note says it was not asked through RFC 2217.
TEST(telnet_port, rfc2217_server_refusing_com_port_control_gets_iac_brk_with_a_note)
{
    net_peer server;
    ASSERT_GE(server.port, 0);
    run r;
    std::string got;
    ASSERT_TRUE(connect(r, server, server.entry("rfc2217"),
                        IAC + DONT + COM_PORT + IAC + WILL + BINARY + IAC + DO + BINARY + IAC +
                            WILL + SGA + IAC + DO + SGA,
                        got));
    got.clear();
    EXPECT_BYTES(f5(r, "comdrv break; echo status $?"),
                 "comdrv: port 0: BREAK sent as telnet IAC BRK, not asked through RFC 2217: the "
                 "server does not take COM-PORT-CONTROL\r\nstatus 0\r\n");
    ASSERT_TRUE(server.receive_until(got, IAC + BRK)) << e2e::visible(got);
    EXPECT_BYTES(got, IAC + BRK);
    EXPECT_EQ(got.find(IAC + SB), std::string::npos) << e2e::visible(got);
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

// ---- qemu ----

const char* const u_boot = "/usr/lib/u-boot/qemu_arm/u-boot.bin";

// qemu's Arm board running U-Boot, its console a telnet server; killed
// and reaped at the end of the test.
struct qemu_board {
    pid_t pid = -1;
    explicit qemu_board(int port)
    {
        std::string serial = "telnet:127.0.0.1:" + std::to_string(port) + ",server,nowait";
        pid = fork();
        if (pid == 0) {
            execlp("qemu-system-arm", "qemu-system-arm", "-M", "virt", "-bios", u_boot, "-display",
                   "none", "-monitor", "none", "-nic", "none", "-serial", serial.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~qemu_board()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The session starts before the board's console server is up (`wait`),
// connects when it comes, talks to U-Boot, and sends it a BREAK.
TEST(telnet_port, u_boot_on_qemu_behind_its_telnet_console)
{
    if (e2e::find_program("qemu-system-arm").empty())
        GTEST_SKIP() << "qemu-system-arm is not installed (scripts/deps: qemu-system-arm)";
    if (access(u_boot, R_OK) != 0)
        GTEST_SKIP() << u_boot << " is not installed (scripts/deps: u-boot-qemu)";
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    std::string comdrv = "telnet:127.0.0.1:" + std::to_string(port) + ",wait,echo=off";
    run r;
    ASSERT_TRUE(r.start({}, session_env(comdrv)));
    ASSERT_TRUE(r.wait_screen("; waiting for it\r\n", 5000)) << r.dump();

    qemu_board board(port);
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is there\r\n", 15000)) << r.dump();
    // Enter until U-Boot's prompt answers (its autoboot may still run).
    bool prompt = false;
    for (int i = 0; i < 60 && !prompt; ++i) {
        r.mark();
        ASSERT_TRUE(r.type("\r"));
        prompt = r.wait_screen("=> ", 500);
    }
    ASSERT_TRUE(prompt) << r.dump();
    r.read_some(200);
    r.mark();
    ASSERT_TRUE(r.type("version\r"));
    ASSERT_TRUE(r.wait_screen("U-Boot 20", 5000)) << r.dump();
    ASSERT_TRUE(r.wait_screen("=> ", 5000)) << r.dump();

    EXPECT_BYTES(f5(r, "comdrv break; echo status $?"),
                 "comdrv: port 0: BREAK sent as telnet IAC BRK (its length is the server's)\r\n"
                 "status 0\r\n");
    r.mark();
    ASSERT_TRUE(r.type("echo still\\ here\r"));
    EXPECT_TRUE(r.wait_screen("still here\r\n", 5000)) << r.dump();
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

}  // namespace
