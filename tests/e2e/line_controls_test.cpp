// The line's own controls and the events that call the user, end to end:
// an RS-485 mode a pseudo-terminal refuses, the commands a pseudo-terminal
// has or has not, a command run at each open and reopen of the port with
// its output among the received lines, and the bell at a loss and a
// return. The devices are pseudo-terminals of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::run;
using e2e::start_session;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

// comdrv from another terminal of the same user.
e2e::program_result comdrv_tool(const std::vector<std::string>& args, const std::string& comdrv)
{
    std::map<std::string, std::string> env = {
        {"SOLKAV_LOCK_DIR", e2e::test_lock_dir()}, {"COMDRV", comdrv}, {"PATH", "/usr/bin:/bin"}};
    env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
    return e2e::run_program(e2e::build_dir() + "/comdrv", args, env);
}

// The session's environment: comdrv on the search path of its commands.
std::map<std::string, std::string> session_env()
{
    const char* path = std::getenv("PATH");
    return {{"PATH", e2e::build_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
}

bool make_script(const std::string& path, const std::string& text)
{
    std::string all = "#!/bin/sh\n" + text;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    bool ok = fd >= 0 && write(fd, all.data(), all.size()) == static_cast<ssize_t>(all.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Ended: no such process, or one that is only waiting to be reaped (by
// whoever it was handed to when its parent ended).
bool gone(pid_t pid)
{
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat = e2e::file_bytes("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 4, ") Z ") == 0;
}

// A pseudo-terminal's device can be taken away and brought back under the
// name of a link, as an adapter unplugged and plugged in again.
struct device {
    int master = -1;
    std::string slave;
    ~device() { close(); }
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
};

bool point(const std::string& link, const std::string& target)
{
    std::string fresh = link + ".new";
    unlink(fresh.c_str());
    return symlink(target.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), link.c_str()) == 0;
}

}  // namespace

// A pseudo-terminal has no RS-485 mode: the entry's rs485 costs one line
// on standard error and the session goes on; comdrv lists the setting and
// refuses it, and what a pseudo-terminal has no modem lines for, with a
// reason; a flush and the counts it has.
TEST(line_controls, rs485_on_a_pseudo_terminal_is_one_line_and_the_session_goes_on)
{
    run r;
    std::string entry = r.serial_path() + ",rs485";
    ASSERT_TRUE(start_session(r, entry));
    EXPECT_EQ(r.err, "comdrv: port 0: " + entry +
                         ": rs485 not set: a pseudo-terminal has no RS-485 mode\n");
    ASSERT_TRUE(r.host_send("ok"));
    ASSERT_TRUE(r.wait_screen("ok")) << r.dump();

    e2e::program_result listed = comdrv_tool({}, entry);
    EXPECT_NE(listed.out.find(" rs485  " + entry), std::string::npos) << listed.out;

    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"0", "set", "rs485"},
         2,
         "",
         "comdrv: port 0: rs485 not set: a pseudo-terminal has no RS-485 mode\n"},
        {{"0", "set", "rs485=off"}, 0, "comdrv: port 0: rs485=off\n", ""},
        {{"0", "pulse", "dtr"}, 2, "", "comdrv: port 0: a pseudo-terminal has no modem lines\n"},
        {{"0", "pulse", "cts"},
         2,
         "",
         "comdrv: pulse takes dtr or rts, then a length in milliseconds\nTry 'comdrv --help'.\n"},
        {{"0", "flush"}, 0, "comdrv: port 0: flushed 0 received bytes and 0 to send\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2 % c.args.size()]);
        e2e::program_result got = comdrv_tool(c.args, entry);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    e2e::program_result stats = comdrv_tool({"0", "stats"}, entry);
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out.substr(0, stats.out.find('\n') + 1),
              "comdrv: port 0: received 2 bytes, sent 0 bytes\n")
        << stats.out;
    EXPECT_NE(stats.out.find("comdrv: port 0: reconnects 0; counted since "), std::string::npos)
        << stats.out;
    e2e::end_session(r);
}

// onconnect=: the command runs in the background with SOLKAV_CONTROL set
// and nothing on its standard input; it reaches the line only through the
// session, and its output is shown at a received line's end, or after what
// a quiet line has so far, never inside it; the record keeps it; it ends
// with the session.
TEST(line_controls, onconnect_runs_beside_the_session_and_shows_between_lines)
{
    scratch_dir dir;
    std::string fifo = dir.at("more");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string hook = dir.at("hook");
    ASSERT_TRUE(make_script(hook, "read line\n"
                                  "echo \"stdin:[$line] arg:$1\"\n"
                                  "echo \"control:${SOLKAV_CONTROL:+set}\"\n"
                                  "comdrv send 'hi\\r'\n"
                                  "echo $$ > " +
                                      dir.at("pid") + "\nexec cat " + fifo + "\n"));
    // The test's end of the command's pipe; opened both ways, so that the
    // open does not wait for the command.
    int more = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(more, 0);
    run r;
    std::string log = dir.at("log");
    ASSERT_TRUE(
        start_session(r, r.serial_path() + ",log=" + log + ",onconnect=" + hook + "\\x20a\\x2cb",
                      {}, session_env()));
    ASSERT_TRUE(r.wait_line("hi\r")) << r.dump();
    // Sent as typed keys are, so echoed too.
    ASSERT_TRUE(r.wait_screen("hi\r\n")) << r.dump();
    ASSERT_TRUE(r.wait_screen("control:set\r\n")) << r.dump();
    EXPECT_NE(r.screen.find("stdin:[] arg:a,b\r\n"), std::string::npos) << r.dump();

    // At a received line's end: at once, on the next line.
    r.mark();
    ASSERT_TRUE(r.host_send("one\n"));
    ASSERT_TRUE(r.wait_screen(e2e::shown("one\n"))) << r.dump();
    ASSERT_EQ(write(more, "AFTER\n", 6), 6);
    ASSERT_TRUE(r.wait_screen("AFTER\r\n")) << r.dump();
    EXPECT_BYTES(r.new_screen(), e2e::shown("one\n") + "AFTER\r\n");

    // Inside a line: only once it is quiet, and on a line of its own.
    r.mark();
    ASSERT_TRUE(r.host_send("part"));
    ASSERT_TRUE(r.wait_screen("part")) << r.dump();
    ASSERT_EQ(write(more, "LATE\n", 5), 5);
    ASSERT_TRUE(r.wait_screen("LATE\r\n")) << r.dump();
    ASSERT_TRUE(r.host_send("tail"));
    ASSERT_TRUE(r.wait_screen("tail")) << r.dump();
    EXPECT_BYTES(r.new_screen(), "part\r\nLATE\r\ntail");

    // Nothing of it went down the line but what it sent.
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.line, "hi\r");

    std::string pid_text = e2e::file_bytes(dir.at("pid"));
    pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    ASSERT_GT(pid, 0) << pid_text;
    EXPECT_FALSE(gone(pid));

    // An F5 command's end leaves it running, and its output still comes.
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f5, tty_texts::dos_prompt));
    ASSERT_TRUE(r.type("true\r"));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 15000)) << r.dump();
    EXPECT_FALSE(gone(pid));
    ASSERT_EQ(write(more, "STILL\n", 6), 6);
    ASSERT_TRUE(r.wait_screen("STILL\r\n")) << r.dump();
    e2e::end_session(r);
    close(more);
    EXPECT_TRUE(e2e::eventually([&] { return gone(pid); })) << "the command outlived the session";

    std::string record = e2e::file_bytes(log);
    for (const char* line : {"onconnect: stdin:[] arg:a,b", "onconnect: control:set",
                             "onconnect: AFTER", "onconnect: LATE", "onconnect ended ("})
        EXPECT_NE(record.find(line), std::string::npos) << line << "\n" << record;
    EXPECT_NE(record.find("onconnect started: " + hook + " a,b"), std::string::npos) << record;
}

// The command runs again each time the port comes back, and alert=bell
// rings the terminal's bell at the loss and at the return.
TEST(line_controls, onconnect_and_the_bell_come_with_every_return)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB1");
    device board;
    ASSERT_TRUE(board.open());
    ASSERT_TRUE(point(link, board.slave));
    run r;
    ASSERT_TRUE(start_session(r, link + ",alert=bell,onconnect=echo\\x20up", {}, session_env()));
    ASSERT_TRUE(r.wait_screen("up\r\n")) << r.dump();
    EXPECT_EQ(count(r.screen, "\a"), 0u) << r.dump();

    r.mark();
    ASSERT_EQ(unlink(link.c_str()), 0);
    board.close();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 lost")) << r.dump();
    ASSERT_TRUE(r.wait_screen("\a")) << r.dump();
    ASSERT_TRUE(board.open());
    ASSERT_TRUE(point(link, board.slave));
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is back", 5000)) << r.dump();
    ASSERT_TRUE(r.wait_screen("up\r\n")) << r.dump();
    ASSERT_TRUE(r.settle_echo()) << r.dump();
    EXPECT_EQ(count(r.new_screen(), "\a"), 2u) << r.dump();
    size_t back = r.new_screen().find("is back");
    EXPECT_NE(r.new_screen().find('\a', back), std::string::npos) << r.dump();
    e2e::end_session(r);
}

// What the command writes is shown as text, whatever it holds: no escape
// sequence reaches the terminal (a title, a clipboard write), in ESC and
// BEL or in the C1 controls of UTF-8, and no bidi override turns the line
// around; other UTF-8 text is shown as it is.
TEST(line_controls, onconnect_output_cannot_steer_the_terminal)
{
    scratch_dir dir;
    std::string hook = dir.at("hook");
    ASSERT_TRUE(make_script(hook, "printf '\\033]0;T\\007 \\302\\23552;c;aGk=\\302\\234 "
                                  "\\342\\200\\256evil \\303\\251 \\360\\237\\230\\200\\n'\n"));
    run r;
    ASSERT_TRUE(start_session(r, r.serial_path() + ",onconnect=" + hook, {}, session_env()));
    ASSERT_TRUE(r.wait_screen(
        "\\x1b]0;T\\x07 \\u009d52;c;aGk=\\u009c \\u202eevil \xc3\xa9 \xf0\x9f\x98\x80\r\n"))
        << r.dump();
    e2e::end_session(r);
}
