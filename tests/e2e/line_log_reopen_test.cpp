// A record opened on a file that holds one already goes on after it: a
// last line left without its line end (a program killed while it wrote)
// is ended first, and a record whose writer never wrote its end line says
// so once, so that the file always reads line by line. The raw form keeps
// only the bytes and adds nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/hold_steps.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::run;

namespace {

const std::string cut_short = "the record before this ended without its end line";

bool write_file(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool all = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return all;
}

size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// A session on the port with the record at `log` (and `settings`), one
// line received, ended.
void one_session(const std::string& log, const std::string& settings)
{
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + log + "," + settings));
    ASSERT_TRUE(r.host_send("next\r\n"));
    ASSERT_TRUE(r.wait_screen("next")) << r.dump();
    e2e::end_session(r);
}

struct reopen_case {
    const char* name;
    const char* settings;
    const char* before;  // the file as an earlier writer left it
    bool said;           // the record says its writer's end was not written
};

class line_log_reopen : public ::testing::TestWithParam<reopen_case> {};

TEST_P(line_log_reopen, goes_on_after_what_the_file_holds)
{
    const reopen_case& c = GetParam();
    scratch_dir dir;
    std::string log = dir.at("line.log");
    ASSERT_TRUE(write_file(log, c.before));
    one_session(log, c.settings);
    std::string after = e2e::file_bytes(log);
    std::string before = c.before;
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << e2e::visible(after);
    if (std::string(c.settings) == "logformat=raw") {
        // Only the bytes of the line follow.
        EXPECT_EQ(after.substr(before.size()), "next\r\n");
        return;
    }
    // What follows reads line by line, from a line of its own.
    std::string added = after.substr(before.size());
    if (before.back() != '\n') {
        EXPECT_EQ(added.substr(0, 1), "\n") << e2e::visible(after);
        added.erase(0, 1);
    }
    if (std::string(c.settings).find("logstamp") == std::string::npos) {
        EXPECT_EQ(e2e::unstamped_line(added), "") << e2e::visible(after);
    }
    EXPECT_EQ(count_of(after, "# " + cut_short), c.said ? 1u : 0u) << e2e::visible(after);
    // The note comes before the new record's first line.
    if (c.said) {
        EXPECT_LT(after.find(cut_short), after.find("# session start", before.size()))
            << e2e::visible(after);
    }
}

const reopen_case reopen_cases[] = {
    {"a_last_line_cut_short", "logformat=text", "2026-01-02 03:04:05.678 < half a li", true},
    {"a_last_line_cut_short_hex", "logformat=hex", "2026-01-02 03:04:05.678 > 41 42", true},
    {"a_whole_line_but_no_end_line", "logformat=text", "2026-01-02 03:04:05.678 < a whole line\n",
     true},
    {"ended_with_its_end_line", "logformat=text",
     "2026-01-02 03:04:05.678 < a line\n2026-01-02 03:04:06.000 # session end\n", false},
    {"ended_by_a_signal", "logformat=text", "2026-01-02 03:04:06.000 # hold end (SIGTERM)\n",
     false},
    {"ended_by_log_off", "logformat=text", "2026-01-02 03:04:06.000 # log=off: no more is logged\n",
     false},
    // The stamps of another form are read as well.
    {"no_end_line_with_delta_stamps", "logstamp=delta", "+0.250 < a whole line\n", true},
    {"ended_with_start_stamps", "logstamp=start", "00:00:01.250 # session end\n", false},
    // A file that is no record: only a line left open is ended.
    {"not_a_record", "logformat=text", "my own notes\n", false},
    {"not_a_record_left_open", "logformat=text", "my own notes", true},
    {"raw_adds_nothing", "logformat=raw", "bytes cut sh", false},
};

INSTANTIATE_TEST_SUITE_P(, line_log_reopen, ::testing::ValuesIn(reopen_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A session killed outright leaves its record as it was at that moment;
// the next one on the same file goes on from a whole line.
TEST(line_log_reopen_crash, a_session_killed_leaves_a_record_the_next_one_ends_first)
{
    scratch_dir dir;
    std::string log = dir.at("line.log");
    {
        run r;
        ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + log));
        // No line end: the line stays open in the record.
        ASSERT_TRUE(r.host_send("cut off"));
        ASSERT_TRUE(e2e::eventually([&] {
            return e2e::file_bytes(log).find("< cut off") != std::string::npos;
        })) << e2e::visible(e2e::file_bytes(log));
        kill(r.pid(), SIGKILL);
        r.wait_exit();
    }
    one_session(log, "logformat=text");
    std::string after = e2e::file_bytes(log);
    EXPECT_EQ(e2e::unstamped_line(after), "") << e2e::visible(after);
    EXPECT_NE(after.find("< cut off\n"), std::string::npos) << e2e::visible(after);
    EXPECT_EQ(count_of(after, "# " + cut_short), 1u) << e2e::visible(after);
    EXPECT_EQ(count_of(after, "# session start"), 2u) << e2e::visible(after);
    EXPECT_EQ(count_of(after, "# session end"), 1u) << e2e::visible(after);
}

}  // namespace

namespace {

// A log moved to another form in the same file ends with its own end
// line: the new one has nothing to say of it.
TEST(line_log_reopen_moved, another_form_in_the_same_file_is_no_cut_record)
{
    scratch_dir dir;
    std::string log = dir.at("line.log");
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",log=" + log));
    ASSERT_TRUE(r.host_send("before\r\n"));
    ASSERT_TRUE(r.wait_screen("before"));
    e2e::program_result moved = e2e::comdrv({"0", "set", "logformat=hex"}, r.serial_path());
    EXPECT_EQ(moved.status, 0) << moved.err;
    e2e::end_session(r);
    std::string after = e2e::file_bytes(log);
    EXPECT_NE(after.find("# the log goes on in"), std::string::npos) << e2e::visible(after);
    EXPECT_EQ(count_of(after, cut_short), 0u) << e2e::visible(after);
}

}  // namespace
