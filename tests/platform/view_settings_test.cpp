// The session's keyboard and view as entry settings (input=, show=), the
// forms of the stamps (stamp=, logstamp=), and how the entry writes them
// back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comdrv/table/port_table.h"
#include "pc/serial_service.h"

namespace {

// One row: an entry string and what parsing it must give. When error is not empty the test
// compares that text and stops, so the remaining values of such a row are never checked.
struct view_case {
    const char* name;
    const char* entry;
    std::string error;
    // Compared as a whole word, so a stray bit fails the row as much as a missing one.
    uint16_t terminal;
    // The form is kept apart from the on/off bit: stamp=iso,stamp=off clears term_stamp and still
    // leaves sf::iso here.
    stamp_form stamp;
    stamp_form log_stamp;
    // 16 unless show=hexN gives another; a later show=text clears term_show_hex but keeps the
    // number, as in the row that ends with 64.
    int hex_width;
    std::string shown;  // entry_terminal_text
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// view_case. Failures then show the entry string instead of a dump of the object's bytes.
void PrintTo(const view_case& c, std::ostream* os)
{
    *os << c.entry;
}

class view_settings : public ::testing::TestWithParam<view_case> {};

TEST_P(view_settings, parse_and_read_back)
{
    const view_case& c = GetParam();
    // A bad setting still yields one entry, with the message in its error field, so the size check
    // holds for the failing rows too. It is an ASSERT because table[0] is read right after it.
    std::vector<port_entry> table = comdrv_parse(c.entry);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].error, c.error);
    if (!c.error.empty())
        return;
    EXPECT_EQ(table[0].terminal, c.terminal);
    EXPECT_EQ(table[0].stamp, c.stamp);
    EXPECT_EQ(table[0].log_stamp, c.log_stamp);
    EXPECT_EQ(table[0].hex_width, c.hex_width);
    EXPECT_EQ(entry_terminal_text(table[0]), c.shown);
    // What it writes back reads as the same entry.
    std::string again = std::string("loop") + (c.shown.empty() ? "" : ",") + c.shown;
    // The text separates settings with blanks, an entry with commas: "vt stamp=start" becomes
    // "loop,vt,stamp=start". An empty text leaves plain "loop", without a trailing comma.
    for (char& ch : again)
        ch = ch == ' ' ? ',' : ch;
    std::vector<port_entry> back = comdrv_parse(again);
    ASSERT_EQ(back.size(), 1u);
    // Only the text is compared, since it does not carry everything: a stamp form left behind by
    // stamp=off, or a logstamp, is not in it and is lost on the way back.
    EXPECT_EQ(entry_terminal_text(back[0]), c.shown);
}

using sf = stamp_form;
const std::string none;

// Among settings of one kind the later one wins. The widths test both ends of the range: 64 is
// taken, 0 and 65 are refused, and so is 99999999999, which does not fit a 32-bit int. The lambda
// turns each row's name into the test name, so names must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    entries, view_settings,
    ::testing::Values(view_case{"plain", "loop", none, 0, sf::time, sf::time, 16, ""},
                      view_case{"stamp_on", "loop,stamp=on", none, term_stamp, sf::time, sf::time,
                                16, "stamp=on"},
                      view_case{"stamp_time", "loop,stamp=time", none, term_stamp, sf::time,
                                sf::time, 16, "stamp=on"},
                      view_case{"stamp_delta", "loop,stamp=delta", none, term_stamp, sf::delta,
                                sf::time, 16, "stamp=delta"},
                      view_case{"stamp_each_then_off", "loop,stamp=iso,stamp=off", none, 0, sf::iso,
                                sf::time, 16, ""},
                      view_case{"stamp_epoch_upper", "loop,stamp=EPOCH", none, term_stamp,
                                sf::epoch, sf::time, 16, "stamp=epoch"},
                      view_case{"log_stamp", "loop,logstamp=start", none, 0, sf::time, sf::start,
                                16, ""},
                      view_case{"input_line", "loop,input=line", none, term_input_line, sf::time,
                                sf::time, 16, "input=line"},
                      view_case{"input_hex_replaces_line", "loop,input=line,input=hex", none,
                                term_input_hex, sf::time, sf::time, 16, "input=hex"},
                      view_case{"input_normal", "loop,input=hex,input=normal", none, 0, sf::time,
                                sf::time, 16, ""},
                      view_case{"show_hex", "loop,show=hex", none, term_show_hex, sf::time,
                                sf::time, 16, "show=hex"},
                      view_case{"show_hex_8", "loop,show=hex8", none, term_show_hex, sf::time,
                                sf::time, 8, "show=hex8"},
                      view_case{"show_hex_64_text", "loop,show=hex64,show=text", none, 0, sf::time,
                                sf::time, 64, ""},
                      view_case{"all_with_vt", "loop,vt,stamp=start,input=line,show=hex32", none,
                                term_vt | term_stamp | term_input_line | term_show_hex, sf::start,
                                sf::time, 32, "vt stamp=start input=line show=hex32"},
                      view_case{"bad_input", "loop,input=raw",
                                "bad setting \"input=raw\" (input=normal, input=line or "
                                "input=hex)",
                                0, sf::time, sf::time, 16, ""},
                      view_case{"bad_width_zero", "loop,show=hex0",
                                "bad setting \"show=hex0\" (show=text, show=hex or show=hexN, N "
                                "bytes a line up to 64)",
                                0, sf::time, sf::time, 16, ""},
                      view_case{"bad_width_big", "loop,show=hex65",
                                "bad setting \"show=hex65\" (show=text, show=hex or "
                                "show=hexN, N bytes a line up to 64)",
                                0, sf::time, sf::time, 16, ""},
                      view_case{"bad_width_long", "loop,show=hex99999999999",
                                "bad setting \"show=hex99999999999\" (show=text, "
                                "show=hex or show=hexN, N bytes a line up to 64)",
                                0, sf::time, sf::time, 16, ""},
                      view_case{"bad_log_stamp", "loop,logstamp=off",
                                "bad setting \"logstamp=off\" (logstamp=FORM: on, time, "
                                "delta, start, iso or epoch)",
                                0, sf::time, sf::time, 16, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The record's form of the stamps goes with its other settings.
TEST(view_settings_text, log_stamp_goes_with_the_log)
{
    std::vector<port_entry> table = comdrv_parse("loop,log=/tmp/x,logstamp=iso");
    ASSERT_EQ(table.size(), 1u);
    // logformat=text appears although the entry never set it, so the default format is written out
    // once there is a log.
    EXPECT_EQ(log_settings_text(table[0]), "log=/tmp/x logformat=text logstamp=iso");
    EXPECT_TRUE(comdrv_is_log_setting("logstamp=iso"));
    EXPECT_TRUE(comdrv_is_terminal_setting("input=line"));
    EXPECT_TRUE(comdrv_is_terminal_setting("show=hex"));
}

}  // namespace
