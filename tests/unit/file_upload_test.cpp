#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/serial_service.h"

namespace {

const std::string& prompt = texts::upload_prompt;

class file_upload : public ::testing::Test {
  protected:
    void SetUp() override { fake_reset(); }

    // Uploads a file of these bytes, typing `keys` after its name.
    void upload(const std::string& bytes, const std::string& keys = "")
    {
        name = dir.write("up.txt", bytes);
        fake.type(name + "\r" + keys);
        upload_file();
    }

    // What the upload showed after the echo of the name.
    std::string shown() const { return fake.screen.substr(prompt.size() + name.size() + 1); }

    scratch_dir dir;
    std::string name;
};

struct content_case {
    const char* name;
    std::string file;
    std::string sent;
};

void PrintTo(const content_case& c, std::ostream* os)
{
    *os << c.name;
}

class file_contents : public file_upload, public ::testing::WithParamInterface<content_case> {};

TEST_P(file_contents, go_down_the_line_as_typed_text)
{
    const content_case& c = GetParam();
    upload(c.file);
    EXPECT_EQ(fake.sent, c.sent);
    EXPECT_EQ(fake.out, prompt);
}

INSTANTIATE_TEST_SUITE_P(
    files, file_contents,
    ::testing::Values(content_case{"crlf_lines", "ab\r\ncd\r\n", "ab\rcd\r"},
                      content_case{"lf_lines", "ab\ncd\n", "ab\rcd\r"},
                      content_case{"lone_cr_dropped", "a\rb\n", "ab\r"},
                      content_case{"lf_cr_one_cr", "a\n\rb\n", "a\rb\r"},
                      content_case{"ctrl_z_skipped_anywhere",
                                   "\x1a"
                                   "a\x1a"
                                   "b\n\x1a",
                                   "ab\r"},
                      content_case{"nul_ends_its_chunk", std::string("ab\0cd\nef\n", 9), "abef\r"},
                      content_case{"last_line_without_lf", "ab\ncd", "ab\rcd"},
                      content_case{"high_bytes_unchanged", "\x80\xfe\xff\xe3\x81\x82\n",
                                   "\x80\xfe\xff\xe3\x81\x82\r"},
                      content_case{"long_line_in_chunks", std::string(600, 'x') + "\ny\n",
                                   std::string(600, 'x') + "\ry\r"},
                      content_case{"line_of_511_and_lf", std::string(511, 'x') + "\n",
                                   std::string(511, 'x') + "\r"},
                      content_case{"empty_file", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// enter= gives each line end of the file the far end's form; the echo
// stays CR LF.
TEST_F(file_upload, each_line_end_goes_out_as_the_entry_says)
{
    struct {
        uint16_t enter;
        const char* sent;
    } cases[] = {
        {0, "ab\rcd\re"}, {term_enter_crlf, "ab\r\ncd\r\ne"}, {term_enter_lf, "ab\ncd\ne"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        fake_reset();
        fake.terminal = c.enter;
        upload("ab\r\ncd\n\re");
        EXPECT_EQ(fake.sent, c.sent);
        EXPECT_EQ(shown(), "ab\r\ncd\r\ne");
    }
}

// charset=: the file's text goes out in the far end's set, echoed as it
// is in the file; Ctrl-Z is still skipped and the line ends still theirs.
TEST_F(file_upload, text_goes_out_in_the_far_ends_character_set)
{
    fake.terminal = term_charset | term_enter_crlf;
    fake.charset = "sjis";
    upload("日本\x1a語\r\nｱ\n");
    EXPECT_EQ(fake.sent, "\x93\xfa\x96\x7b\x8c\xea\r\n\xb1\r\n");
    EXPECT_EQ(shown(), "日本語\r\nｱ\r\n");
}

TEST_F(file_upload, local_echo_shows_each_line_with_cr_lf)
{
    upload("ab\r\ncd\n\x1a");
    EXPECT_EQ(shown(), "ab\r\ncd\r\n");
}

TEST_F(file_upload, keyboard_is_looked_at_between_chunks)
{
    // The first check drops q, the second finds ESC before chunk two.
    upload(std::string(600, 'x') + "\n", "q\x1b");
    EXPECT_EQ(fake.sent, std::string(511, 'x'));
    EXPECT_TRUE(fake.keys.empty());
}

TEST_F(file_upload, escape_stops_before_the_next_line)
{
    upload("ab\ncd\n", "\x1b");
    EXPECT_EQ(fake.sent, "");
}

TEST_F(file_upload, function_key_is_dropped_a_byte_per_check)
{
    // F1 is two key bytes, 0 then 59: dropped before lines one and two.
    upload("a\nb\nc\nd\n", std::string("\0\x3b\x1b", 3));
    EXPECT_EQ(fake.sent, "a\rb\r");
}

TEST_F(file_upload, stops_at_the_first_time_out_of_the_line)
{
    fake.sends_before_timeout = 3;
    upload("abcdef\nghi\n");
    EXPECT_EQ(fake.sent, "abc");
    EXPECT_EQ(fake.status_queries_at_send, 4);  // one send tried after the time-out, no more
}

TEST_F(file_upload, empty_name_blanks_the_prompt)
{
    fake.type("\r");
    upload_file();
    EXPECT_EQ(fake.out, prompt + texts::upload_blank);
    EXPECT_EQ(fake.sent, "");
}

TEST_F(file_upload, a_name_that_cannot_be_read_is_file_not_found)
{
    for (const std::string& bad : {dir.at("missing"), dir.path}) {
        fake_reset();
        fake.type(bad + "\r");
        upload_file();
        EXPECT_EQ(fake.out, prompt + texts::not_found) << bad;
        EXPECT_EQ(fake.sent, "") << bad;
    }
}

// A name is used as the screen shows it or not at all: the file that a
// name cut short by a key's zero byte would name is not sent, nor one
// whose name holds an ESC.
TEST_F(file_upload, a_name_not_as_typed_sends_nothing)
{
    dir.write("up", "text\n");
    dir.write("a\x1b"
              "b",
              "text\n");
    struct {
        std::string typed;
        std::string note;
    } cases[] = {
        {dir.at("up") + std::string("\0Kx", 3), "a cursor or function key was typed in it"},
        {dir.at("a\x1b"
                "b"),
         "it holds a control character"},
    };
    for (const auto& c : cases) {
        fake_reset();
        fake.type(c.typed + "\r");
        upload_file();
        EXPECT_EQ(fake.out, prompt + texts::name_not_used(c.note));
        EXPECT_EQ(fake.sent, "");
    }
}

int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

TEST_F(file_upload, the_file_is_closed_after_the_upload_and_after_an_abort)
{
    int before = open_descriptors();
    upload("ab\n");
    upload("ab\n", "\x1b");
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
