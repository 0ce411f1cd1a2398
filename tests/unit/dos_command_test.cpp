/*
 * Runs run_dos_command over the fake platform: a test queues keystrokes with fake.type, calls the
 * command once, then compares the lines the shell was given and the text put out. Both ends meet
 * in the global fake, so SetUp resets it before each test, and shell_result or shell_left must be
 * set before the call. A table of lines near the length limit or holding extended keys shares one
 * test body.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "services/shell.h"

namespace {

const std::string& prompt = texts::dos_prompt;
const std::string& framing_before = texts::dos_execute;
const std::string& framing_after = texts::dos_return;

class dos_command : public ::testing::Test {
  protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(dos_command, runs_the_line_as_typed_between_the_framing_messages)
{
    std::vector<std::string> out_at_run;
    // Copies the output so far at the moment the shell is called; the final text alone could not
    // show that the first framing message came before the command ran.
    fake.on_shell = [&](const char*) { out_at_run.push_back(fake.out); };
    fake.type("touch a\bb  'x y' ; ls *\r");

    run_dos_command();

    EXPECT_EQ(fake.commands, std::vector<std::string>{"touch b  'x y' ; ls *"});
    ASSERT_EQ(out_at_run.size(), 1u);
    EXPECT_EQ(out_at_run[0], prompt + "\b \b" + framing_before);
    EXPECT_EQ(fake.out, prompt + "\b \b" + framing_before + framing_after);
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(dos_command, empty_line_blanks_the_prompt_and_runs_nothing)
{
    fake.type("x\b\r");

    run_dos_command();

    EXPECT_TRUE(fake.commands.empty());
    EXPECT_EQ(fake.out, prompt + "\b \b" + texts::dos_blank);
}

struct line_case {
    const char* name;
    std::string keys;  // typed at the prompt, Enter included
    std::string runs;  // the line the shell gets, "" for none
    std::string note;  // the note between the framing messages
};

void PrintTo(const line_case& c, std::ostream* os)
{
    *os << c.name;
}

class dos_lines : public dos_command, public ::testing::WithParamInterface<line_case> {};

// A line runs as typed, or not at all: never cut short by the buffer or
// by an extended key's zero byte, and both framing messages either way.
TEST_P(dos_lines, runs_as_typed_or_not_at_all)
{
    const line_case& c = GetParam();
    fake.type(c.keys);

    run_dos_command();

    // An empty runs means that the shell is not called, not that it gets an empty line.
    std::vector<std::string> runs;
    if (!c.runs.empty())
        runs.push_back(c.runs);
    EXPECT_EQ(fake.commands, runs);
    std::string note = c.note.empty() ? "" : texts::not_run(c.note);
    // Compared from the framing on, as the erases before it differ by case; without the ASSERT,
    // substr would throw at npos.
    size_t framing = fake.out.find(framing_before);
    ASSERT_NE(framing, std::string::npos) << fake.out;
    EXPECT_EQ(fake.out.substr(framing), framing_before + note + framing_after);
    EXPECT_TRUE(fake.keys.empty());
}

// The length 1 keeps the zero byte; from the bare literal the string would be empty.
const std::string left = std::string("\0", 1) + "K";  // Left: zero, scan code 75

std::string echo_of(size_t n)
{
    // n must be at least 5, or n - 5 wraps around: 123 gives the 5 characters of "echo " and 118
    // e's.
    std::string line = "echo " + std::string(n - 5, 'e');
    return line;
}

// The limit holds for the line at Enter: 127 characters less five Backspaces are 122 and run. 130
// less ten would be 120, yet are refused, since some found no room. An extended key is two bytes
// and takes two Backspaces to erase; left at the end it cuts nothing off, so echo X runs.
INSTANTIATE_TEST_SUITE_P(
    lines, dos_lines,
    ::testing::Values(
        line_case{"longest_that_fits", echo_of(123) + "\r", echo_of(123), ""},
        line_case{"one_too_long", echo_of(124) + "\r", "", "longer than 123 characters"},
        line_case{"fills_the_buffer", echo_of(127) + "\r", "", "longer than 123 characters"},
        line_case{"pasted_past_the_buffer", echo_of(164) + "\r", "", "longer than 123 characters"},
        // What found no room was never shown: a Backspace after it takes
        // back a character before it, so the line is not what was typed.
        line_case{"past_the_buffer_then_erased", echo_of(130) + std::string(10, '\b') + "\r", "",
                  "longer than 123 characters"},
        line_case{"full_then_erased", echo_of(127) + std::string(5, '\b') + "\r", echo_of(122), ""},
        line_case{"key_in_the_middle", "echo X" + left + "Y; echo Z\r", "",
                  "a cursor or function key was typed in the line"},
        line_case{"key_at_the_end", "echo X" + left + "\r", "echo X", ""},
        line_case{"key_erased", "echo X" + left + "\b\bY\r", "echo XY", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(dos_command, a_command_that_stopped_is_noted_before_the_return)
{
    fake.shell_result = shell_stopped;
    fake.type("kill -STOP $$\r");

    run_dos_command();

    EXPECT_EQ(fake.commands, std::vector<std::string>{"kill -STOP $$"});
    EXPECT_EQ(fake.out, prompt + framing_before + texts::command_stopped + framing_after);
}

TEST_F(dos_command, what_the_command_left_running_is_noted_before_the_return)
{
    fake.shell_left = 2;
    fake.type("sleep 9 & sleep 9 &\r");

    run_dos_command();

    EXPECT_EQ(fake.out, prompt + framing_before +
                            "\nEnded what the command left running (2 processes).\n" +
                            framing_after);
}

TEST_F(dos_command, an_arrow_first_gives_an_empty_line)
{
    // The zero byte comes first, so the line counts as empty: blanked like a bare Enter, with no
    // note and no framing, and echo Z is not run.
    fake.type(left + "echo Z\r");

    run_dos_command();

    EXPECT_TRUE(fake.commands.empty());
    EXPECT_EQ(fake.out, prompt + texts::dos_blank);
}

}  // namespace
