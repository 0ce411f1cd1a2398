// The line's record (log=PATH): a whole session on a pty host in each
// form, holding every byte in order with its direction and stamps that
// never go back, bytes that came while a question held the screen among
// them; a log that cannot be written given up with one line while the
// session goes on; and comdrv naming and moving the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::run;

namespace {

// What crossed the line, in order: '<' from it, '>' to it.
using chunks = std::vector<std::pair<char, std::string>>;

const size_t stamp_size = 23;  // 2026-12-21 06:51:02.137

struct log_line {
    std::string stamp;
    char mark;
    std::string rest;
};

// The lines of a text or hex log; a line that is not "STAMP M rest" fails.
std::vector<log_line> lines_of(const std::string& log)
{
    std::vector<log_line> lines;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "the log ends inside a line";
        if (end == std::string::npos)
            break;
        std::string line = log.substr(at, end - at);
        at = end + 1;
        bool framed = line.size() >= stamp_size + 3 && line[4] == '-' && line[10] == ' ' &&
                      line[19] == '.' && line[stamp_size] == ' ' && line[stamp_size + 2] == ' ';
        EXPECT_TRUE(framed) << e2e::visible(line);
        if (framed)
            lines.push_back(
                {line.substr(0, stamp_size), line[stamp_size + 1], line.substr(stamp_size + 3)});
    }
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i - 1].stamp, lines[i].stamp) << "a stamp goes back";
    return lines;
}

// Adjacent bytes of one direction made one chunk.
chunks merged(const chunks& in)
{
    chunks out;
    for (const auto& c : in) {
        if (!out.empty() && out.back().first == c.first)
            out.back().second += c.second;
        else
            out.push_back(c);
    }
    return out;
}

std::vector<std::string> events_of(const std::vector<log_line>& lines)
{
    std::vector<std::string> events;
    for (const log_line& l : lines)
        if (l.mark == '#')
            events.push_back(l.rest.substr(0, l.rest.find_first_of(":(")));
    return events;
}

chunks hex_bytes(const std::vector<log_line>& lines)
{
    chunks out;
    for (const log_line& l : lines) {
        if (l.mark == '#')
            continue;
        std::string bytes;
        for (size_t i = 0; i + 2 <= l.rest.size() && l.rest[i] != ' '; i += 3)
            bytes += static_cast<char>(std::stoi(l.rest.substr(i, 2), nullptr, 16));
        out.push_back({l.mark, bytes});
    }
    return merged(out);
}

std::vector<std::string> text_lines(const std::vector<log_line>& lines)
{
    std::vector<std::string> out;
    for (const log_line& l : lines)
        if (l.mark != '#')
            out.push_back(l.mark + " "s + l.rest);
    return out;
}

std::string build_dir()
{
    std::string solkav = SOLKAV_BIN;
    return solkav.substr(0, solkav.rfind('/'));
}

// comdrv on the search path of the session's F5 commands.
std::map<std::string, std::string> session_env()
{
    const char* path = std::getenv("PATH");
    return {{"PATH", build_dir() + ":" + (path ? path : "/usr/bin:/bin")}};
}

class line_log_forms : public ::testing::TestWithParam<const char*> {};

// Host text with escape sequences, typed keys, an upload, text that comes
// while the capture question waits, an F5 command that writes and reads
// the lent line, more host text, and SIGTERM.
TEST_P(line_log_forms, hold_the_whole_session_in_order)
{
    const std::string form = GetParam();
    scratch_dir dir;
    std::string log = dir.at("line.log");
    std::string upload = dir.write("up.txt", "line one\r\nline two\r\n");
    dir.write("cap", "old");
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + log + ",logformat=" + form));

    ASSERT_TRUE(r.host_send("login: \x1b[1mbold\x1b[0m\r\n"));
    ASSERT_TRUE(r.wait_screen("\x1b[0m\r\n"));
    ASSERT_TRUE(r.type("root\r"));
    ASSERT_TRUE(r.wait_line("root\r"));
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f1, tty_texts::upload_prompt));
    ASSERT_TRUE(r.type(upload + "\r"));
    ASSERT_TRUE(r.wait_line("line two\r"));

    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::capture_prompt));
    ASSERT_TRUE(e2e::press_until(r, dir.at("cap") + "\r", tty_texts::exist_question));
    ASSERT_TRUE(r.host_send("during the question\r\n"));
    // In the log while the question still holds the screen.
    EXPECT_TRUE(e2e::eventually([&] {
        return dir.read("line.log").find("question") != std::string::npos || form == "hex";
    })) << e2e::visible(dir.read("line.log"));
    ASSERT_TRUE(e2e::press_until(r, "\x1b", "during the question"));

    dir.write("cmd", "printf cmd-out >\"$SOLKAV_LINE\"; head -c 6 <\"$SOLKAV_LINE\" >" +
                         dir.at("got") + "\n");
    ASSERT_TRUE(e2e::start_command(r, "sh " + dir.at("cmd")));
    ASSERT_TRUE(r.wait_line("cmd-out"));
    ASSERT_TRUE(r.host_send("to-cmd"));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
    EXPECT_BYTES(dir.read("got"), "to-cmd");

    ASSERT_TRUE(r.host_send("last\r\n"));
    ASSERT_TRUE(r.wait_screen("last\r\n"));
    kill(r.pid(), SIGTERM);
    EXPECT_EQ(r.wait_exit(), 128 + SIGTERM) << r.dump();

    const chunks crossed = {
        {'<', "login: \x1b[1mbold\x1b[0m\r\n"},
        {'>', "root\rline one\rline two\r"},
        {'<', "during the question\r\n"},
        {'>', "cmd-out"},
        {'<', "to-cmd"
              "last\r\n"},
    };
    std::string written = dir.read("line.log");
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (form == "raw") {
        std::string all;
        for (const auto& c : crossed)
            all += c.second;
        EXPECT_BYTES(written, all);
        return;
    }
    std::vector<log_line> lines = lines_of(written);
    EXPECT_EQ(events_of(lines),
              (std::vector<std::string>{"session start", "command started on the lent line ",
                                        "command ended on the lent line", "session end "}))
        << e2e::visible(written);
    EXPECT_NE(written.find("# session end (SIGTERM)\n"), std::string::npos);
    if (form == "hex") {
        EXPECT_EQ(hex_bytes(lines), crossed) << e2e::visible(written);
        return;
    }
    EXPECT_EQ(text_lines(lines), (std::vector<std::string>{"< login: bold", "> root", "> line one",
                                                           "> line two", "< during the question",
                                                           "> cmd-out", "< to-cmd", "< last"}))
        << e2e::visible(written);
}

INSTANTIATE_TEST_SUITE_P(forms, line_log_forms, ::testing::Values("text", "hex", "raw"),
                         [](const auto& info) { return std::string(info.param); });

// The device goes away and a new one comes under its name: the log says
// so between the bytes before and after, and goes on.
TEST(line_log_port, is_lost_and_back_between_the_bytes)
{
    scratch_dir dir;
    std::string link = dir.at("ttyUSB0");
    std::string log = dir.at("line.log");
    int master = -1;
    std::string slave;
    ASSERT_TRUE(e2e::open_device_pty(master, slave, false));
    ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
    run r;
    ASSERT_TRUE(e2e::start_session(r, link + ",log=" + log));
    ASSERT_EQ(write(master, "before\r\n", 8), 8);
    ASSERT_TRUE(r.wait_screen("before\r\n"));
    ASSERT_EQ(unlink(link.c_str()), 0);
    close(master);
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 lost (hung up)")) << r.dump();
    ASSERT_TRUE(e2e::open_device_pty(master, slave, false));
    ASSERT_EQ(symlink(slave.c_str(), link.c_str()), 0);
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is back")) << r.dump();
    ASSERT_EQ(write(master, "after\r\n", 7), 7);
    ASSERT_TRUE(r.wait_screen("after\r\n"));
    e2e::end_session(r);
    close(master);

    std::vector<log_line> lines = lines_of(e2e::file_bytes(log));
    std::vector<std::string> seen;
    for (const log_line& l : lines)
        seen.push_back(l.mark + " "s + l.rest.substr(0, l.rest.find(':')));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"# session start", "< before", "# port lost (hung up)",
                                        "# port back", "< after", "# session end"}))
        << e2e::visible(e2e::file_bytes(log));
}

// ---- a log that takes nothing ----

// A small tmpfs, unmounted again however the test ends.
struct small_disk {
    std::string path;
    bool mounted = false;
    explicit small_disk(const std::string& where) : path(where)
    {
        mounted = mkdir(path.c_str(), 0700) == 0 &&
                  mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16k,mode=0700") == 0;
    }
    ~small_disk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
};

enum class bad_log { fifo_nobody_opens, fifo_nobody_reads, full_disk };

struct bad_case {
    const char* name;
    bad_log kind;
    const char* reason;
};

void PrintTo(const bad_case& c, std::ostream* os)
{
    *os << c.name;
}

class line_log_given_up : public ::testing::TestWithParam<bad_case> {};

// One line says why, the session shows everything and the keyboard works.
TEST_P(line_log_given_up, with_one_line_and_the_session_goes_on)
{
    const bad_case& c = GetParam();
    scratch_dir dir;
    std::string log = dir.at("log");
    int reader = -1;
    small_disk disk(dir.at("small"));
    if (c.kind == bad_log::full_disk) {
        if (!disk.mounted)
            GTEST_SKIP() << "no small tmpfs for a full disk (mounting needs root): "
                         << std::strerror(errno);
        log = disk.path + "/log";
    } else {
        ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
        if (c.kind == bad_log::fifo_nobody_reads)
            reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    std::string text;
    for (int i = 0; text.size() < 256 * 1024; ++i)
        text += "line " + std::to_string(i) + " of the host's text\r\n";
    {
        run r;
        ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + log));
        std::string said = "comdrv: port 0: log: " + log + ": " + c.reason + "; no more is logged";
        ASSERT_TRUE(r.host_send(text));
        // Said as soon as it is known: an open that fails, before the
        // guidance box has ended.
        EXPECT_TRUE(e2e::eventually(
            [&] {
                r.read_some(10);
                return r.screen.find(said) != std::string::npos;
            },
            3 * 3000))
            << r.dump();
        ASSERT_TRUE(r.settle_received(5000)) << r.dump();
        std::string screen = r.new_screen();
        size_t at = screen.find(said);
        if (at != std::string::npos)
            screen.erase(at - 2, said.size() + 4);  // "\r\n" said "\r\n"
        EXPECT_EQ(screen, e2e::shown(text)) << "once said, and nothing else lost";
        ASSERT_TRUE(e2e::press_until(r, "k", "k"));
        ASSERT_TRUE(r.wait_line("k"));
        EXPECT_EQ(r.screen.find(said), r.screen.rfind(said)) << "said once";
        e2e::end_session(r);
    }
    if (reader >= 0)
        close(reader);
}

INSTANTIATE_TEST_SUITE_P(cases, line_log_given_up,
                         ::testing::Values(bad_case{"fifo_nobody_opens", bad_log::fifo_nobody_opens,
                                                    "a FIFO that nobody reads"},
                                           bad_case{"fifo_nobody_reads", bad_log::fifo_nobody_reads,
                                                    "it took nothing for 3 s"},
                                           bad_case{"full_disk", bad_log::full_disk,
                                                    "No space left on device"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- comdrv and the log ----

// comdrv log names the file; comdrv set moves the log into a directory,
// where it goes on in a file named for the port and the day, and log=off
// ends it.
TEST(line_log_control, comdrv_names_moves_and_ends_the_log)
{
    scratch_dir dir;
    std::string first = dir.at("first.log");
    std::string logs = dir.at("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + first, {}, session_env()));
    std::string port = r.serial_path().substr(5);  // pts/N
    for (char& ch : port)
        if (ch == '/')
            ch = '-';

    ASSERT_TRUE(e2e::start_command(r, "comdrv log; comdrv set log=" + logs + "; comdrv log"));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
    EXPECT_NE(r.screen.find("comdrv: port 0: log " + first + "\r\n"), std::string::npos)
        << r.dump();
    size_t named = r.screen.find("comdrv: port 0: log " + logs + "/" + port + "-");
    ASSERT_NE(named, std::string::npos) << r.dump();
    std::string second = r.screen.substr(named + 20, r.screen.find('\r', named) - named - 20);
    ASSERT_TRUE(r.host_send("into the second\r\n"));
    ASSERT_TRUE(r.wait_screen("into the second"));

    ASSERT_TRUE(e2e::start_command(r, "comdrv set log=off; comdrv log; echo $?"));
    ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
    EXPECT_NE(r.screen.find(tty_texts::dos_execute + "2\r\n"), std::string::npos) << r.dump();
    EXPECT_NE(r.err.find("comdrv: port 0: no log is kept (log=PATH starts one)\n"),
              std::string::npos)
        << r.dump();
    e2e::end_session(r);

    std::vector<log_line> one = lines_of(e2e::file_bytes(first));
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.back().rest, "the log goes on in " + logs);
    std::vector<log_line> two = lines_of(e2e::file_bytes(second));
    EXPECT_EQ(events_of(two),
              (std::vector<std::string>{"log start ", "command ended on the lent line",
                                        "command started on the lent line ", "settings changed",
                                        "log=off"}))
        << e2e::visible(e2e::file_bytes(second));
    EXPECT_EQ(text_lines(two), (std::vector<std::string>{"< into the second"}));
}

}  // namespace

namespace {

// log=~ is the home directory, as ~/ is: a file named for the port and the
// day in it, never a file named ~.
TEST(line_log_home, alone_is_the_home_directory)
{
    scratch_dir home;
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=~", {}, {{"HOME", home.path}}));
    ASSERT_TRUE(r.host_send("at home\r\n"));
    ASSERT_TRUE(r.wait_screen("at home\r\n"));
    e2e::end_session(r);
    std::string port = r.serial_path().substr(5);  // pts/N
    for (char& ch : port)
        if (ch == '/')
            ch = '-';
    std::string logged;
    for (const auto& f : std::filesystem::directory_iterator(home.path)) {
        std::string name = f.path().filename().string();
        EXPECT_EQ(name.rfind(port + "-", 0), 0u) << name;
        logged += e2e::file_bytes(f.path().string());
    }
    EXPECT_NE(logged.find("< at home\n"), std::string::npos) << e2e::visible(logged);
}

}  // namespace
