// The pattern matcher: what it matches, the same whatever the cuts of the
// bytes, what it refuses, and that its work per byte stays bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comdrv/pattern/pattern_match.h"

namespace {

// Exercises a matcher that takes its bytes in pieces and keeps its state between them. Patterns
// are compiled into a program, a search is begun on it, and bytes are fed until the search is done
// or the data runs out; ending the data then settles a match still held at its edge. The search
// reports stream positions, which run() turns back into text. Tables drive the plain match and
// refusal cases, while the tests of work and budget make the same calls by hand because they must
// watch the budget fall or run out.
struct found {
    bool matched = false;
    std::string text;
    std::string group;
    int pattern = -1;
};

// Feeds `data` in pieces of `cut` bytes (0: at once), then ends the data
// when `ends` (the line went quiet).
found run(const std::vector<std::string>& patterns, const std::string& data, size_t cut,
          bool ends = true, int group = 0, int before = -1, uint64_t window = 0)
{
    pattern_program program;
    std::string error;
    EXPECT_TRUE(pattern_compile(patterns, group, program, error)) << error;
    pattern_search s;
    // The stream position of the first byte is 1000, not 0, so positions in the result must be
    // shifted by 1000 before they index `data`. A matcher that mixed up stream positions and
    // offsets in a piece would show here.
    pattern_search_begin(s, program, 1000, before, window);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    size_t at = 0;
    // Large enough not to run out on the data used here, so the cuts alone decide where a feed
    // stops.
    long long budget = 1LL << 40;
    while (at < data.size() && !s.done) {
        size_t piece = cut == 0 ? data.size() - at : std::min(cut, data.size() - at);
        // Advance by what the feed says it took, not by `piece`: a feed may stop before the end of
        // its piece.
        at += pattern_feed(s, bytes + at, piece, budget);
    }
    if (!s.done && ends)
        pattern_data_ends(s, budget);
    found f;
    // With no match, `pattern` stays -1 and both texts stay empty.
    if (!s.done)
        return f;
    f.matched = true;
    f.text = data.substr(s.best.start - 1000, s.best.end - s.best.start);
    // A group that took no part in the match has no positions; its text is then left empty, the
    // same as for a group that matched nothing.
    if (s.best.group_start != no_position && s.best.group_end != no_position)
        f.group = data.substr(s.best.group_start - 1000, s.best.group_end - s.best.group_start);
    f.pattern = s.best.pattern;
    return f;
}

// `text` is compared only when `matched` is true; the rows that expect no match leave it empty.
struct match_case {
    const char* pattern;
    const char* data;
    bool matched;
    const char* text;
};

// The leftmost match wins, and among those the longest: on "abcd", (a|ab)(c|bcd) must give "abcd"
// by a+bcd, not "abc" by ab+c. An empty match counts, so a* on "bbb" matches nothing at the very
// start. `$` holds before "\r\n" and leaves the "\r" out of the text.
const match_case match_cases[] = {
    {"login: $", "login: ", true, "login: "},
    {"login: $", "login: x", false, ""},
    {"# $", "# \r\n", true, "# "},
    {"Linux[^\r]*", "Linux (none) 6.1.0 armv7l GNU/Linux\r\n", true,
     "Linux (none) 6.1.0 armv7l GNU/Linux"},
    {"(old|new): [0-9]+", "noise\r\nnew: 7\r\n", true, "new: 7"},
    {"^b", "ab\nb", true, "b"},
    {"^b", "ab", false, ""},
    {"^ab", "ab", true, "ab"},
    {"a.c", "a\nc abc", true, "abc"},
    {"[^x]y", "\ny zy", true, "zy"},
    {"[[:digit:]]{3}", "ab12345", true, "123"},
    {"x{2,3}", "xxxxx", true, "xxx"},
    {"x{2,}", "axxxxxb", true, "xxxxx"},
    {"(a|ab)(c|bcd)", "abcd", true, "abcd"},
    {"a*", "bbb", true, ""},
    {"[]a]+", "x]a]y", true, "]a]"},
    {"[a-]+", "x-a-y", true, "-a-"},
    {"[[.-.]z]+", "q-z-q", true, "-z-"},
    {"\\.\\*", "a.*b", true, ".*"},
    {"\\bcat\\b", "concat cat", true, "cat"},
    {"\\w+", "  ab_9 ", true, "ab_9"},
    {"\\s+", "ab \t c", true, " \t "},
    {"(a|b|c)*z", "abcabcz", true, "abcabcz"},
    {"\\<is", "this is", true, "is"},
    {"a|", "b", true, ""},
    {"x(y)?z", "xz", true, "xz"},
};

class pattern_matches : public testing::TestWithParam<match_case> {};

TEST_P(pattern_matches, the_same_whatever_the_cuts)
{
    const match_case& c = GetParam();
    // Cut 0 gives all bytes at once and is the reference; cut 1 puts an edge between every two
    // bytes, and 5 splits "login: " into "login" and ": ".
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
        found f = run({c.pattern}, c.data, cut);
        EXPECT_EQ(f.matched, c.matched) << c.pattern << " cut " << cut;
        if (c.matched) {
            EXPECT_EQ(f.text, c.text) << c.pattern << " cut " << cut;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(table, pattern_matches, testing::ValuesIn(match_cases));

// A match that ends where the data ends is held: more may come.
TEST(pattern_match, holds_a_match_at_the_end_of_the_data_until_more_or_quiet)
{
    found partial = run({"Linux[^\r]*"}, "Linux (none) 6.1", 4, false);
    EXPECT_FALSE(partial.matched);
    found quiet = run({"Linux[^\r]*"}, "Linux (none) 6.1", 4, true);
    EXPECT_TRUE(quiet.matched);
    EXPECT_EQ(quiet.text, "Linux (none) 6.1");
    // `$` at the edge of what arrived is not a line end.
    EXPECT_FALSE(run({"prompt# $"}, "prompt# ", 3, false).matched);
    // Here the data does end, but the byte after "prompt# " is `l`, so `$` fails for good.
    EXPECT_FALSE(run({"prompt# $"}, "prompt# ls", 3, true).matched);
}

TEST(pattern_match, the_byte_before_decides_a_line_start)
{
    // `before` is the byte ahead of the first one fed. After 'a' the data starts in mid-line;
    // after a line end, or with -1 for no byte at all, it starts a line.
    EXPECT_FALSE(run({"^x"}, "xy", 0, true, 0, 'a').matched);
    EXPECT_TRUE(run({"^x"}, "xy", 0, true, 0, '\n').matched);
    EXPECT_TRUE(run({"^x"}, "xy", 0, true, 0, '\r').matched);
    EXPECT_TRUE(run({"^x"}, "xy", 0, true, 0, -1).matched);
}

TEST(pattern_match, a_match_is_never_longer_than_the_window)
{
    // The whole is 5 + 100 + 3 = 108 bytes: too long for a window of 64, within one of 200.
    std::string data = "START" + std::string(100, '.') + "END";
    EXPECT_FALSE(run({"START.*END"}, data, 7, true, 0, -1, 64).matched);
    EXPECT_TRUE(run({"START.*END"}, data, 7, true, 0, -1, 200).matched);
    // Within the window, the later start is found.
    found f = run({"[A-Z]{3}\\.*END"}, data, 7, true, 0, -1, 64);
    // The shortest candidate, "ART" with the dots and "END", is still 106 bytes.
    EXPECT_FALSE(f.matched);
    f = run({"\\.{10}END"}, data, 7, true, 0, -1, 64);
    EXPECT_EQ(f.text, "..........END");
    // A way that grew too old for the window is given up, and a match is
    // looked for afresh.
    f = run({"(a|b)*z"}, std::string(100, 'a') + "z", 3, true, 0, -1, 64);
    EXPECT_TRUE(f.matched);
    // The data has 101 bytes and its only `z` is the last, so the match must start well after the
    // first `a` to fit in 64.
    EXPECT_LE(f.text.size(), 64u);
    EXPECT_EQ(f.text.back(), 'z');
    f = run({"a*$"}, std::string(100, 'a') + "\n", 3, true, 0, -1, 64);
    EXPECT_TRUE(f.matched);
    EXPECT_LE(f.text.size(), 64u);
}

TEST(pattern_match, prints_a_group_and_tells_which_pattern)
{
    found f = run({"version ([0-9.]+)"}, "version 2.5.1\r\n", 1, true, 1);
    EXPECT_EQ(f.text, "version 2.5.1");
    EXPECT_EQ(f.group, "2.5.1");
    // The optional group is skipped, yet the match as a whole succeeds.
    f = run({"(x)?y"}, "y\n", 1, true, 1);
    EXPECT_TRUE(f.matched);
    EXPECT_EQ(f.group, "");
    f = run({"login: $", "Password: $", "# $"}, "boot\r\nPassword: ", 3);
    EXPECT_EQ(f.pattern, 1);
    EXPECT_EQ(f.text, "Password: ");
    // The earliest match wins, whichever pattern gives it.
    f = run({"panic", "Linux"}, "Linux ... panic\n", 0);
    // "Linux" starts at 0 and "panic" at 10, so index 1 wins although index 0 comes first in the
    // list.
    EXPECT_EQ(f.pattern, 1);
}

struct refused_case {
    const char* pattern;
    int group;
    const char* reason;  // a part of the reason
};

// Each bound in (a{255}){255} is allowed by itself, but together they ask for 255 * 255 = 65025
// copies. The last row asks for group 2 of a pattern that has one.
const refused_case refused_cases[] = {
    {"(.*)\\1b", 0, "back-reference"}, {"a(b", 0, "unmatched ("},
    {"a)b", 0, "unmatched )"},         {"[ab", 0, "unmatched ["},
    {"*a", 0, "nothing to repeat"},    {"a{3,1}", 0, "less than"},
    {"a{1000}", 0, "more than 255"},   {"a{x}", 0, "{m}"},
    {"[[:nothing:]]", 0, "no class"},  {"[z-a]", 0, "range"},
    {"\\d+", 0, "no escape"},          {"a\\", 0, "backslash at the end"},
    {"(a{255}){255}", 0, "too large"}, {"(a)b", 2, "1 group"},
};

class pattern_refuses : public testing::TestWithParam<refused_case> {};

TEST_P(pattern_refuses, with_a_reason)
{
    const refused_case& c = GetParam();
    pattern_program program;
    std::string error;
    EXPECT_FALSE(pattern_compile({c.pattern}, c.group, program, error)) << c.pattern;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.pattern << ": " << error;
}

INSTANTIATE_TEST_SUITE_P(table, pattern_refuses, testing::ValuesIn(refused_cases));

// 64 KiB of `a` with no line end: each byte's work stays within the
// program's size, for patterns that make a backtracking matcher run away.
TEST(pattern_match, work_per_byte_is_bounded_by_the_program)
{
    std::string data(64 * 1024, 'a');
    for (const char* pattern : {"(a|b|c)*z", "(a*)*b", "(a|aa)*c", "((a+)+)+b"}) {
        pattern_program program;
        std::string error;
        ASSERT_TRUE(pattern_compile({pattern}, 0, program, error)) << error;
        pattern_search s;
        // The window is as long as the data, so no start grows too old and the old ways through
        // the pattern stay in play to the end.
        pattern_search_begin(s, program, 0, -1, 64 * 1024);
        long long budget = 1LL << 40;
        long long before = budget;
        pattern_feed(s, reinterpret_cast<const uint8_t*>(data.data()), data.size(), budget);
        // None of the patterns can match without a byte that the data lacks, so the search cannot
        // finish early and all 64 KiB are worked through.
        EXPECT_FALSE(pattern_data_ends(s, budget)) << pattern;
        // What the feed and the end of the data took off the budget, averaged over the bytes.
        long long per_byte = (before - budget) / static_cast<long long>(data.size());
        EXPECT_LE(per_byte, 6 * static_cast<long long>(program.code.size()) + 8) << pattern;
    }
}

// A budget spent stops the feed part way; the rest goes on where it stopped.
TEST(pattern_match, a_spent_budget_stops_the_feed_where_it_can_go_on)
{
    pattern_program program;
    std::string error;
    ASSERT_TRUE(pattern_compile({"b[0-9]+c"}, 0, program, error));
    std::string data = std::string(1000, 'a') + "b123c";
    pattern_search s;
    pattern_search_begin(s, program, 0, -1, 0);
    size_t at = 0;
    int rounds = 0;
    while (!s.done && at < data.size()) {
        // Each round gets a fresh 50, far too little for 1005 bytes, while the search `s` carries
        // its state from round to round.
        long long budget = 50;
        at += pattern_feed(s, reinterpret_cast<const uint8_t*>(data.data()) + at, data.size() - at,
                           budget);
        ++rounds;
    }
    EXPECT_GT(rounds, 10);
    long long more = 100;
    // The match ends on the last byte, so it may still be held when the loop is over.
    ASSERT_TRUE(s.done || pattern_data_ends(s, more));
    EXPECT_EQ(s.best.start, 1000u);
    // The search began at position 0, so positions equal offsets: `b` is at 1000, and the end is
    // one past the `c` at 1004.
    EXPECT_EQ(s.best.end, 1005u);
}

}  // namespace
