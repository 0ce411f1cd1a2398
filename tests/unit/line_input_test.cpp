/*
 * Types scripted keys into the fake platform, runs read_line on them and checks the stored bytes,
 * the echo and the erasing output. The fixture resets the fake before each test, and its read
 * helper queues the keys, runs the edit and returns the line. Two tables cover ordinary editing
 * and multi-byte characters near the end of the buffer; the single tests cover zero bytes,
 * half-received characters and a full line.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "commands/commands.h"
#include "fake/fake_platform.h"

namespace {

// Blanks one screen cell: step back, overwrite with a space, step back again. A character two
// cells wide takes it twice.
const std::string erase = "\b \b";

class line_input : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_reset();
        // Character decoding and width in the C library follow LC_CTYPE, which is process-wide, so
        // TearDown puts "C" back for later tests.
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
    void TearDown() override { std::setlocale(LC_CTYPE, "C"); }

    // Types `keys` at a prompt; returns the line as a reader of the buffer
    // sees it (up to its first zero byte).
    std::string read(const std::string& keys)
    {
        fake.type(keys);
        // The filler makes any byte that read_line writes visible, so a '#' still at
        // buf[line_size] shows that it stayed within its room.
        std::fill(buf, buf + sizeof buf, '#');
        read_line(buf);
        return buf;
    }

    char buf[line_size + 1];  // one byte beyond the line's room, to catch an overrun
};

// Enter adds "\n" to the echo only if something is still stored: "ab\bc\r" echoes "abc\n", while a
// line erased to nothing gets none.
struct edit_case {
    const char* name;
    std::string keys;
    std::string line;
    std::string echo;
    std::string erased;  // what went out as message text
};

void PrintTo(const edit_case& c, std::ostream* os)
{
    *os << c.name;
}

class line_edits : public line_input, public ::testing::WithParamInterface<edit_case> {};

TEST_P(line_edits, stores_echoes_and_erases)
{
    const edit_case& c = GetParam();
    EXPECT_EQ(read(c.keys), c.line);
    EXPECT_EQ(fake.echo, c.echo);
    EXPECT_EQ(fake.out, c.erased);
    EXPECT_TRUE(fake.keys.empty());
    EXPECT_TRUE(fake.sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    keys, line_edits,
    ::testing::Values(
        edit_case{"enter_at_once", "\r", "", "", ""},
        edit_case{"plain", "ls -l\r", "ls -l", "ls -l\n", ""},
        edit_case{"erase_and_retype", "ab\bc\r", "ac", "abc\n", erase},
        edit_case{"backspace_at_empty", "\b\b\r", "", "", ""},
        edit_case{"backspace_after_erasing_all", "ab\b\b\b\bx\r", "x", "abx\n", erase + erase},
        edit_case{"controls_kept", "\x1b[A\x01\r", "\x1b[A\x01", "\x1b[A\x01\n", ""},
        edit_case{"two_byte_char_erased_whole", "na\xc3\xaf\bi\r", "nai", "na\xc3\xafi\n", erase},
        edit_case{"wide_char_erases_two_cells", "\xe6\x97\xa5\b\r", "", "\xe6\x97\xa5",
                  erase + erase},
        edit_case{"four_byte_char_erased_whole", "a\xf0\x9f\x98\x80\b\b\r", "", "a\xf0\x9f\x98\x80",
                  erase + erase + erase},
        edit_case{"high_bytes_kept", "\xe3\x81\x82\r", "\xe3\x81\x82", "\xe3\x81\x82\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(line_input, arrow_key_first_gives_an_empty_line)
{
    fake.type_scan(72);
    EXPECT_EQ(read("x\r"), "");
    // The returned string stops at the key's zero byte, so the raw buffer is checked too: 0, then
    // 72 ('H'), then the x.
    EXPECT_EQ(std::string(buf, 3), std::string("\0Hx", 3));
    EXPECT_EQ(fake.echo, std::string("\0Hx\n", 4));
}

TEST_F(line_input, backspace_forgets_a_character_the_echo_still_holds)
{
    // A lead byte with nothing after it has drawn nothing yet.
    EXPECT_EQ(read("a\xe3\bb\r"), "ab");
    EXPECT_EQ(fake.out, "");
    // The lead byte dropped by the Backspace never reaches the screen, so there is no cell to
    // erase.
    EXPECT_EQ(fake.drawn, "ab\n");
}

TEST_F(line_input, the_128th_character_is_ignored_with_a_bell)
{
    std::string full(127, 'a');
    fake.type(full + "bcd\r");
    std::fill(buf, buf + sizeof buf, '#');
    // Three characters arrive after the line is full, but the expected echo holds a single bell.
    EXPECT_EQ(read_line(buf), line_too_long);
    EXPECT_EQ(std::string(buf), full);
    EXPECT_EQ(fake.echo, full + "\a\n");
    EXPECT_EQ(buf[line_size], '#');
}

TEST_F(line_input, after_backspace_a_full_line_takes_characters_again)
{
    std::string full(127, 'a');
    // b and c are not stored, so the Backspace removes the 127th a and d takes its place.
    EXPECT_EQ(read(full + "bc\bd\r"), std::string(126, 'a') + "d");
    EXPECT_EQ(fake.out, erase);
}

struct fit_case {
    const char* name;
    int ascii;         // bytes typed before the character
    std::string ch;    // the multi-byte character
    std::string line;  // what is kept
};

void PrintTo(const fit_case& c, std::ostream* os)
{
    *os << c.name;
}

class multibyte_at_the_end : public line_input, public ::testing::WithParamInterface<fit_case> {};

TEST_P(multibyte_at_the_end, is_kept_whole_or_not_at_all)
{
    const fit_case& c = GetParam();
    std::string before(c.ascii, 'a');
    // The x shows that input stays refused after a character that did not fit: with 126 bytes
    // stored and two more needed, x is dropped although one byte is free.
    EXPECT_EQ(read(before + c.ch + "x\r"), before + c.line);
    EXPECT_EQ(buf[line_size], '#');
}

INSTANTIATE_TEST_SUITE_P(
    room, multibyte_at_the_end,
    ::testing::Values(fit_case{"two_bytes_fit", 125, "\xc3\xa9", "\xc3\xa9"},
                      fit_case{"two_bytes_one_short", 126, "\xc3\xa9", ""},
                      fit_case{"three_bytes_fit", 124, "\xe6\x97\xa5", "\xe6\x97\xa5"},
                      fit_case{"three_bytes_one_short", 125, "\xe6\x97\xa5", ""},
                      fit_case{"three_bytes_two_short", 126, "\xe6\x97\xa5", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(line_input, a_character_cut_off_at_the_end_does_not_return_after_backspace)
{
    std::string before(126, 'a');
    // The Backspace takes the 126th a, leaving 125 bytes, so the retyped two-byte character ends
    // exactly at 127.
    EXPECT_EQ(read(before + "\xc3\xa9\b\xc3\xa9\r"), std::string(125, 'a') + "\xc3\xa9");
}

}  // namespace
