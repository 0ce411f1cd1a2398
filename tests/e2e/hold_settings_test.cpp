// Settings of a held line: the line's (speed, frame, flow, the modem
// lines, a BREAK) are the hold's, whoever asks; the terminal's are the
// session's that uses the line through the hold; and a client typing with
// `attach --typed` is paced as `send` is.
#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::hold;
using e2e::run;
using tty_texts::dos_execute;
using tty_texts::dos_prompt;
using tty_texts::dos_return;

std::map<std::string, std::string> session_env(const std::string& table)
{
    return {{"COMDRV", table}, {"PATH", e2e::build_dir() + ":/usr/bin:/bin"}};
}

// Runs an F5 command line and gives what it printed between the framing
// lines.
::testing::AssertionResult f5(run& r, const std::string& line, std::string& output)
{
    ::testing::AssertionResult prompted = e2e::press_until(r, e2e::key_f5, dos_prompt);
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

speed_t line_speed(const run& r)
{
    termios t = r.serial_termios();
    return cfgetospeed(&t);
}

TEST(hold_settings, the_lines_settings_from_an_attached_session_change_the_hold)
{
    run r;
    scratch_dir dir;
    std::string table = r.serial_path() + ",log=" + dir.at("line.log");
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));

    // From an F5 command of the session, with and without the number.
    std::string out;
    ASSERT_TRUE(f5(r, "comdrv set 57600", out));
    EXPECT_NE(out.find("comdrv: port 0: 57600 8N1 none"), std::string::npos) << e2e::visible(out);
    EXPECT_EQ(line_speed(r), B57600);
    ASSERT_TRUE(f5(r, "comdrv 0 set 19200", out));
    EXPECT_NE(out.find("comdrv: port 0: 19200 8N1 none"), std::string::npos) << e2e::visible(out);
    EXPECT_EQ(line_speed(r), B19200);

    // From another shell: the same, through the session.
    e2e::program_result set = e2e::comdrv({"0", "set", "38400,8N1"}, table);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "comdrv: port 0: 38400 8N1 none\n");
    EXPECT_EQ(line_speed(r), B38400);

    // A BREAK and the modem lines are the hold's port's: it answers.
    e2e::program_result brk = e2e::comdrv({"0", "break", "40"}, table);
    EXPECT_EQ(brk.status, 2);
    EXPECT_EQ(brk.err, "comdrv: port 0: a pseudo-terminal carries no BREAK\n");
    e2e::program_result lines = e2e::comdrv({"0", "lines"}, table);
    EXPECT_EQ(lines.status, 2);
    EXPECT_EQ(lines.err, "comdrv: port 0: a pseudo-terminal has no modem lines\n");
    // So is the RS-485 mode.
    e2e::program_result rs485 = e2e::comdrv({"0", "set", "rs485"}, table);
    EXPECT_EQ(rs485.status, 2);
    EXPECT_EQ(rs485.err, "comdrv: port 0: rs485 not set: a pseudo-terminal has no RS-485 mode\n");

    e2e::end_session(r);
    // The hold keeps the speed after the session.
    EXPECT_EQ(line_speed(r), B38400);
    std::string rec = e2e::record(dir);
    EXPECT_NE(rec.find("settings changed: 57600"), std::string::npos) << rec;
    EXPECT_NE(rec.find("settings changed: 38400,8N1"), std::string::npos) << rec;
}

// The record is the hold's: log= and logformat= from an attached session
// change the hold's record, and `comdrv log` names the hold's file; the
// session keeps none of its own.
TEST(hold_settings, the_records_settings_from_an_attached_session_change_the_holds_record)
{
    run r;
    scratch_dir dir;
    std::string first = dir.at("line.log");
    std::string second = dir.at("second.log");
    std::string table = r.serial_path() + ",log=" + first;
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));

    e2e::program_result log = e2e::comdrv({"0", "log"}, table);
    EXPECT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out, "comdrv: port 0: log " + first + "\n");
    // From an F5 command of the session: the hold's record moves.
    std::string out;
    ASSERT_TRUE(f5(r, "comdrv set log=" + second + "; echo status=$?", out));
    EXPECT_NE(out.find("status=0"), std::string::npos) << e2e::visible(out);
    log = e2e::comdrv({"0", "log"}, table);
    EXPECT_EQ(log.out, "comdrv: port 0: log " + second + "\n") << log.err;
    // A path the hold cannot open is refused with the hold's reason, and
    // the record stays where it is.
    e2e::program_result bad =
        e2e::comdrv({"0", "set", "logformat=hex,log=" + dir.at("none/x.log")}, table);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err,
              "comdrv: port 0: log: " + dir.at("none/x.log") + ": No such file or directory\n");
    // With a setting of the session's: each part where it belongs.
    e2e::program_result both = e2e::comdrv({"0", "set", "echo=on,logformat=hex"}, table);
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("echo=on"), std::string::npos) << both.out;
    e2e::end_session(r);

    // The hold records on in the second file, in hex, after the session.
    ASSERT_TRUE(r.host_send("AB"));
    EXPECT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes(second).find("< 41 42 ") != std::string::npos;
    })) << e2e::visible(e2e::file_bytes(second));
    std::string one = e2e::file_bytes(first);
    EXPECT_NE(one.find("# the log goes on in " + second), std::string::npos) << e2e::visible(one);
    std::string two = e2e::file_bytes(second);
    EXPECT_EQ(two.find("solkav "), std::string::npos) << e2e::visible(two);
    EXPECT_NE(two.find("log start (the session is under way): comdrv "), std::string::npos)
        << e2e::visible(two);
}

// What the counts say up to when they were counted from.
std::string counts(const std::string& stats)
{
    return stats.substr(0, stats.find("counted since"));
}

// The queues and the counts are the hold's: flush and stats through an
// attached session answer for the hold's line.
TEST(hold_settings, flush_and_stats_through_an_attached_session_are_the_holds)
{
    run r;
    std::string table = r.serial_path() + ",xonxoff";
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));
    // The far end holds the line back: what is sent waits in the hold.
    ASSERT_TRUE(r.host_send("\x13"));
    ASSERT_TRUE(r.host_send("in\r\n"));
    ASSERT_TRUE(r.wait_screen("in")) << r.dump();
    e2e::program_result sent = e2e::comdrv({"0", "send", "waiting"}, table);
    EXPECT_EQ(sent.status, 0) << sent.err;
    std::string flushed;
    EXPECT_TRUE(e2e::eventually([&] {
        e2e::program_result flush = e2e::comdrv({"0", "flush"}, table);
        flushed = flush.out + flush.err;
        return flush.status == 0 && flushed.find("flushed ") != std::string::npos &&
               flushed.find(" and 0 to send") == std::string::npos;
    })) << flushed;
    ASSERT_TRUE(r.host_send("\x11"));
    e2e::program_result through = e2e::comdrv({"0", "stats"}, table);
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_NE(through.out.find("received "), std::string::npos) << through.out;
    e2e::end_session(r);
    // Now the hold answers itself: the same counts.
    e2e::program_result held = e2e::comdrv({"0", "stats"}, table);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(counts(through.out), counts(held.out));
}

TEST(hold_settings, the_terminals_settings_are_the_sessions)
{
    run r;
    std::string table = r.serial_path();
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    ASSERT_TRUE(e2e::start_session(r, table, {}, session_env(table)));
    e2e::program_result set = e2e::comdrv({"0", "set", "echo=on"}, table);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_NE(set.out.find("echo=on"), std::string::npos) << set.out;
    // The session echoes what is typed from now on; the far end does not.
    r.mark();
    ASSERT_TRUE(r.type("q"));
    ASSERT_TRUE(r.wait_line("q")) << r.dump();
    ASSERT_TRUE(r.wait_screen("q")) << r.dump();
    e2e::end_session(r);
}

// When each of the next `count` bytes reached the host, in milliseconds
// from the first.
std::vector<double> arrival_times(run& r, size_t count)
{
    using clock_type = std::chrono::steady_clock;
    std::vector<double> times;
    size_t start = r.line.size();
    auto first = clock_type::now();
    for (size_t seen = 0; seen < count;) {
        if (!r.wait_line_bytes(seen + 1, 3000))
            break;
        auto now = clock_type::now();
        if (times.empty())
            first = now;
        for (size_t have = r.line.size() - start; seen < have && seen < count; ++seen)
            times.push_back(std::chrono::duration<double, std::milli>(now - first).count());
    }
    return times;
}

TEST(hold_settings, attach_typed_is_paced_as_send_and_loses_nothing_at_its_end)
{
    run r;
    std::string table = r.serial_path() + ",cdelay=60,enter=crlf";
    hold h(table);
    ASSERT_TRUE(h.ready()) << h.err_text;
    r.mark();
    {
        e2e::attached typed(table, {"--typed"});
        ASSERT_TRUE(typed.write_in("abc\n"));
        // The end of its input comes before the line took it all.
        EXPECT_EQ(typed.finish(), 0);
    }
    std::vector<double> t = arrival_times(r, 5);
    ASSERT_EQ(t.size(), 5u) << e2e::visible(r.new_line());
    EXPECT_EQ(r.new_line(), "abc\r\n");
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i] - t[i - 1], 40.0) << "byte " << i;
}

}  // namespace
