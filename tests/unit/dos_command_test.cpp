#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "fake/fake_platform.h"

namespace {

const std::string prompt = "\nDOS command : ";
const std::string framing_before = "\n===< Dos execute here >===\n";
const std::string framing_after = "\n++< Return to Terminal >++\n";

class dos_command : public ::testing::Test {
  protected:
    void SetUp() override { fake_reset(); }
};

TEST_F(dos_command, runs_the_line_as_typed_between_the_framing_messages)
{
    std::vector<std::string> out_at_run;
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
    EXPECT_EQ(fake.out, prompt + "\b \b" + "\r" + std::string(54, ' ') + "\r");
}

TEST_F(dos_command, a_long_line_is_handed_over_whole)
{
    std::string line(127, 'e');
    line.replace(0, 5, "echo ");
    fake.type(line + "\r");

    run_dos_command();

    EXPECT_EQ(fake.commands, std::vector<std::string>{line});
    EXPECT_EQ(fake.out, prompt + framing_before + framing_after);
}

}  // namespace
