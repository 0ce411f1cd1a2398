// Transmit pacing: the driver keeps the port from taking the next byte
// until the pause after the last one has passed, for typed keys and
// uploads alike. Spacing is measured on the host side, leniently.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "fake/scratch_dir.h"

namespace {

using e2e::run;
using clock_type = std::chrono::steady_clock;

using tty_texts::guidance_end;

// When each of the next `count` bytes reached the host, in milliseconds
// from the first.
std::vector<double> arrival_times(run& r, size_t count)
{
    std::vector<double> times;
    size_t start = r.line.size();
    size_t marked = r.line.size() - r.new_line().size();
    auto first = clock_type::now();
    for (size_t seen = 0; seen < count;) {
        if (!r.wait_line_bytes(start - marked + seen + 1, 3000))
            break;
        auto now = clock_type::now();
        size_t have = r.line.size() - start;
        if (times.empty())
            first = now;
        for (; seen < have && seen < count; ++seen)
            times.push_back(std::chrono::duration<double, std::milli>(now - first).count());
    }
    return times;
}

TEST(pacing, typed_keys_leave_at_the_character_pause)
{
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path() + ",cdelay=60"}}));
    ASSERT_TRUE(r.wait_screen(guidance_end)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("abcd"));
    std::vector<double> t = arrival_times(r, 4);
    ASSERT_EQ(t.size(), 4u) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_EQ(r.new_line(), "abcd");
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i] - t[i - 1], 40.0) << "byte " << i;
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0);
}

TEST(pacing, upload_pauses_after_each_line)
{
    scratch_dir dir;
    std::string file = dir.at("lines.txt");
    std::ofstream(file) << "one\ntwo\nthree\n";

    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path() + ",ldelay=150"}}));
    ASSERT_TRUE(r.wait_screen(guidance_end)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type(e2e::key_f1));
    ASSERT_TRUE(r.wait_screen(tty_texts::upload_prompt)) << r.dump();
    ASSERT_TRUE(r.type(file + "\r"));
    std::vector<double> t = arrival_times(r, 14);
    ASSERT_EQ(t.size(), 14u) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_EQ(r.new_line(), "one\rtwo\rthree\r");
    // the bytes of a line go out together; each CR is followed by the pause
    EXPECT_LT(t[2] - t[0], 100.0);
    EXPECT_GE(t[4] - t[3], 110.0);
    EXPECT_GE(t[8] - t[7], 110.0);
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0);
}

}  // namespace
