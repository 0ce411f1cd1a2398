// The stamps of lines, in each form, for the screen, the line's record and
// a watch alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "os/stamp_text.h"

namespace {

// 2026-12-28 06:51:02.137 UTC
constexpr long long at = 1798440662137LL;

struct stamp_case {
    const char* name;
    // POSIX form, where the sign counts westward: "JST-9" is nine hours ahead of UTC and
    // "NST+3:30" three and a half behind, the opposite of the sign in an iso stamp.
    const char* zone;  // TZ
    stamp_form form;
    // Matters for the time form alone in these cases: iso shows its date with false, and start
    // shows none with true.
    bool with_date;
    std::vector<long long> lines;  // each line's first byte, after the start at `at`
    std::vector<std::string> stamps;
};

void PrintTo(const stamp_case& c, std::ostream* os)
{
    *os << c.name;
}

class stamps : public ::testing::TestWithParam<stamp_case> {
  protected:
    // The C library keeps the zone it last read, so unsetting TZ needs a tzset after it, or later
    // tests in this process could still run in the case's zone.
    void TearDown() override
    {
        unsetenv("TZ");
        tzset();
    }
};

TEST_P(stamps, read_as_their_form_says)
{
    const stamp_case& c = GetParam();
    setenv("TZ", c.zone, 1);
    tzset();
    // One clock serves all lines of a case, since a delta needs the previous line's time carried
    // from call to call.
    stamp_clock clock;
    clock.form = c.form;
    clock.with_date = c.with_date;
    clock.start_ms = at;
    std::vector<std::string> shown;
    for (long long ms : c.lines) {
        char text[stamp_text_max];
        // stamp_text returns the length, and the string is built from pointer and length. Both
        // arguments are evaluated before the string is constructed, so text is filled by the time
        // it is copied.
        shown.emplace_back(text, stamp_text(clock, ms, text));
    }
    EXPECT_EQ(shown, c.stamps);
}

INSTANTIATE_TEST_SUITE_P(
    forms, stamps,
    ::testing::Values(
        stamp_case{"time",
                   "UTC0",
                   stamp_form::time,
                   false,
                   {at, at, at + 1, at + 1000},
                   {"06:51:02.137", "06:51:02.137", "06:51:02.138", "06:51:03.137"}},
        stamp_case{"time_with_date",
                   "UTC0",
                   stamp_form::time,
                   true,
                   {at, at + 86400000},
                   {"2026-12-28 06:51:02.137", "2026-12-29 06:51:02.137"}},
        stamp_case{"time_in_the_local_zone",
                   "JST-9",
                   stamp_form::time,
                   true,
                   {at},
                   {"2026-12-28 15:51:02.137"}},
        stamp_case{
            "iso_utc", "UTC0", stamp_form::iso, false, {at}, {"2026-12-28T06:51:02.137+00:00"}},
        stamp_case{
            "iso_east", "JST-9", stamp_form::iso, false, {at}, {"2026-12-28T15:51:02.137+09:00"}},
        stamp_case{"iso_west_half_hour",
                   "NST+3:30",
                   stamp_form::iso,
                   false,
                   {at},
                   {"2026-12-28T03:21:02.137-03:30"}},
        stamp_case{"epoch",
                   "JST-9",
                   stamp_form::epoch,
                   false,
                   {at, at + 863},
                   {"1798440662.137", "1798440663.000"}},
        stamp_case{"delta",
                   "UTC0",
                   stamp_form::delta,
                   false,
                   {at, at + 250, at + 250, at + 61250, at + 61000},
                   {"+0.000", "+0.250", "+0.000", "+61.000", "+0.000"}},
        stamp_case{"start",
                   "UTC0",
                   stamp_form::start,
                   true,
                   {at, at + 1, at + 3723456, at + 360000000},
                   {"00:00:00.000", "00:00:00.001", "01:02:03.456", "100:00:00.000"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A line of the other direction is the previous line for a delta.
TEST(stamp_delta, counts_from_a_line_of_either_direction)
{
    stamp_clock clock;
    clock.form = stamp_form::delta;
    char text[stamp_text_max];
    // The text is dropped; the call is made so that the clock holds this line as the previous one.
    stamp_text(clock, at, text);
    // Moves the previous line to 900 ms without writing a stamp. The next, at 1000, is then 100 ms
    // later; without this call it would read +1.000.
    stamp_note_line(clock, at + 900);
    EXPECT_EQ(std::string(text, stamp_text(clock, at + 1000, text)), "+0.100");
}

// Every word of the settings, and no other.
TEST(stamp_form_words, name_each_form)
{
    struct {
        const char* word;
        bool known;
        stamp_form form;
    } cases[] = {
        {"on", true, stamp_form::time},     {"TIME", true, stamp_form::time},
        {"delta", true, stamp_form::delta}, {"start", true, stamp_form::start},
        {"iso", true, stamp_form::iso},     {"Epoch", true, stamp_form::epoch},
        {"off", false, stamp_form::time},   {"", false, stamp_form::time},
        {"isoo", false, stamp_form::time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        // An unknown word must leave the form as it was, which is why the cases with false expect
        // the time form set here.
        stamp_form form = stamp_form::time;
        EXPECT_EQ(stamp_form_named(c.word, form), c.known);
        EXPECT_EQ(form, c.form);
        if (c.known) {
            // The name given for a form must itself be a word the settings accept.
            EXPECT_TRUE(stamp_form_named(stamp_form_name(form), form));
        }
    }
}

}  // namespace
