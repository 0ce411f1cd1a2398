// The port listing tool, run as a user runs it: the built comdrv binary
// with a COMDRV of the test's own, its listing and exit status checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "fake/sleeper.h"

#ifndef SOLKAV_BIN
#error "SOLKAV_BIN must name the solkav binary"
#endif

namespace {

// comdrv is built beside solkav.
std::string comdrv_bin()
{
    return e2e::build_dir() + "/comdrv";
}

using result = e2e::program_result;

// Runs comdrv with these arguments and, when given, COMDRV; every wait
// bounded.
result run_comdrv(const std::vector<std::string>& args,
                  const std::optional<std::string>& comdrv = std::nullopt,
                  const std::map<std::string, std::string>& more_env = {})
{
    std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
    env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
    if (comdrv)
        env.emplace("COMDRV", *comdrv);
    env.insert(more_env.begin(), more_env.end());
    return e2e::run_program(comdrv_bin(), args, env);
}

// A listing row: its columns, which are set apart by two spaces or more,
// joined with " | ", and the detail lines under it, trimmed.
struct row {
    std::string columns;
    std::vector<std::string> details;
};

std::string trim(const std::string& s)
{
    std::size_t a = s.find_first_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a);
}

std::map<std::string, row> rows_of(const std::string& listing)
{
    std::map<std::string, row> rows;
    std::istringstream in(listing);
    std::string line, current;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line[0] == ' ') {
            if (!current.empty())
                rows[current].details.push_back(trim(line));
            continue;
        }
        std::string joined;
        for (std::size_t i = 0; i < line.size();) {
            if (line.compare(i, 2, "  ") == 0) {
                while (i < line.size() && line[i] == ' ')
                    ++i;
                joined += " | ";
            } else {
                joined += line[i++];
            }
        }
        current = line.substr(0, line.find(' '));
        rows[current].columns = joined;
    }
    return rows;
}

std::string self_name()
{
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A pseudo-terminal standing for a serial port. Only the master is held,
// so the slave is free for comdrv to open, unless the test holds it.
class comdrv_listing : public ::testing::Test {
  protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_path = ptsname(master);
    }
    void TearDown() override
    {
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
    }
    int master = -1;
    int slave = -1;
    std::string slave_path;
};

TEST_F(comdrv_listing, lists_each_kind_of_entry_with_its_state)
{
    result r = run_comdrv({}, slave_path + " loop /dev/ttyUSB97,9600 tcp:127.0.0.1:1");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto rows = rows_of(r.out);
    EXPECT_EQ(rows["PORT"].columns, "PORT | STATE | SETTINGS | ENTRY");
    // A free pseudo-terminal, at the settings the kernel gives a new one.
    EXPECT_EQ(rows["0"].columns.substr(0, 14), "0 | present | ") << r.out;
    EXPECT_NE(rows["0"].columns.find(" 8N1 "), std::string::npos) << r.out;
    EXPECT_EQ(rows["0"].columns.substr(rows["0"].columns.rfind(" | ")), " | " + slave_path);
    EXPECT_TRUE(rows["0"].details.empty()) << r.out;

    EXPECT_EQ(rows["1"].columns, "1 | present | - | loop");
    EXPECT_EQ(rows["1"].details,
              std::vector<std::string>{"loopback plug: every byte sent comes back"});

    EXPECT_EQ(rows["2"].columns, "2 | absent | - | /dev/ttyUSB97,9600");
    EXPECT_EQ(rows["2"].details, std::vector<std::string>{"No such file or directory"});

    EXPECT_EQ(rows["3"].columns, "3 | network | - | tcp:127.0.0.1:1");
    ASSERT_EQ(rows["3"].details.size(), 1u) << r.out;
    EXPECT_EQ(rows["3"].details[0].substr(0, 31), "raw TCP to 127.0.0.1 port 1 (no");
}

// "held" is what solkav refuses: a flock, a lock file of a live process,
// the tty's exclusive mode while a program that may have set it has the
// device open. A program that merely has the port open holds nothing
// (solkav opens it beside it): it is shown, under a present port. The
// test holds the pseudo-terminal's master: it is the far end of the line,
// never named, even with the slave open and in exclusive mode (as a
// session killed on it leaves it). Whoever has it, the listing shows what
// the port is set to now, not what the entry will set.
TEST_F(comdrv_listing, held_only_by_a_lock_and_a_mere_open_shown_as_such)
{
    std::string me = "PID " + std::to_string(getpid()) + " (" + self_name() + ")";
    scratch_dir scratch;
    std::string dir = scratch.path;
    std::string link = dir + "/ttyUSB0";
    ASSERT_EQ(symlink(slave_path.c_str(), link.c_str()), 0);
    std::string lock_file = dir + "/LCK.." + slave_path.substr(5);
    lock_file.replace(lock_file.rfind('/'), 1, "_");

    auto exclusive = [](int fd) { ASSERT_EQ(ioctl(fd, TIOCEXCL), 0); };
    struct {
        const char* name;
        std::function<void(int fd)> hold;
        bool other_opens;  // a program other than the far end has it open
        std::string state;
        std::string detail;  // "OTHER" stands for that program
    } cases[] = {
        {"open by the far end", [](int) {}, false, "present", ""},
        {"open", [](int) {}, true, "present", "open by OTHER, without a lock"},
        {"flock", [](int fd) { ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0); }, false, "held",
         "held by " + me},
        {"exclusive, only the far end has it open", exclusive, false, "present", ""},
        {"exclusive, open by another", exclusive, true, "held", "held by OTHER"},
        {"lock file",
         [&](int) {
             char text[16];
             std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
             std::ofstream(lock_file) << text;
         },
         false, "held", "held by " + me},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        struct termios t {};
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cflag |= CRTSCTS;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        c.hold(slave);
        pid_t other = c.other_opens ? start_sleep(slave_path) : 0;
        ASSERT_GE(other, 0);

        result r = run_comdrv({}, link + ",9600", {{"SOLKAV_LOCK_DIR", dir}});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        auto rows = rows_of(r.out);
        EXPECT_EQ(rows["0"].columns, "0 | " + c.state + " | 115200 8N1 rtscts | " + link + ",9600")
            << r.out;
        std::vector<std::string> details = {"device: " + slave_path};
        if (!c.detail.empty()) {
            std::string detail = c.detail;
            std::size_t at = detail.find("OTHER");
            if (at != std::string::npos)
                detail.replace(at, 5, "PID " + std::to_string(other) + " (sleep)");
            details.push_back(detail);
        }
        EXPECT_EQ(rows["0"].details, details) << r.out;

        if (other > 0) {
            kill(other, SIGKILL);
            waitpid(other, nullptr, 0);
        }
        ioctl(slave, TIOCNXCL);
        close(slave);
        slave = -1;
        unlink(lock_file.c_str());
    }
}

TEST(comdrv_tool, malformed_entry_is_named_and_ends_with_status_2)
{
    result r = run_comdrv({}, "loop /dev/ttyS0,fast");
    EXPECT_EQ(r.status, 2);
    auto rows = rows_of(r.out);
    EXPECT_EQ(rows["0"].columns, "0 | present | - | loop");
    EXPECT_EQ(rows["1"].columns, "1 | malformed | - | /dev/ttyS0,fast");
    EXPECT_EQ(rows["1"].details, std::vector<std::string>{"unknown setting \"fast\""});
    EXPECT_EQ(r.err, "comdrv: port 1: /dev/ttyS0,fast: unknown setting \"fast\"\n");
}

// The entry's terminal settings follow what the port has, "vt" for all four.
TEST(comdrv_tool, terminal_settings_are_listed_with_the_others)
{
    result r = run_comdrv({}, "loop,vt loop,echo=off,cr=cr tcp:127.0.0.1:1,keys=vt "
                              "rfc2217:127.0.0.1:1,9600,bs=del,vt,echo=on");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto rows = rows_of(r.out);
    EXPECT_EQ(rows["0"].columns, "0 | present | vt | loop,vt");
    EXPECT_EQ(rows["1"].columns, "1 | present | echo=off cr=cr | loop,echo=off,cr=cr");
    EXPECT_EQ(rows["2"].columns, "2 | network | keys=vt | tcp:127.0.0.1:1,keys=vt");
    EXPECT_EQ(rows["3"].columns, "3 | network | 9600 (asked) cr=cr bs=del keys=vt | "
                                 "rfc2217:127.0.0.1:1,9600,bs=del,vt,echo=on");

    result help = run_comdrv({"--help"});
    for (const char* word : {"echo=off", "cr=cr", "bs=del", "keys=vt", "/dev/ttyUSB0,115200,vt"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// What the far end speaks and the modem lines at the open, after the
// terminal settings; any speed is asked of a server as it is.
TEST(comdrv_tool, far_end_settings_are_listed_after_the_terminal_settings)
{
    result r = run_comdrv({}, "loop,charset=sjis,lf=crlf,vt rfc2217:127.0.0.1:1,74880,dtr=off,"
                              "rts=on,enter=lf loop,charset=latin1,charset=");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto rows = rows_of(r.out);
    EXPECT_EQ(rows["0"].columns,
              "0 | present | vt lf=crlf charset=sjis | loop,charset=sjis,lf=crlf,vt");
    EXPECT_EQ(rows["1"].columns, "1 | network | 74880 (asked) enter=lf dtr=off rts=on | "
                                 "rfc2217:127.0.0.1:1,74880,dtr=off,rts=on,enter=lf");
    EXPECT_EQ(rows["2"].columns, "2 | present | - | loop,charset=latin1,charset=");

    result help = run_comdrv({"--help"});
    for (const char* word : {"lf=crlf", "enter=crlf", "charset=NAME", "dtr=on|off", "74880"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

// solkav's port number is a signed byte: an entry past 127 is listed, and
// marked as out of its reach.
TEST(comdrv_tool, entries_past_127_are_marked_out_of_solkavs_reach)
{
    std::string table;
    for (int i = 0; i < 130; ++i)
        table += "loop ";
    result r = run_comdrv({}, table);
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = rows_of(r.out);
    const std::string mark =
        "solkav cannot reach it: its port numbers go up to 127 (COMDRV=DEVICE solkav)";
    for (const char* port : {"0", "127"})
        EXPECT_EQ(rows[port].details,
                  std::vector<std::string>{"loopback plug: every byte sent comes back"})
            << port;
    for (const char* port : {"128", "129"})
        EXPECT_EQ(rows[port].details,
                  (std::vector<std::string>{"loopback plug: every byte sent comes back", mark}))
            << port;
}

TEST(comdrv_tool, empty_table_says_there_is_no_port)
{
    result r = run_comdrv({}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "COMDRV=\nno serial ports: COMDRV has no entry\n");
    EXPECT_EQ(r.err, "");
}

TEST(comdrv_tool, help_version_and_a_wrong_argument)
{
    result help = run_comdrv({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.substr(0, 48), "Usage: comdrv [--help | --version | --commands]\n");
    for (const char* word : {"COMDRV", "loop", "tcp:HOST:PORT", "rfc2217:HOST:PORT", "rtscts",
                             "xonxoff", "8N1", "cdelay=MS", "ldelay=MS", "Exit status"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    result version = run_comdrv({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "comdrv (solkav 1.0)\n");

    result wrong = run_comdrv({"--list"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, "comdrv: unknown argument '--list'\nTry 'comdrv --help'.\n");
}

}  // namespace
