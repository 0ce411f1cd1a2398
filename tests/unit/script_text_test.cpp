// A script's text for the line, as the session takes it: where typed keys
// are taken and sent as they are, a piece whole, its echo held while a
// prompt or a command has the screen.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"
#include "session/session.h"
#include "unit/loop_fixture.h"

namespace {

class script_text : public loop_test {};

struct typed_case {
    const char* name;
    uint16_t settings;
    std::string text;
    std::string sent;
    std::string screen;
};

void PrintTo(const typed_case& c, std::ostream* os)
{
    *os << c.name;
}

class script_as_typed : public script_text, public ::testing::WithParamInterface<typed_case> {};

// Enter as CR, Ctrl-J as CR too, Backspace as DEL with bs=del, the echo as
// the settings say.
TEST_P(script_as_typed, goes_out_and_shows_as_typed_keys)
{
    const typed_case& c = GetParam();
    fake.terminal = c.settings;
    fake.script = {c.text};
    EXPECT_EQ(loop_screen(), c.screen);
    EXPECT_EQ(fake.sent, c.sent);
    EXPECT_EQ(fake.script_ends, std::vector<int>{0});
}

INSTANTIATE_TEST_SUITE_P(
    settings, script_as_typed,
    ::testing::Values(typed_case{"plain", 0, "ls\r", "ls\r", "ls\r\n"},
                      typed_case{"line_feed", 0, "a\nb", "a\rb", "a\r\nb"},
                      typed_case{"vt", term_vt, "x\b\r", "x\x7f\r", ""},
                      typed_case{"bs_del_echoed", term_bs_del, "x\b", "x\x7f", "x\b"},
                      typed_case{"line_input", term_input_line, "ls\r", "ls\r", "ls\r\n"},
                      typed_case{"hex_input", term_input_hex, "ls\r", "ls\r", "ls\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A key typed while a piece goes out waits for its end; a key typed
// before it goes first.
TEST_F(script_text, a_piece_is_not_cut_by_typed_keys)
{
    std::string piece(1500, 'p');
    fake.type("k");
    fake.script = {piece};
    fake.type_at_send = 10;
    fake.typed_at_send = "j";
    loop_screen();
    EXPECT_EQ(fake.sent, "k" + piece + "j");
}

TEST_F(script_text, a_refused_piece_ends_with_its_status_and_the_next_is_taken)
{
    fake.sends_before_timeout = 2;
    fake.script = {"abcd", "ef"};
    loop_screen();
    EXPECT_EQ(fake.sent, "ab");
    EXPECT_EQ(fake.script_ends, (std::vector<int>{1, 1}));
}

// At a prompt the text goes out at once; its echo shows when the prompt
// is done, not inside the prompt's line.
TEST_F(script_text, at_a_prompt_the_echo_waits_for_its_end)
{
    fake.type_scan(KEY_F2);
    fake.script = {"x\r"};
    fake.keys_after_script = "\r";  // the prompt left empty
    std::string screen = loop_screen();
    EXPECT_EQ(fake.sent, "x\r");
    EXPECT_EQ(screen, texts::capture_prompt + "x\r\n" + texts::capture_blank);
}

// During a command the text goes out from the command's wait, and its
// echo follows the return to the terminal.
TEST_F(script_text, during_a_command_it_goes_out_and_shows_after_the_return)
{
    fake.type_scan(KEY_F5);
    fake.type("ls\r");
    fake.script = {"ping\r"};
    std::string screen = loop_screen();
    EXPECT_EQ(fake.commands, std::vector<std::string>{"ls"});
    EXPECT_EQ(fake.sent, "ping\r");
    EXPECT_NE(screen.find(texts::dos_return + "ping\r\n"), std::string::npos) << screen;
}

}  // namespace
