// What a script's expect matches whatever the cuts of the bytes, that no
// pattern holds the session, the 64 KiB window of the backlog, and the
// port's loss as scripts see it (expect's status, watch's # lines); and
// watch --hex's rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using e2e::run;
using e2e::start_session;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

// A comdrv run as from another terminal, in the background; its output is
// collected until it ends.
struct tool {
    pid_t pid = -1;
    int out = -1, err = -1;
    std::string out_text, err_text;

    tool(const std::vector<std::string>& args, const std::string& comdrv)
    {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0)
            return;
        std::map<std::string, std::string> env = {{"COMDRV", comdrv},
                                                  {"SOLKAV_LOCK_DIR", e2e::test_lock_dir()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TZ", "UTC"}};
        env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
        e2e::program_image image(e2e::build_dir() + "/comdrv", args, env);
        pid = fork();
        if (pid == 0) {
            dup2(o[1], 1);
            dup2(e[1], 2);
            image.exec();
        }
        close(o[1]);
        close(e[1]);
        out = o[0];
        err = e[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        fcntl(err, F_SETFL, O_NONBLOCK);
    }
    tool(const tool&) = delete;
    tool& operator=(const tool&) = delete;
    ~tool()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {out, err})
            if (fd >= 0)
                close(fd);
    }

    bool pump(int ms)
    {
        if (out < 0 && err < 0)
            return false;
        pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        poll(fds, 2, ms);
        int* ends[2] = {&out, &err};
        std::string* into[2] = {&out_text, &err_text};
        for (int k = 0; k < 2; ++k) {
            char buf[65536];
            ssize_t n;
            while (*ends[k] >= 0 && (n = read(*ends[k], buf, sizeof buf)) != 0) {
                if (n < 0)
                    break;
                into[k]->append(buf, static_cast<size_t>(n));
            }
            if (*ends[k] >= 0 && n == 0) {
                close(*ends[k]);
                *ends[k] = -1;
            }
        }
        return out >= 0 || err >= 0;
    }

    // The exit status, or -1 when it did not end in time (it is killed).
    // The session's screen is read meanwhile.
    int finish(run& r, int timeout_ms = e2e::default_timeout_ms)
    {
        long long deadline = now_ms() + timeout_ms;
        while (pump(20) && now_ms() < deadline)
            r.read_some();
        int st = 0;
        while (waitpid(pid, &st, WNOHANG) != pid) {
            if (now_ms() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
                pid = -1;
                return -1;
            }
            r.read_some(10);
        }
        pid = -1;
        pump(0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

struct done {
    int status;
    std::string out, err;
};

done comdrv(run& r, const std::vector<std::string>& args, const std::string& table,
            int timeout_ms = e2e::default_timeout_ms)
{
    tool t(args, table);
    int status = t.finish(r, timeout_ms);
    return {status, t.out_text, t.err_text};
}

// The request is in the session once the tool waits for its answer and a
// later request has been answered.
bool in_session(run& r, const tool& t, const std::string& table)
{
    std::string wchan = "/proc/" + std::to_string(t.pid) + "/wchan";
    bool waiting = e2e::eventually(
        [&] { return e2e::file_bytes(wchan).find("unix_stream") != std::string::npos; });
    return waiting && comdrv(r, {"0", "set", "cdelay=0"}, table).status == 0;
}

// The host's bytes in two writes, the second once the first is on the
// screen: the expect has seen a read end in the middle.
struct cut_case {
    const char* name;
    std::vector<std::string> args;
    const char* first;
    const char* second;
    const char* printed;
};

const cut_case cut_cases[] = {
    {"a whole line, not the first read",
     {"--quiet", "5000", "Linux[^\\r]*"},
     "Linux (none) 6.1",
     ".0 #1 SMP armv7l GNU/Linux\r\n",
     "Linux (none) 6.1.0 #1 SMP armv7l GNU/Linux\n"},
    {"$ not at the edge of a read",
     {"--quiet", "5000", "[a-z]# $"},
     "a# ",
     "ls\r\nb# \r\n",
     "b# \n"},
    {"$ at the end once the line is quiet", {"login: $"}, "boot\r\n", "login: ", "login: \n"},
    {"a group",
     {"--print", "1", "inet ([0-9.]+)"},
     "eth0: inet 10.0",
     ".2.15/24\r\n",
     "10.0.2.15\n"},
    {"one of several",
     {"-e", "Kernel panic", "-e", "login: $"},
     "boot\r\nlog",
     "in: ",
     "2\tlogin: \n"},
};

void PrintTo(const cut_case& c, std::ostream* os)
{
    *os << c.name;
}

class expect_cuts : public testing::TestWithParam<cut_case> {};

TEST_P(expect_cuts, the_match_does_not_depend_on_the_reads)
{
    const cut_case& c = GetParam();
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    std::vector<std::string> args = {"0", "expect", "--timeout", "20"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tool waiting(args, table);
    ASSERT_TRUE(in_session(r, waiting, table));
    r.mark();
    ASSERT_TRUE(r.host_send(c.first));
    ASSERT_TRUE(r.wait_screen(std::string(c.first).substr(std::string(c.first).size() - 2)))
        << r.dump();
    ASSERT_TRUE(r.host_send(c.second));
    EXPECT_EQ(waiting.finish(r, 15000), 0) << waiting.err_text;
    EXPECT_EQ(waiting.out_text, c.printed);
    e2e::end_session(r);
}

INSTANTIATE_TEST_SUITE_P(table, expect_cuts, testing::ValuesIn(cut_cases),
                         [](const testing::TestParamInfo<cut_case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// 64 KiB of `a` without a line end: a back-reference is refused, and a
// pattern that waits against all of it leaves the keyboard, the line and
// F10 as they were.
TEST(expect, a_pattern_never_holds_the_session)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    r.mark();
    ASSERT_TRUE(r.host_send(std::string(64 * 1024, 'a')));
    ASSERT_TRUE(r.wait_screen_bytes(64 * 1024, 20000));

    done refused =
        comdrv(r, {"0", "expect", "--backlog", "--timeout", "3", "(.*)\\1b"}, table, 15000);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("comdrv: port 0: expect: bad pattern: a back-reference (\\1)"),
              std::string::npos)
        << refused.err;

    tool waiting({"0", "expect", "--backlog", "--timeout", "30", "(a|b|c)*z"}, table);
    ASSERT_TRUE(in_session(r, waiting, table));
    r.mark();
    ASSERT_TRUE(r.type("k"));
    ASSERT_TRUE(r.wait_line("k")) << r.dump();
    ASSERT_TRUE(r.host_send("bz"));
    EXPECT_EQ(waiting.finish(r, 15000), 0) << waiting.err_text;
    // A match within the window, ending at the z.
    EXPECT_LE(waiting.out_text.size(), 64u * 1024 + 1);
    EXPECT_GE(waiting.out_text.size(), 3u);
    EXPECT_EQ(waiting.out_text.substr(waiting.out_text.size() -
                                      std::min<size_t>(3, waiting.out_text.size())),
              "bz\n");
    e2e::end_session(r);
}

// 70,002 bytes: START, 4,460 of filler, a line end, and the last 64 KiB
// (y, filler, MID, END). The backlog reaches no further than those, and
// the byte before them decides whether ^ matches at their start.
TEST(expect, the_backlog_is_the_last_64_kib)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    std::string tail = "y" + std::string(65529, 'x') + "MIDEND";
    ASSERT_EQ(tail.size(), 64u * 1024);
    ASSERT_TRUE(r.host_send("START" + std::string(4460, 'x') + "\n" + tail));
    done arrived = comdrv(r, {"0", "expect", "--backlog", "MIDEND"}, table, 15000);
    ASSERT_EQ(arrived.status, 0) << arrived.err;

    done line_start = comdrv(r, {"0", "expect", "--backlog", "^y"}, table);
    EXPECT_EQ(line_start.status, 0) << line_start.err;
    EXPECT_EQ(line_start.out, "y\n");
    done whole = comdrv(r, {"0", "expect", "--backlog", "y(.|\\n)*END"}, table);
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out.size(), tail.size() + 1);

    // What does not match is told by a later pattern that does: the
    // host's !1, once START has had its chance.
    tool start({"0", "expect", "--backlog", "-e", "START(.|\\n)*END", "-e", "!1"}, table);
    ASSERT_TRUE(in_session(r, start, table));
    ASSERT_TRUE(r.host_send("!1"));
    EXPECT_EQ(start.finish(r), 0) << start.err_text;
    EXPECT_EQ(start.out_text, "2\t!1\n");

    // Now the 64 KiB begin with an x after the y: no line starts there.
    tool no_start({"0", "expect", "--backlog", "-e", "^x", "-e", "!2"}, table);
    ASSERT_TRUE(in_session(r, no_start, table));
    ASSERT_TRUE(r.host_send("!2"));
    EXPECT_EQ(no_start.finish(r), 0) << no_start.err_text;
    EXPECT_EQ(no_start.out_text, "2\t!2\n");
    e2e::end_session(r);
}

// The device behind the port's name goes away and later comes back: an
// expect ends at once with status 3, one that waits through the loss
// matches afterwards, and the watches show it as their forms do.
TEST(expect, a_lost_port_ends_an_expect_and_shows_in_a_watch)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB0");
    auto point = [&](const std::string& target) {
        std::string fresh = link + ".new";
        unlink(fresh.c_str());
        return symlink(target.c_str(), fresh.c_str()) == 0 &&
               rename(fresh.c_str(), link.c_str()) == 0;
    };
    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));
    ASSERT_TRUE(point(slave));
    run r;
    ASSERT_TRUE(start_session(r, link));

    tool lost({"0", "expect", "--timeout", "60", "never"}, link);
    tool through({"0", "expect", "--timeout", "60", "--through-loss", "again"}, link);
    tool both({"0", "watch", "--both"}, link);
    tool raw({"0", "watch"}, link);
    for (tool* t : {&lost, &through, &both, &raw})
        ASSERT_TRUE(in_session(r, *t, link));
    ASSERT_EQ(write(master, "before\r\n", 8), 8);
    ASSERT_TRUE(r.wait_screen("before\r\n")) << r.dump();

    ASSERT_EQ(unlink(link.c_str()), 0);
    close(master);
    EXPECT_EQ(lost.finish(r, 15000), 3) << lost.err_text;
    EXPECT_EQ(lost.err_text, "comdrv: port 0: expect: port lost (hung up) before a match\n");
    done later = comdrv(r, {"0", "expect", "--timeout", "60", "x"}, link);
    EXPECT_EQ(later.status, 3);
    EXPECT_NE(later.err.find("--through-loss"), std::string::npos) << later.err;

    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));
    ASSERT_TRUE(point(slave));
    ASSERT_TRUE(r.wait_screen("is back", 15000)) << r.dump();
    ASSERT_EQ(write(master, "again\r\n", 7), 7);
    EXPECT_EQ(through.finish(r, 15000), 0) << through.err_text;
    EXPECT_EQ(through.out_text, "again\n");
    ASSERT_TRUE(r.wait_screen("again\r\n")) << r.dump();
    e2e::end_session(r);
    close(master);

    EXPECT_EQ(both.finish(r), 0);
    EXPECT_EQ(both.out_text, "< before\r\n# port lost (hung up)\n# port back\n< again\r\n");
    EXPECT_EQ(raw.finish(r), 0);
    EXPECT_EQ(raw.out_text, "before\r\nagain\r\n");
}

// A port waited for since the start (a board still being powered) is not
// a lost one: an expect begun before it is there matches what it prints.
TEST(expect, waits_for_a_port_that_is_not_there_yet)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB0");
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", link + ",wait"}}));
    ASSERT_TRUE(r.wait_screen("waiting for it\r\n")) << r.dump();
    tool boot({"0", "expect", "--timeout", "60", "login: $"}, link);
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes("/proc/" + std::to_string(boot.pid) + "/wchan")
                   .find("unix_stream") != std::string::npos;
    })) << boot.finish(r, 1000)
        << boot.err_text;

    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, true));
    ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(r.wait_screen("is there", 15000)) << r.dump();
    ASSERT_EQ(write(master, "buildroot login: ", 17), 17);
    EXPECT_EQ(boot.finish(r, 15000), 0) << boot.err_text;
    EXPECT_EQ(boot.out_text, "login: \n");
    e2e::end_session(r);
    close(master);
}

// Bytes that come a few at a time fill rows of 16; a change of direction
// ends a row.
TEST(watch, hex_rows_are_cut_as_the_log_cuts_them)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    tool hex({"0", "watch", "--both", "--hex"}, table);
    ASSERT_TRUE(in_session(r, hex, table));
    r.mark();
    std::string sent;
    for (int i = 0; i < 10; ++i) {
        std::string piece = std::to_string(i) + ":";
        sent += piece;
        ASSERT_TRUE(r.host_send(piece));
        ASSERT_TRUE(r.wait_screen(sent)) << r.dump();
    }
    ASSERT_TRUE(r.type("k"));
    ASSERT_TRUE(r.wait_line("k"));
    e2e::end_session(r);
    EXPECT_EQ(hex.finish(r), 0);
    EXPECT_EQ(hex.out_text, "< 30 3a 31 3a 32 3a 33 3a 34 3a 35 3a 36 3a 37 3a  0:1:2:3:4:5:6:7:\n"
                            "< 38 3a 39 3a                                      8:9:\n"
                            "> 6b                                               k\n");
}

}  // namespace
