// A far end whose character set is wide (UTF-16, UTF-32) reads every byte
// it gets as part of a character: typed keys, control keys among them
// (Enter, Backspace as DEL, Ctrl-C, ESC), the keys keys=vt sends and an
// upload's line ends all go out in its set, never as lone bytes.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "device/charset.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"
#include "session/session.h"

using namespace std::string_literals;

namespace {

struct wide_case {
    const char* name;
    const char* charset;
    uint16_t terminal;  // beside term_charset
    std::string typed;
    uint8_t scan;  // an extended key typed after it, 0 for none
    std::string sent;
};

void PrintTo(const wide_case& c, std::ostream* os)
{
    *os << c.name;
}

class typed_keys : public ::testing::TestWithParam<wide_case> {
  protected:
    void SetUp() override { fake_reset(); }
    void TearDown() override
    {
        charset_use("");
        fake_reset();
    }
};

TEST_P(typed_keys, go_out_in_the_far_ends_set)
{
    const wide_case& c = GetParam();
    fake.terminal = term_charset | c.terminal;
    fake.charset = c.charset;
    fake.type(c.typed);
    if (c.scan != 0)
        fake.type_scan(c.scan);
    terminal_loop();
    EXPECT_EQ(fake.sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    wide, typed_keys,
    ::testing::Values(
        wide_case{"enter_utf16le", "UTF-16LE", 0, "a\r", 0, "a\0\r\0"s},
        wide_case{"enter_utf16be", "UTF-16BE", 0, "a\r", 0, "\0a\0\r"s},
        wide_case{"enter_utf16_no_order", "utf-16", 0, "\r", 0, "\r\0"s},
        wide_case{"enter_crlf_utf32", "UTF-32", term_enter_crlf, "\r", 0, "\r\0\0\0\n\0\0\0"s},
        wide_case{"enter_lf_utf16", "UTF-16LE", term_enter_lf, "\r", 0, "\n\0"s},
        wide_case{"ctrl_c_and_escape", "UTF-16LE", 0, "\x03\x1b", 0, "\x03\0\x1b\0"s},
        wide_case{"backspace", "UTF-16LE", 0, "\b", 0, "\b\0"s},
        wide_case{"backspace_as_del", "UTF-16LE", term_bs_del, "\b", 0, "\x7f\0"s},
        wide_case{"vt_key", "UTF-16LE", term_vt_keys, "", KEY_UP, "\x1b\0[\0A\0"s},
        wide_case{"byte_wide_set_unchanged", "latin1", 0, "\xc3\xbc\r\x03", 0, "\xfc\r\x03"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(wide_upload, sends_its_line_ends_in_the_far_ends_set)
{
    fake_reset();
    scratch_dir dir;
    fake.terminal = term_charset | term_enter_crlf;
    fake.charset = "UTF-16LE";
    std::string name = dir.write("up.txt", "ab\r\nc\n");
    fake.type(name + "\r");
    upload_file();
    EXPECT_EQ(fake.sent, "a\0b\0\r\0\n\0c\0\r\0\n\0"s);
    charset_use("");
    fake_reset();
}

}  // namespace
