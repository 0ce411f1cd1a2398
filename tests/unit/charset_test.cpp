// charset=: the far end's text as the terminal shows it, and the
// terminal's as the far end gets it, through the C library's iconv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/charset.h"
#include "fake/fake_platform.h"

namespace {

// The bytes as escapes, for messages.
std::string visible(const std::string& s)
{
    std::string out;
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

std::string from_line(const std::vector<std::string>& reads)
{
    std::string shown;
    for (const std::string& r : reads)
        shown += charset_from_line(reinterpret_cast<const uint8_t*>(r.data()), r.size());
    return shown;
}

std::string to_line(const std::vector<std::string>& typed)
{
    std::string sent;
    for (const std::string& t : typed)
        sent += charset_to_line(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    return sent;
}

struct charset_case {
    const char* name;
    const char* charset;
    std::vector<std::string> reads;  // what arrives, read by read
    std::string shown;               // on a UTF-8 terminal
};

void PrintTo(const charset_case& c, std::ostream* os)
{
    *os << c.name;
}

const std::string fffd = "\xef\xbf\xbd";

class received : public ::testing::TestWithParam<charset_case> {
  protected:
    void SetUp() override
    {
        fake_reset();
        charset_use("");
        charset_reset();
    }
};

TEST_P(received, shows_in_the_terminals_set)
{
    const charset_case& c = GetParam();
    ASSERT_EQ(charset_use(c.charset), 1);
    std::string shown = from_line(c.reads);
    EXPECT_EQ(visible(shown), visible(c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    charsets, received,
    ::testing::Values(
        charset_case{"shift_jis", "sjis", {"\x93\xfa\x96\x7b\x8c\xea\r\n"}, "日本語\r\n"},
        charset_case{"shift_jis_half_width_kana", "shift_jis", {"\xb1\xb2\xb3 ok"}, "ｱｲｳ ok"},
        charset_case{
            "shift_jis_split_across_reads", "sjis", {"ab\x93", "\xfa", "\x96", "\x7bz"}, "ab日本z"},
        charset_case{"euc_jp", "euc-jp", {"\xa4\xa2\xa4\xa4 \xc6\xfc"}, "あい 日"},
        charset_case{"euc_jp_split", "EUC-JP", {"\xa4", "\xa2"}, "あ"},
        charset_case{"cp437_box", "cp437", {"\xc9\xcd\xcd\xbb\r\n\xba  \xba"}, "╔══╗\r\n║  ║"},
        charset_case{"latin1",
                     "latin1",
                     {"Gr\xfc\xdf"
                      "e"},
                     "Grüße"},
        charset_case{"utf8_split", "utf-8", {"\xe6\x97", "\xa5"}, "日"},
        // A byte Shift_JIS has no character for, and a lead byte whose
        // second byte is not one: each shown, neither dropped.
        charset_case{"unconvertible_byte",
                     "sjis",
                     {"a\xfd"
                      "b"},
                     "a" + fffd + "b"},
        charset_case{"lead_byte_without_trail",
                     "sjis",
                     {"\x93"
                      "\x20"
                      "x"},
                     fffd + " x"},
        // A control byte ends a character left incomplete.
        charset_case{"cut_by_a_control_byte", "sjis", {"\x93", "\r\n"}, fffd + "\r\n"},
        // Escape sequences pass as they are, the backslash of ST included
        // (0x5C is YEN SIGN in Shift_JIS text).
        charset_case{"escape_sequences_inside_text",
                     "sjis",
                     {"\x93\xfa\x1b[1;31m\x96\x7b\x1b[0m\x1b]0;t\x5c\x07\x1bP1\x1b\x5c\x5c"},
                     "日\x1b[1;31m本\x1b[0m\x1b]0;t\x5c\x07\x1bP1\x1b\x5c¥"},
        charset_case{
            "escape_split_across_reads", "sjis", {"\x1b", "[3", "1m\x93\xfa"}, "\x1b[31m日"},
        charset_case{"control_bytes_unchanged",
                     "cp437",
                     {std::string("\x00\x01\x07\x08\x09\x7f", 6)},
                     std::string("\x00\x01\x07\x08\x09\x7f", 6)}),
    [](const auto& info) { return std::string(info.param.name); });

struct send_case {
    const char* name;
    const char* charset;
    std::vector<std::string> typed;  // in the terminal's UTF-8, a call each
    std::string sent;
};

void PrintTo(const send_case& c, std::ostream* os)
{
    *os << c.name;
}

class sent : public ::testing::TestWithParam<send_case> {
  protected:
    void SetUp() override
    {
        fake_reset();
        charset_use("");
    }
};

TEST_P(sent, goes_out_in_the_far_ends_set)
{
    const send_case& c = GetParam();
    ASSERT_EQ(charset_use(c.charset), 1);
    EXPECT_EQ(visible(to_line(c.typed)), visible(c.sent));
}

INSTANTIATE_TEST_SUITE_P(
    charsets, sent,
    ::testing::Values(send_case{"shift_jis", "sjis", {"日本語ｱ"}, "\x93\xfa\x96\x7b\x8c\xea\xb1"},
                      send_case{"typed_a_byte_at_a_time",
                                "sjis",
                                {"\xe6", "\x97", "\xa5", "a"},
                                "\x93\xfa"
                                "a"},
                      send_case{"euc_jp", "euc-jp", {"あ"}, "\xa4\xa2"},
                      send_case{"cp437", "cp437", {"╔═╗"}, "\xc9\xcd\xbb"},
                      send_case{"latin1",
                                "latin1",
                                {"Grüße"},
                                "Gr\xfc\xdf"
                                "e"},
                      send_case{"no_place_in_the_far_ends_set", "latin1", {"a日b"}, "a?b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(charset, none_passes_bytes_as_they_are)
{
    fake_reset();
    EXPECT_EQ(charset_use(""), 0);
    std::string bytes = "\x93\xfa\xff\x1b[m";
    EXPECT_EQ(from_line({bytes}), bytes);
    EXPECT_EQ(to_line({bytes}), bytes);
}

// A terminal whose set has no U+FFFD shows a question mark instead.
TEST(charset, a_terminal_without_the_replacement_character_gets_a_question_mark)
{
    fake_reset();
    charset_use("");
    fake.codeset = "ISO-8859-1";
    ASSERT_EQ(charset_use("sjis"), 1);
    EXPECT_EQ(visible(from_line({"a\xfd"
                                 "b\xa0"})),
              visible("a?b?"));
    charset_use("");
}

// The start of a character that the next read does not complete is shown
// as one replacement, and the byte after it taken afresh.
TEST(charset, a_held_character_that_never_completes_is_shown)
{
    fake_reset();
    charset_use("");
    ASSERT_EQ(charset_use("utf-8"), 1);
    // Four bytes that begin a character no read completes.
    std::string shown = from_line({"\xf0\x9f\x98", "x"});
    EXPECT_EQ(visible(shown), visible(fffd + "x"));
    charset_use("");
}

}  // namespace

namespace {

// A wide set (UTF-16, UTF-32) named without a byte order: typed text goes
// without a byte-order mark, little-endian until the host's own mark shows
// another order, which is then used both ways; one named with its order
// is used as named. Every byte of it is text, controls included.
TEST(charset, a_wide_set_sends_no_byte_order_mark_and_follows_the_hosts)
{
    struct {
        const char* charset;
        std::vector<std::string> received;
        std::string shown;
        std::string sent;  // "Aé" typed after what was received
    } cases[] = {
        {"UTF-16", {}, "", std::string("A\0\xe9\0", 4)},
        {"utf-16",
         {std::string("\xfe\xff\0h\0i\0\r\0\n", 10)},
         "hi\r\n",
         std::string("\0A\0\xe9", 4)},
        {"utf-16", {"\xfe", std::string("\xff\0h", 3)}, "h", std::string("\0A\0\xe9", 4)},
        {"UTF-16", {std::string("\xff\xfeh\0", 4)}, "h", std::string("A\0\xe9\0", 4)},
        {"UTF-16", {std::string("h\0\x1b\0[\0m\0", 8)}, "h\x1b[m", std::string("A\0\xe9\0", 4)},
        {"UTF-16BE", {std::string("\0h", 2)}, "h", std::string("\0A\0\xe9", 4)},
        {"UTF-16LE", {std::string("h\0", 2)}, "h", std::string("A\0\xe9\0", 4)},
        {"UTF-32", {}, "", std::string("A\0\0\0\xe9\0\0\0", 8)},
        {"UTF-32",
         {std::string("\0\0\xfe\xff\0\0\0h", 8)},
         "h",
         std::string("\0\0\0A\0\0\0\xe9", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        fake_reset();
        charset_use("");
        ASSERT_EQ(charset_use(c.charset), 1);
        EXPECT_EQ(visible(from_line(c.received)), visible(c.shown));
        EXPECT_EQ(visible(to_line({"A\xc3\xa9"})), visible(c.sent));
    }
    charset_use("");
}

}  // namespace
