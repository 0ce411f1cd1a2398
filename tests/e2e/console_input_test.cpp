// Standard input and output that are not both the terminal: keys from a
// pipe (a script, `echo ... | solkav`) and a screen that goes to a pipe (a
// log, tee) while the keyboard is a terminal.
#include <gtest/gtest.h>
#include <termios.h>

#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::run;
using e2e::stdio;

namespace {

struct piped_case {
    const char* name;
    stdio io;
    std::string keys;          // what the pipe holds before its end
    std::string line;          // what then went down the line, all of it
    std::string capture;       // the capture file "cap" afterwards ("" none)
    std::string command_made;  // the file "made" that an F5 command writes ("" none)
};

void PrintTo(const piped_case& c, std::ostream* os)
{
    *os << c.name;
}

class piped_keys : public ::testing::TestWithParam<piped_case> {};

// The end of the keys ends the session as F10 does, once everything read
// before it has been acted on: typed keys sent, a command run, an upload
// sent whole, a capture closed with every byte.
TEST_P(piped_keys, the_end_of_input_ends_the_session_after_its_keys)
{
    const piped_case& c = GetParam();
    scratch_dir dir;
    std::string upload = dir.write("up.txt", "first\r\nsecond\r\n");
    std::string keys = c.keys;
    for (size_t at; (at = keys.find("DIR")) != std::string::npos;)
        keys.replace(at, 3, dir.path);

    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path()}}, c.io));
    ASSERT_TRUE(r.type(keys));
    r.end_keys();
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    EXPECT_NE(r.screen.find(texts::guidance_keys), std::string::npos) << r.dump();
    EXPECT_BYTES(r.line, c.line);
    EXPECT_BYTES(dir.read("cap"), c.capture);
    EXPECT_BYTES(dir.read("made"), c.command_made);
}

INSTANTIATE_TEST_SUITE_P(
    cases, piped_keys,
    ::testing::Values(
        piped_case{"nothing", stdio::keys_piped, "", "", "", ""},
        piped_case{"nothing_both_pipes", stdio::pipes, "", "", "", ""},
        piped_case{"a_line", stdio::keys_piped, "hello\n", "hello\r", "", ""},
        piped_case{"a_line_both_pipes", stdio::pipes, "hello\n", "hello\r", "", ""},
        piped_case{"no_line_end", stdio::pipes, "ab", "ab", "", ""},
        piped_case{"capture", stdio::keys_piped, std::string(e2e::key_f2) + "DIR/cap\rtyped\r",
                   "typed\r", "typed\r\n", ""},
        piped_case{"upload", stdio::keys_piped, std::string(e2e::key_f1) + "DIR/up.txt\r",
                   "first\rsecond\r", "", ""},
        piped_case{"command", stdio::keys_piped, std::string(e2e::key_f5) + "echo ran >DIR/made\rx",
                   "x", "", "ran\n"},
        // A prompt that its Enter never reaches runs nothing.
        piped_case{"prompt_cut_off", stdio::keys_piped,
                   std::string(e2e::key_f5) + "echo ran >DIR/made", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// With the screen a pipe, the keyboard is still the session's: raw, so
// each key goes at once and the terminal echoes nothing; restored at the
// end.
TEST(piped_screen, the_keyboard_is_still_raw)
{
    run r;
    termios before = r.console_termios();
    ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path()}}, stdio::screen_piped));
    ASSERT_TRUE(r.wait_screen(texts::guidance_keys)) << r.dump();
    ASSERT_TRUE(r.type("k"));
    // Line-buffered, the key would wait for an Enter that never comes.
    EXPECT_TRUE(r.wait_line("k")) << r.dump();
    termios during = r.console_termios();
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << e2e::show_termios(during);
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    termios after = r.console_termios();
    EXPECT_TRUE(e2e::same_termios(before, after))
        << "before " << e2e::show_termios(before) << "\nafter  " << e2e::show_termios(after);
}

}  // namespace
