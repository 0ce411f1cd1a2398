// comdrv watch beside the person: several sessions in one view, each line
// whole and marked with its port, and many watchers of one session, each
// getting every byte of a burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/comdrv_background.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::comdrv_background;
using e2e::run;
using e2e::start_session;

namespace e2e {
const std::string& test_lock_dir();
}

namespace {

e2e::program_result comdrv(const std::vector<std::string>& args, const std::string& table)
{
    std::map<std::string, std::string> env = {
        {"COMDRV", table}, {"SOLKAV_LOCK_DIR", e2e::test_lock_dir()}, {"PATH", "/usr/bin:/bin"}};
    env.insert(e2e::no_port_files().begin(), e2e::no_port_files().end());
    return e2e::run_program(e2e::build_dir() + "/comdrv", args, env);
}

// Each line of `text` without the stamp after its port: "0: < boot\r".
std::vector<std::string> unstamped(const std::string& text)
{
    static const std::regex stamped("^([01]: )[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                    "\\.[0-9]{3} ([\\s\\S]*)$");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        std::smatch m;
        lines.push_back(std::regex_match(line, m, stamped) ? m[1].str() + m[2].str()
                                                           : "unstamped: " + line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Two sessions on two hosts, watched at once: whole lines in the order
// they are read, a prompt held until its session is quiet (so that the
// other session's line is not cut by it), each marked with its port, with
// its own stamp when asked; the watch goes on while one session remains.
TEST(watch, several_ports_in_one_view_line_by_line)
{
    run a, b;
    ASSERT_TRUE(start_session(a));
    ASSERT_TRUE(start_session(b));
    std::string table = a.serial_path() + " " + b.serial_path();
    comdrv_background lines({"watch", "0", "1", "--prefix"}, table);
    comdrv_background stamped({"watch", "0", "1", "--prefix", "--stamp", "--both"}, table);
    comdrv_background one({"watch", "1"}, table);
    // Each has asked its sessions once it waits for them; a request each
    // session answers after that shows it has taken theirs.
    ASSERT_TRUE(lines.waits_in("poll"));
    ASSERT_TRUE(stamped.waits_in("poll"));
    ASSERT_TRUE(one.waits_in("unix_stream"));
    for (const char* port : {"0", "1"})
        ASSERT_EQ(comdrv({port, "set", "cdelay=0"}, table).status, 0);

    ASSERT_TRUE(a.host_send("boot A\r\nA> "));
    ASSERT_TRUE(lines.wait_out("0: boot A\r\n", {&a, &b})) << lines.out_text;
    ASSERT_TRUE(b.host_send("boot B\r\n"));
    ASSERT_TRUE(lines.wait_out("1: boot B\r\n", {&a, &b})) << lines.out_text;
    // The prompt, quiet for a second, is shown as a line of its own.
    ASSERT_TRUE(lines.wait_out("0: A> \n", {&a, &b}, 10000)) << lines.out_text;
    ASSERT_TRUE(a.type("x"));
    ASSERT_TRUE(a.wait_line("x"));
    e2e::end_session(a);
    ASSERT_TRUE(lines.wait_out("0: # the session ended\n", {&b})) << lines.out_text;
    ASSERT_TRUE(b.host_send("after\r\n"));
    ASSERT_TRUE(lines.wait_out("1: after\r\n", {&b})) << lines.out_text;
    e2e::end_session(b);

    EXPECT_EQ(lines.finish({}), 0) << lines.err_text;
    // B's line came while A's prompt was held, or (on a slow machine) after
    // it was cut: whole lines either way.
    std::string held_first = "0: boot A\r\n1: boot B\r\n0: A> \n";
    std::string cut_first = "0: boot A\r\n0: A> \n1: boot B\r\n";
    std::string rest = "0: # the session ended\n1: after\r\n1: # the session ended\n";
    EXPECT_TRUE(lines.out_text == held_first + rest || lines.out_text == cut_first + rest)
        << e2e::visible(lines.out_text);

    EXPECT_EQ(stamped.finish({}), 0) << stamped.err_text;
    std::vector<std::string> got = unstamped(stamped.out_text);
    std::vector<std::string> held = {
        "0: < boot A\r", "1: < boot B\r",         "0: < A> ", "0: > x", "0: # the session ended",
        "1: < after\r",  "1: # the session ended"};
    std::vector<std::string> cut = held;
    std::swap(cut[1], cut[2]);
    EXPECT_TRUE(got == held || got == cut) << e2e::visible(stamped.out_text);

    EXPECT_EQ(one.finish({}), 0) << one.err_text;
    EXPECT_EQ(one.out_text, "boot B\r\nafter\r\n");
}

// A far end that never ends its line (and never pauses long enough for
// the line to count as quiet) is shown in pieces of 4096 bytes, each a
// line with its port: the watch neither hides it nor keeps all of it.
TEST(watch, a_line_that_never_ends_is_shown_in_pieces)
{
    run a;
    ASSERT_TRUE(start_session(a));
    std::string table = a.serial_path();
    comdrv_background lines({"watch", "0", "--prefix"}, table);
    ASSERT_TRUE(lines.waits_in("unix_stream"));
    ASSERT_EQ(comdrv({"0", "set", "cdelay=0"}, table).status, 0);

    ASSERT_TRUE(a.host_send(std::string(10000, 'a')));
    std::string piece = "0: " + std::string(4096, 'a') + "\n";
    ASSERT_TRUE(lines.wait_out(piece + piece + "0: " + std::string(1808, 'a') + "\n", {&a}, 10000))
        << lines.out_text.size();
    e2e::end_session(a);
    EXPECT_EQ(lines.finish({}), 0) << lines.err_text;
}

// Ports after watch are taken as for every command: a slip is refused
// before any session is asked.
TEST(watch, several_ports_refused_before_any_is_watched)
{
    run a;
    ASSERT_TRUE(start_session(a));
    std::string table = a.serial_path() + " loop";
    const std::string usage = "\nTry 'comdrv --help'.\n";
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"watch", "0", "0"}, "comdrv: watch: port 0 is named twice" + usage},
        {{"0", "watch", "1"},
         "comdrv: watch: name the ports after watch, or one before it, not both" + usage},
        {{"watch", "0", "--bogus"},
         "comdrv: watch takes ports, --both, --hex, --stamp[=FORM], --backlog and --prefix" +
             usage},
        {{"watch", "0", "1"}, "comdrv: port 1: no solkav session holds this port\n"},
        {{"watch", "0", "7"},
         "comdrv: no port 7 in the table (comdrv lists it), and no session on port 7 (comdrv "
         "sessions lists them)\n"},
    };
    for (const auto& c : cases) {
        e2e::program_result got = comdrv(c.args, table);
        EXPECT_EQ(got.status, 2) << c.args[1];
        EXPECT_EQ(got.out, "") << c.args[1];
        EXPECT_EQ(got.err, c.err) << c.args[1];
    }
    e2e::end_session(a);
}

// Eight watchers of one session, half of them of both directions, through
// a burst of 4 MiB: each gets every byte once, in its form; and a line on
// a quiet line reaches them while the session goes on.
TEST(watch, eight_watchers_each_get_every_byte)
{
    scratch_dir dir;
    run r;
    ASSERT_TRUE(start_session(r));
    std::string table = r.serial_path();
    std::vector<std::unique_ptr<comdrv_background>> watchers;
    for (int i = 0; i < 8; ++i) {
        std::vector<std::string> args = {"0", "watch"};
        if (i % 2 == 1)
            args.push_back("--both");
        watchers.push_back(
            std::make_unique<comdrv_background>(args, table, dir.at("w" + std::to_string(i))));
    }
    for (auto& w : watchers)
        ASSERT_TRUE(w->waits_in("unix_stream"));
    ASSERT_EQ(comdrv({"0", "set", "cdelay=0"}, table).status, 0);

    auto size_of = [&](int i) {
        std::error_code e;
        auto n = std::filesystem::file_size(dir.at("w" + std::to_string(i)), e);
        return e ? size_t{0} : static_cast<size_t>(n);
    };
    ASSERT_TRUE(r.host_send("first\n"));
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(e2e::eventually([&] { return size_of(i) >= (i % 2 ? 8u : 6u); })) << i;
    ASSERT_TRUE(r.wait_screen("first\n")) << r.dump();
    r.mark();

    std::string data, marked;
    unsigned seed = 11;
    while (data.size() < (4u << 20)) {
        std::string line;
        for (int i = 0; i < 79; ++i) {
            seed = seed * 1103515245u + 12345u;
            line += static_cast<char>('!' + (seed >> 16) % 90);
        }
        data += line + "\n";
        marked += "< " + line + "\n";
    }
    // The host keeps every watcher within 128 KiB of the line, so that a
    // loaded machine never lets one fall the 256 KiB that would drop it.
    auto slowest = [&] {
        size_t least = SIZE_MAX;
        for (int i = 0; i < 8; ++i) {
            size_t n = size_of(i);
            least = std::min(least, i % 2 ? n * 80 / 82 : n);
        }
        return least;
    };
    for (size_t at = 0; at < data.size(); at += 64 * 1024) {
        ASSERT_TRUE(e2e::eventually([&] { return slowest() + 128 * 1024 >= at; }, 30000))
            << "a watcher stopped at " << slowest();
        ASSERT_TRUE(r.host_send(std::string_view(data).substr(at, 64 * 1024))) << at;
    }
    ASSERT_TRUE(r.wait_screen_bytes(data.size(), 30000));
    ASSERT_TRUE(r.settle_received());
    e2e::end_session(r);
    std::string s(1, e2e::sentinel);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(watchers[i]->finish({}), 0) << i << ": " << watchers[i]->err_text;
        std::string want = i % 2 ? "< first\n" + marked + "< " + s : "first\n" + data + s;
        EXPECT_TRUE(e2e::file_bytes(dir.at("w" + std::to_string(i))) == want) << i;
    }
}

}  // namespace
