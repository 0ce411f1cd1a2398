// Held lines of real boards: a hold started before the board boots keeps
// its boot log, which a session attaching after the prompt is shown; the
// session types, moves files with lrzsz through the held line, leaves and
// comes back; harnesses attach with comdrv attach as pexpect drives it;
// the holder killed and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "e2e/net_peer.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::hold;
using e2e::run;

bool recorded(const scratch_dir& dir, const std::string& needle, int timeout_ms)
{
    return e2e::eventually([&] { return e2e::record(dir).find(needle) != std::string::npos; },
                           timeout_ms);
}

std::map<std::string, std::string> session_env(const std::string& table)
{
    return {{"COMDRV", table}, {"PATH", e2e::build_dir() + ":/usr/bin:/bin"}};
}

// The holder (the child that holds port 0) killed outright, and the hold
// started again on the same table.
void kill_the_holder(std::unique_ptr<hold>& h, const std::string& table)
{
    pid_t holder = h->holder();
    ASSERT_GT(holder, 0);
    kill(holder, SIGKILL);
    EXPECT_EQ(h->finish(), 2);
    h = std::make_unique<hold>(table);
    ASSERT_TRUE(h->ready()) << h->err_text;
}

// A login on agetty, the board's getty, its login program a shell.
TEST(hold_boards, agetty_boots_held_and_a_session_logs_in_moves_files_and_comes_back)
{
    if (access("/usr/sbin/agetty", X_OK) != 0)
        GTEST_SKIP() << "agetty (util-linux) is not installed";
    if (e2e::find_program("sz").empty() || e2e::find_program("rz").empty())
        GTEST_SKIP() << "lrzsz is not installed (scripts/deps: lrzsz)";
    scratch_dir dir;
    std::string shell = dir.write("login-shell", "#!/bin/sh\nprintf 'Welcome, %s\\n' \"$1\"\n"
                                                 "PS1='$ ' exec /bin/sh -i\n");
    chmod(shell.c_str(), 0700);
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    std::string table = line.port_path() + ",vt,replay=50,log=" + dir.at("line.log");
    auto h = std::make_unique<hold>(table);
    ASSERT_TRUE(h->ready()) << h->err_text;

    // The board comes up while only the hold watches.
    {
        e2e::far_program getty({"/usr/sbin/agetty", "-i", "-J", "-L", "--nohints", "--nohostname",
                                "-l", shell, "-o", "\\u", line.far_path().substr(5), "115200",
                                "vt220"},
                               line.far_path(), dir.path, dir.at("getty.log"));
        ASSERT_GT(getty.pid, 0);
        ASSERT_TRUE(recorded(dir, "login: ", 15000)) << e2e::record(dir) << getty.log_text();

        // A session attaching after the prompt is shown it, then logs in.
        run r;
        ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));
        EXPECT_NE(r.screen.find("login: "), std::string::npos) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type("board\r"));
        ASSERT_TRUE(r.wait_screen("Welcome, board")) << r.dump();
        ASSERT_TRUE(r.wait_screen("$ ")) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type("echo sum=$((6*7))\r"));
        ASSERT_TRUE(r.wait_screen("sum=42")) << r.dump();
        ASSERT_TRUE(r.type("exit\r"));
        EXPECT_EQ(getty.wait(r, 10000), 0) << getty.log_text();
        // The far terminal is free: lrzsz on it and on the session's F5,
        // through the hold, both ways.
        r.read_some(100);
        e2e::move_file(r, line, e2e::transfer::zmodem_to_far);
        e2e::move_file(r, line, e2e::transfer::zmodem_from_far);
        e2e::end_session(r);
    }
    // Back again: shown what came since it left.
    run nobody;  // no session reads meanwhile
    ASSERT_TRUE(line.far_send(nobody, "while away\r\n"));
    ASSERT_TRUE(recorded(dir, "while away", 5000)) << e2e::record(dir);
    {
        run r;
        ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));
        EXPECT_NE(r.screen.find("while away"), std::string::npos) << r.dump();
        EXPECT_NE(r.screen.find("since the last session"), std::string::npos) << r.dump();
        e2e::end_session(r);
    }
    // The holder killed and started again: the record says so.
    kill_the_holder(h, table);
    ASSERT_TRUE(line.far_send(nobody, "after the restart\r\n"));
    ASSERT_TRUE(recorded(dir, "after the restart", 5000)) << e2e::record(dir);
    std::string rec = e2e::record(dir);
    size_t boot = rec.find("login: ");
    size_t second = rec.find("# hold start", boot);
    EXPECT_NE(boot, std::string::npos) << rec;
    EXPECT_NE(second, std::string::npos) << rec;
    EXPECT_LT(second, rec.find("after the restart")) << rec;
}

const char* const u_boot = "/usr/lib/u-boot/qemu_arm/u-boot.bin";

// qemu's Arm board running U-Boot, its console a telnet server that
// waits for its first client before the board starts; killed and reaped
// at the end of the test.
struct qemu_board {
    pid_t pid = -1;
    explicit qemu_board(int port)
    {
        std::string serial = "telnet:127.0.0.1:" + std::to_string(port) + ",server=on,wait=on";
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

// LAVA's connect command as pexpect runs it: comdrv attach on pexpect's
// pseudo-terminal, a line sent, the answer and the prompt expected.
int pexpect_attach(const std::string& table, const std::string& send, const std::string& answer,
                   std::string& out)
{
    scratch_dir dir;
    std::string script = dir.write(
        "connect.py",
        "import sys, pexpect\n"
        "child = pexpect.spawn(sys.argv[1], ['0', 'attach'], timeout=20, encoding='latin-1')\n"
        "child.sendline(sys.argv[2])\n"
        "child.expect(sys.argv[3])\n"
        "child.expect('=> ')\n"
        "print('matched', child.after)\n"
        "child.sendeof()\n"
        "child.close(force=True)\n");
    return e2e::command_output("timeout 60 " + e2e::env_words(table) + " python3 " + script + " " +
                                   e2e::comdrv_bin() + " '" + send + "' '" + answer + "' 2>&1",
                               out);
}

TEST(hold_boards, u_boot_on_qemu_boots_held_and_harnesses_attach)
{
    if (e2e::find_program("qemu-system-arm").empty())
        GTEST_SKIP() << "qemu-system-arm is not installed (scripts/deps: qemu-system-arm)";
    if (access(u_boot, R_OK) != 0)
        GTEST_SKIP() << u_boot << " is not installed (scripts/deps: u-boot-qemu)";
    std::string pexpect;
    if (e2e::command_output("python3 -c 'import pexpect' 2>&1", pexpect) != 0)
        GTEST_SKIP() << "python3-pexpect is not installed (scripts/deps: python3-pexpect)";
    int port = e2e::free_port();
    ASSERT_GT(port, 0);
    scratch_dir dir;
    std::string table = "telnet:127.0.0.1:" + std::to_string(port) +
                        ",wait,echo=off,replay=200,log=" + dir.at("line.log");
    // Held before the board is powered.
    auto h = std::make_unique<hold>(table);
    ASSERT_TRUE(h->ready()) << h->err_text;
    qemu_board board(port);
    ASSERT_TRUE(recorded(dir, "U-Boot 20", 30000)) << e2e::record(dir) << h->err_text;
    // Enter until its prompt answers (its autoboot may still run).
    bool prompt = false;
    for (int i = 0; i < 60 && !prompt; ++i) {
        e2e::comdrv({"0", "send", "\\r"}, table);
        prompt = recorded(dir, "=> ", 500);
    }
    ASSERT_TRUE(prompt) << e2e::record(dir);

    // The boot log is replayed to a session that attaches after the prompt.
    {
        run r;
        ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));
        EXPECT_NE(r.screen.find("U-Boot 20"), std::string::npos) << r.dump();
        EXPECT_NE(r.screen.find("=> "), std::string::npos) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type("echo typed\\ here\r"));
        ASSERT_TRUE(r.wait_screen("typed here\r\n", 5000)) << r.dump();
        e2e::end_session(r);
    }
    // LAVA's connect under pexpect.
    std::string out;
    EXPECT_EQ(pexpect_attach(table, "version", "U-Boot 20", out), 0) << out;
    EXPECT_NE(out.find("matched"), std::string::npos) << out;

    // The holder killed and started again: the board goes on, attached anew.
    kill_the_holder(h, table);
    EXPECT_EQ(pexpect_attach(table, "echo again", "again", out), 0) << out;
    std::string rec = e2e::record(dir);
    EXPECT_NE(rec.find("GNU ld"), std::string::npos) << rec;
    EXPECT_NE(rec.rfind("# hold start"), rec.find("# hold start")) << rec;
}

}  // namespace
