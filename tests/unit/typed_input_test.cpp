// input=line and input=hex: what typed keys send, show and capture, and
// show=hex: what received bytes show as, over the fake platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"
#include "unit/loop_fixture.h"

using namespace std::string_literals;

namespace {

// An extended key as its two key bytes.
std::string key(uint8_t scan)
{
    // The count constructor is needed because a NUL written as a plain C literal would end the
    // string at once and give an empty one.
    return std::string(1, '\0') + static_cast<char>(scan);
}

const std::string left = key(KEY_LEFT), right = key(KEY_RIGHT), up = key(KEY_UP),
                  down = key(KEY_DOWN), del = key(KEY_DELETE), end = key(KEY_END),
                  home = key(KEY_HOME);

struct typed_case {
    const char* name;
    uint16_t terminal;
    std::string typed;
    std::string sent;
    std::string shown_part;  // somewhere on the screen, "" for no check
};

// gtest finds this by argument-dependent lookup and prints the name for a failing case, not the
// control bytes in its strings.
void PrintTo(const typed_case& c, std::ostream* os)
{
    *os << c.name;
}

// Takes the parameter from WithParamInterface, not TestWithParam, since the latter would bring in
// a second testing::Test base beside the fixture's own.
class typed_input : public loop_test, public ::testing::WithParamInterface<typed_case> {};

TEST_P(typed_input, sends_what_the_editor_made)
{
    const typed_case& c = GetParam();
    fake.terminal = c.terminal;
    fake.type(c.typed);
    std::string shown = loop_screen();
    EXPECT_EQ(fake.sent, c.sent);
    if (!c.shown_part.empty()) {
        EXPECT_NE(shown.find(c.shown_part), std::string::npos) << shown;
    }
}

// Types l0 to l100, then Up a hundred times: the first Up recalls l100, the hundredth l1. A
// history holding fewer than a hundred lines could not reach l1, which the last Enter sends again.
std::string hundred_and_one_lines()
{
    std::string keys;
    for (int i = 0; i <= 100; ++i)
        keys += "l" + std::to_string(i) + "\r";
    for (int i = 0; i < 100; ++i)
        keys += up;
    return keys + "\r";
}

std::string hundred_and_one_sent()
{
    std::string sent;
    for (int i = 0; i <= 100; ++i)
        sent += "l" + std::to_string(i) + "\r";
    return sent + "l1\r";
}

// Typed text waits for Enter, while keys the editor does not take overtake it: Ctrl-C typed after
// "ab" is sent before "ab". In start_and_end, Ctrl-A puts X before "abc", Ctrl-E puts Y after it,
// and End undoes the Left before Z, giving XabcYZ. The third DEL in del_as_backspace meets an
// empty line and rings. The case names become test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    line, typed_input,
    ::testing::Values(
        typed_case{"nothing_before_enter", term_input_line, "abc", "", "abc"},
        typed_case{"backspace", term_input_line, "ab\bc\r", "ac\r", "ac\r\n"},
        typed_case{"del_as_backspace", term_input_line, "ab\x7f\x7f\x7fz\r", "z\r", "\a"},
        typed_case{"left_and_insert", term_input_line, "abc" + left + left + "X\r", "aXbc\r",
                   "aXbc\r\n"},
        typed_case{"right_after_left", term_input_line, "abc" + left + left + right + "X\r",
                   "abXc\r", ""},
        typed_case{"start_and_end", term_input_line, "abc\x01X\x05Y" + left + end + "Z\r",
                   "XabcYZ\r", ""},
        typed_case{"delete_under_the_cursor", term_input_line, "abc" + left + left + del + "\r",
                   "ac\r", ""},
        typed_case{"a_character_is_erased_whole", term_input_line, "a\xc3\xa9\b\r", "a\r", ""},
        typed_case{"history_up", term_input_line, "one\rtwo\r" + up + up + "\r", "one\rtwo\rone\r",
                   ""},
        typed_case{"history_down_to_the_draft", term_input_line, "one\rdr" + up + down + "\r",
                   "one\rdr\r", ""},
        typed_case{"history_keeps_a_hundred", term_input_line, hundred_and_one_lines(),
                   hundred_and_one_sent(), ""},
        typed_case{"enter_as_the_far_end_wants", term_input_line | term_enter_crlf, "ab\r",
                   "ab\r\n", ""},
        typed_case{"control_keys_go_at_once", term_input_line, "ab\x03\r",
                   "\x03"
                   "ab\r",
                   ""},
        typed_case{"home_keeps_the_guidance", term_input_line, "ab" + home + "\r", "ab\r",
                   texts::guidance},
        typed_case{"no_echo_when_the_host_echoes", term_input_line | term_echo_off, "ab\r", "ab\r",
                   ""},
        typed_case{"keys_vt_sends_other_keys", term_input_line | term_vt_keys,
                   "a" + key(KEY_F3) + "\r", "\x1bORa\r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A pending digit survives a key that is no hex digit, so "4g1" rings and still makes 41, "A".
// Enter drops it: "4\r41" also sends "A", where a kept 4 would have made 44, "D". Neither the
// Enter setting nor the character set changes the bytes: 0d stays one byte under term_enter_crlf.
INSTANTIATE_TEST_SUITE_P(
    hex, typed_input,
    ::testing::Values(
        typed_case{"two_digits_a_byte", term_input_hex, "41 42", "AB", "41 42 "},
        typed_case{"either_case", term_input_hex, "4a4B", "JK", ""},
        typed_case{"sent_as_they_are", term_input_hex | term_enter_crlf, "0d0a007f", "\r\n\0\x7f"s,
                   ""},
        typed_case{"no_character_set", term_input_hex | term_charset, "e9", "\xe9", ""},
        typed_case{"a_lone_digit_at_enter_rings", term_input_hex, "4\r41", "A", "4\a41 "},
        typed_case{"enter_ends_the_row", term_input_hex, "41\r", "A", "41 \r\n"},
        typed_case{"no_hex_digit_rings", term_input_hex, "4g1", "A", "4\a1 "},
        typed_case{"f_keys_as_always", term_input_hex, "4" + home + "1", "A", texts::guidance}),
    [](const auto& info) { return std::string(info.param.name); });

class line_mode : public loop_test {};

// What the loop shows and captures of a line is what the plain terminal
// shows and captures of its keys typed at Enter.
TEST_F(line_mode, echoes_and_captures_the_line_as_typed_keys)
{
    scratch_dir dir;
    fake.terminal = term_input_line;
    fake.type_scan(KEY_F2);
    fake.type(dir.at("cap") + "\r");
    fake.type("ab\bc\r");
    loop_screen();
    fake_reset();
    EXPECT_EQ(dir.read("cap"), "ac\r\n");
}

// Received text takes the line off the screen and is shown where the line
// stood; the line is drawn again after it once the line is quiet.
TEST_F(line_mode, is_taken_off_for_received_text_and_drawn_after_it)
{
    fake.terminal = term_input_line;
    // Far more than the seven bytes that arrive, so they are taken as one block and the line is
    // redrawn once, not between characters.
    fake.output_before_look = 4096;
    fake.type("ab");
    fake.arrive_when_idle = "login: ";
    fake.typed_when_idle = "\r";
    // Each change steps back over the line with backspaces, erases to the end of the row with ESC
    // [ K and draws anew: for "b", for the arriving text, and again at Enter.
    EXPECT_EQ(loop_screen(), "a\b\x1b[Kab\b\b\x1b[Klogin: ab\b\b\x1b[Kab\r\n");
    EXPECT_EQ(fake.sent, "ab\r");
}

// show=hex: rows of hex and characters, stamped when stamps are on; the
// capture as without it.
TEST_F(line_mode, hex_view_shows_rows_and_captures_as_without_it)
{
    scratch_dir dir;
    // The stamp is local time, so the zone is fixed to keep the expected text the same on every
    // machine; tzset makes the C library read it.
    setenv("TZ", "UTC0", 1);
    tzset();
    fake.output_before_look = 4096;
    fake.terminal = term_show_hex | term_stamp;
    fake.hex_width = 4;
    // Leaves 24662.137 seconds past midnight UTC, which is 06:51:02.137.
    fake.arrival_ms = 1798440662137LL;
    fake.type_scan(KEY_F2);
    fake.type(dir.at("cap") + "\r");
    // Five bytes at a width of four fill one row and leave 7f alone on a second, padded so that
    // its character column lines up. CR and DEL both show as a dot.
    fake.arrive_when_idle = "log\r\x7f";
    std::string shown = loop_screen();
    unsetenv("TZ");
    tzset();
    EXPECT_NE(shown.find("[06:51:02.137] 6c 6f 67 0d  log.\r\n[06:51:02.137] 7f           .\r\n"),
              std::string::npos)
        << shown;
    fake_reset();
    // The capture holds neither hex nor stamps: the CR is written as CR LF and the DEL as a
    // backspace.
    EXPECT_EQ(dir.read("cap"), "log\r\n\b");
}

}  // namespace
