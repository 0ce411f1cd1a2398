// Which session `comdrv N ...` reaches from another terminal: only the one
// that holds the device that port N of that terminal's table names, never
// a session on another device that merely runs on its own port N. The far
// end is a telnet console server of the test's own, which records what
// reaches it; the sessions live in a lock directory of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::build_dir;
using e2e::net_peer;
using e2e::run;

namespace {

const std::string IAC = "\xff", WILL = "\xfb";
// What a console server such as qemu's offers when a client connects.
const std::string server_offer = IAC + WILL + "\x01" + IAC + WILL + "\x03";

std::map<std::string, std::string> session_env(const scratch_dir& locks)
{
    const char* path = std::getenv("PATH");
    return {{"PATH", build_dir() + ":" + (path ? path : "/usr/bin:/bin")},
            {"SOLKAV_LOCK_DIR", locks.path}};
}

e2e::program_result comdrv_tool(const std::vector<std::string>& args,
                                std::map<std::string, std::string> env, const scratch_dir& locks)
{
    env["SOLKAV_LOCK_DIR"] = locks.path;
    env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
    env["PATH"] = "/usr/bin:/bin";
    return e2e::run_program(build_dir() + "/comdrv", args, env);
}

std::string control_dir_in(const scratch_dir& locks)
{
    return locks.at("solkav-" + std::to_string(geteuid()));
}

// A session on a telnet board at its port 0, connected to `server`.
::testing::AssertionResult start_on_board(run& r, net_peer& server, const scratch_dir& locks)
{
    std::map<std::string, std::string> env = session_env(locks);
    env["COMDRV"] = "telnet:127.0.0.1:" + std::to_string(server.port) + ",wait,vt";
    if (!r.start({}, env))
        return ::testing::AssertionFailure() << "could not start";
    if (!server.accept() || !server.send(server_offer))
        return ::testing::AssertionFailure() << "no connection";
    if (!r.wait_screen(tty_texts::guidance_end, 5000))
        return ::testing::AssertionFailure() << "no session" << r.dump();
    return ::testing::AssertionSuccess();
}

// A table that names another device at 0 reaches nothing with any verb:
// refused, and the refusal says which session holds what and how to reach
// it. Then a table that names the board reaches it: nothing came before.
TEST(session_target, another_device_at_n_is_refused_for_every_verb)
{
    scratch_dir locks;
    net_peer server;
    ASSERT_GE(server.port, 0);
    run r;
    ASSERT_TRUE(start_on_board(r, server, locks));
    std::string board = "telnet:127.0.0.1:" + std::to_string(server.port);
    std::string socket = control_dir_in(locks) + "/telnet-127.0.0.1-" + std::to_string(server.port);
    std::string got;

    const std::vector<std::vector<std::string>> requests = {
        {"send", "echo WRONG-BOARD\\r"},
        {"break"},
        {"set", "cdelay=1"},
        {"lines"},
        {"dtr", "off"},
        {"rts", "off"},
        {"log"},
        {"expect", "--timeout", "1", "login"},
        {"watch"},
    };
    struct {
        const char* what;
        std::string comdrv;
    } tables[] = {
        {"a tty", "/dev/ttyUSB7,115200"},
        {"a loopback plug", "loop"},
        {"another server", "telnet:127.0.0.1:1"},
    };
    for (const auto& t : tables) {
        for (const auto& request : requests) {
            SCOPED_TRACE(std::string(t.what) + ": " + request[0]);
            std::vector<std::string> args = {"0"};
            args.insert(args.end(), request.begin(), request.end());
            e2e::program_result refused = comdrv_tool(args, {{"COMDRV", t.comdrv}}, locks);
            EXPECT_EQ(refused.status, 2);
            EXPECT_EQ(refused.out, "");
            EXPECT_EQ(refused.err,
                      "comdrv: port 0 here is " + t.comdrv +
                          ", which no solkav session holds; nothing was asked of the session "
                          "on port 0, which holds another device: " +
                          board + " (PID " + std::to_string(r.pid()) +
                          "). To reach that one: SOLKAV_CONTROL=" + socket + " comdrv " +
                          request[0] + " ... (comdrv sessions lists the sessions)\n");
        }
    }

    // The board's own entry, under another kind of the same address, and
    // the socket named: each reaches it, and before them nothing did.
    struct {
        const char* what;
        std::map<std::string, std::string> env;
        std::string text;
    } right[] = {
        {"the board's entry", {{"COMDRV", board}}, "ONE"},
        {"its address as raw TCP",
         {{"COMDRV", "tcp:127.0.0.1:" + std::to_string(server.port)}},
         "TWO"},
        {"SOLKAV_CONTROL", {{"COMDRV", "/dev/ttyUSB7"}, {"SOLKAV_CONTROL", socket}}, "THREE"},
        {"an empty table", {{"COMDRV", ""}}, "FOUR"},
    };
    for (const auto& c : right) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"send", c.text + "\\r"};
        if (c.env.count("SOLKAV_CONTROL") == 0)
            args.insert(args.begin(), "0");
        e2e::program_result sent = comdrv_tool(args, c.env, locks);
        EXPECT_EQ(sent.status, 0) << sent.err;
        EXPECT_EQ(sent.err, "");
        EXPECT_TRUE(server.receive_until(got, c.text + "\r")) << e2e::visible(got);
    }
    EXPECT_EQ(got.find("WRONG-BOARD"), std::string::npos) << e2e::visible(got);
    // No BREAK (IAC BRK) went to the board either.
    EXPECT_EQ(got.find("\xff\xf3"), std::string::npos) << e2e::visible(got);
    e2e::end_session(r);
}

// A tty is the same device under any of its names: a link to it, and a
// node of the same device number elsewhere.
TEST(session_target, a_tty_is_found_by_what_it_is)
{
    scratch_dir locks;
    run r;
    std::string link = locks.at("board.link");
    ASSERT_TRUE(e2e::start_session(r, "", {}, session_env(locks)));
    ASSERT_EQ(symlink(r.serial_path().c_str(), link.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(r.serial_path().c_str(), &st), 0);
    std::string node = locks.at("board.node");
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, st.st_rdev), 0)
        << "a device node needs CAP_MKNOD";

    for (const std::string& name : {r.serial_path(), link, node, "loop " + node}) {
        SCOPED_TRACE(name);
        std::string port = name.rfind("loop ", 0) == 0 ? "1" : "0";
        e2e::program_result got = comdrv_tool({port, "set", "cdelay=1"}, {{"COMDRV", name}}, locks);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, "comdrv: port 0: cdelay=1 ldelay=0\n");
    }
    e2e::end_session(r);
}

// A loopback plug is each session's own: from its F5 command port 0 is
// the session itself, from another terminal it is no other session.
TEST(session_target, a_loopback_plug_is_its_own_sessions_alone)
{
    scratch_dir locks;
    run r;
    ASSERT_TRUE(e2e::start_session(r, "loop", {}, session_env(locks)));
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
    r.mark();
    ASSERT_TRUE(r.type("comdrv 0 set cdelay=1 2>&1; echo $?\r"));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 15000)) << r.dump();
    EXPECT_NE(r.new_screen().find("comdrv: port 0: cdelay=1 ldelay=0\r\n0\r\n"), std::string::npos)
        << r.dump();

    e2e::program_result other = comdrv_tool({"0", "lines"}, {{"COMDRV", "loop"}}, locks);
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("comdrv: port 0 here is loop, which no solkav session holds; "
                             "nothing was asked of the session on port 0, which holds another "
                             "device: loop (PID " +
                             std::to_string(r.pid()) + ")"),
              std::string::npos)
        << other.err;
    e2e::end_session(r);
}

}  // namespace
