/*
 * Drives the capture toggle on a fake platform and checks the prompts, the echo and the bytes that
 * end up in files. Some tests answer the prompt and write bytes directly; others queue keys and
 * received bytes and let terminal_loop do the recording and closing. Input has to be queued before
 * the call that consumes it, because nothing is typed while that call runs. The fake is state
 * shared by all the tests, so it is reset around each one, while the files live in a scratch
 * directory owned by the fixture object.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/scan_codes.h"
#include "session/session.h"

namespace {

const std::string& prompt = texts::capture_prompt;
const std::string& question = texts::exist_question;
const std::string& blank = texts::capture_blank;
using texts::closed;
using texts::write_error;

int count_of(const std::string& text, const std::string& part)
{
    int n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // in "aaa" gives 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

class capture_file : public ::testing::Test {
  protected:
    void SetUp() override { fake_reset(); }
    void TearDown() override { fake_reset(); }

    // Presses F2 with these keys typed at its prompt.
    void toggle(const std::string& keys)
    {
        // The name, its Enter and the answer to a possible question must all be queued first, as
        // toggle_capture reads them before it returns.
        fake.type(keys);
        toggle_capture();
    }

    // Writes bytes to the open capture and closes it as the session's end
    // does.
    void record(const std::string& bytes)
    {
        // Going through unsigned char makes \xff arrive as 255, not as -1 where plain char is
        // signed.
        for (unsigned char c : bytes)
            capture_write(c);
        // Closing comes before the callers read the file back, so bytes still buffered in the
        // stream are not missed.
        capture_end();
    }

    scratch_dir dir;
};

TEST_F(capture_file, a_new_name_opens_at_once)
{
    std::string name = dir.at("log");
    toggle(name + "\r");
    ASSERT_TRUE(capture_is_open());
    EXPECT_EQ(fake.out, prompt);
    record("ab\r\n");
    EXPECT_EQ(dir.read("log"), "ab\r\n");
    // Still only the prompt: a capture that ends without an error adds no message.
    EXPECT_EQ(fake.out, prompt);
}

TEST_F(capture_file, an_empty_name_blanks_the_prompt)
{
    toggle("\r");
    EXPECT_FALSE(capture_is_open());
    EXPECT_EQ(fake.out, prompt + blank);
}

struct refused_name_case {
    const char* name;
    std::string typed;  // after the directory's path and a slash
    std::string note;
};

// GoogleTest finds this by argument type and prints the case's name in place of a dump of the
// object's bytes.
void PrintTo(const refused_name_case& c, std::ostream* os)
{
    *os << c.name;
}

class refused_names : public capture_file,
                      public ::testing::WithParamInterface<refused_name_case> {};

// A name that is not what the screen shows, or holds control characters,
// creates no file.
TEST_P(refused_names, open_no_file)
{
    const refused_name_case& c = GetParam();
    toggle(dir.path + "/" + c.typed + "\r");
    EXPECT_FALSE(capture_is_open());
    EXPECT_EQ(fake.out, prompt + texts::name_not_used(c.note));
    // An empty directory also rules out a file created under a shortened or cleaned-up form of the
    // name.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "a file was created";
}

// The key_inside case passes its length, 6, because the zero byte that introduces a scan code
// would otherwise end the string after "log". The 140 letters exceed the limit of 127 by
// themselves, whatever the length of the directory's path.
INSTANTIATE_TEST_SUITE_P(
    names, refused_names,
    ::testing::Values(refused_name_case{"escape", "log\x1b[Dx", "it holds a control character"},
                      refused_name_case{"tab", "a\tb", "it holds a control character"},
                      refused_name_case{"key_inside", std::string("log\0Kx", 6),
                                        "a cursor or function key was typed in it"},
                      refused_name_case{"too_long", std::string(140, 'n'),
                                        "longer than 127 characters"}),
    [](const auto& info) { return std::string(info.param.name); });

struct answer_case {
    const char* name;
    std::string keys;  // typed after the question
    bool opened;
    std::string after;        // the file after "new" is recorded into an open capture
    std::string answer_echo;  // echoed after the name
    std::string out_after;    // messages after the question
};

void PrintTo(const answer_case& c, std::ostream* os)
{
    *os << c.name;
}

class existing_file : public capture_file, public ::testing::WithParamInterface<answer_case> {};

TEST_P(existing_file, asks_and_acts_on_the_answer)
{
    const answer_case& c = GetParam();
    std::string name = dir.write("log", "old");

    // The answer is a single key with no Enter after it; the Enter in the cancel cases belongs to
    // the prompt that comes up again.
    toggle(name + "\r" + c.keys);

    EXPECT_EQ(capture_is_open(), c.opened);
    EXPECT_EQ(fake.out, prompt + question + c.out_after);
    EXPECT_EQ(fake.echo, name + "\n" + c.answer_echo);
    // No key may be left over, or it would reach the session as typed input.
    EXPECT_TRUE(fake.keys.empty());
    if (capture_is_open())
        record("new");
    // Where no capture was opened nothing is recorded, so this shows that the old content
    // survived.
    EXPECT_EQ(dir.read("log"), c.after);
}

// In other_keys_ignored, x, Enter and DEL are passed over without an echo and only w counts. The
// arrow is a zero byte followed by H (72), hence the explicit length of 3 including the a. After C
// the prompt returns on a new line, and the bare Enter blanks it.
INSTANTIATE_TEST_SUITE_P(
    answers, existing_file,
    ::testing::Values(answer_case{"capital_a_appends", "A", true, "oldnew", "A", ""},
                      answer_case{"a_appends", "a", true, "oldnew", "a", ""},
                      answer_case{"capital_w_writes", "W", true, "new", "W", ""},
                      answer_case{"w_writes", "w", true, "new", "w", ""},
                      answer_case{"other_keys_ignored", "x\r\x7fw", true, "new", "w", ""},
                      answer_case{"arrow_ignored", std::string("\0Ha", 3), true, "oldnew", "a", ""},
                      answer_case{"escape_leaves_quietly", "\x1b", false, "old", "", ""},
                      answer_case{"cancel_asks_again", "C\r", false, "old", "",
                                  "\n" + prompt + blank},
                      answer_case{"c_asks_again", "c\r", false, "old", "", "\n" + prompt + blank}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_file, cancel_then_the_same_name_is_still_written_from_the_start)
{
    std::string name = dir.write("log", "old");
    // Keys in order: the name, C to cancel, the same name at the second prompt, then w for the
    // second question.
    toggle(name + "\rC" + name + "\rw");
    EXPECT_EQ(fake.out, prompt + question + "\n" + prompt + question);
    ASSERT_TRUE(capture_is_open());
    record("new");
    EXPECT_EQ(dir.read("log"), "new");
}

TEST_F(capture_file, names_that_count_as_existing)
{
    dir.write(".hidden", "");
    dir.write("a.log", "");
    dir.write("f[1]", "");
    // A pattern counts as existing when it matches a file: *.log finds a.log, and *den finds
    // .hidden despite its leading dot. The name f[1] must count literally, since as a pattern it
    // would match only f1.
    for (const std::string& name :
         {dir.at(".hidden"), dir.at("*.log"), dir.at("f[1]"), dir.at("*den")}) {
        // Output accumulates in the fake, so without this reset the second name would be compared
        // against the first one's prompt as well.
        fake_reset();
        toggle(name + "\r\x1b");
        EXPECT_EQ(fake.out, prompt + question) << name;
        EXPECT_FALSE(capture_is_open()) << name;
    }
}

TEST_F(capture_file, a_directory_is_no_file_and_cannot_be_opened)
{
    std::string name = dir.at("sub");
    std::filesystem::create_directory(name);
    toggle(name + "\r");
    EXPECT_FALSE(capture_is_open());
    // The error follows the prompt directly: a directory does not bring up the question about an
    // existing file.
    EXPECT_EQ(fake.out, prompt + texts::open_error(name));
}

TEST_F(capture_file, a_bad_path_is_an_open_error)
{
    std::string name = dir.at("no/such/log");
    toggle(name + "\r");
    EXPECT_FALSE(capture_is_open());
    EXPECT_EQ(fake.out, prompt + texts::open_error(name));
}

// The session's bytes, as the loop records them into an open capture.
struct session_case {
    const char* name;
    std::string received;
    std::string typed;
    std::string captured;
};

void PrintTo(const session_case& c, std::ostream* os)
{
    *os << c.name;
}

class session_bytes : public capture_file, public ::testing::WithParamInterface<session_case> {};

TEST_P(session_bytes, are_captured_byte_exact)
{
    const session_case& c = GetParam();
    toggle(dir.at("log") + "\r");
    ASSERT_TRUE(capture_is_open());
    fake.arrive(c.received);
    fake.type(c.typed);

    terminal_loop();

    // The loop has closed the capture on its way out, so the file is complete without a call to
    // capture_end.
    EXPECT_FALSE(capture_is_open());
    EXPECT_EQ(dir.read("log"), c.captured);
}

// An LF is added after every CR, even when the line sends its own, so a received CR LF is captured
// as CR LF LF. DEL becomes BS only when received; a typed DEL stays as it is. In both_ways the
// passes give h then o, CR LF then k, and finally the typed CR with its LF.
INSTANTIATE_TEST_SUITE_P(
    traffic, session_bytes,
    ::testing::Values(session_case{"typed_keys", "", "ab\x1b\b\x7f", "ab\x1b\b\x7f"},
                      session_case{"typed_enter", "", "ls\r", "ls\r\n"},
                      session_case{"typed_ctrl_j", "", "ls\n", "ls\n"},
                      session_case{"received_cr", "x\ry", "", "x\r\ny"},
                      session_case{"received_lf", "x\ny", "", "x\ny"},
                      session_case{"received_cr_lf", "x\r\n", "", "x\r\n\n"},
                      session_case{"received_del_as_bs", "\x7f", "", "\b"},
                      session_case{"received_high_bytes", "\x80\xff", "", "\x80\xff"},
                      // Each pass takes one received byte, then one key.
                      session_case{"both_ways", "h\r", "ok\r", "ho\r\nk\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_file, nothing_but_the_session_bytes_is_captured)
{
    std::string upload = dir.write("up.txt", "UPLOAD\n");
    toggle(dir.at("log") + "\r");
    fake.type("a");
    fake.type_scan(KEY_F5);
    // These keys go to the command prompt that F5 opened, not to the line, so they must not show
    // up in the capture.
    fake.type("echo hi\r");
    fake.type_scan(KEY_HOME);
    fake.type_scan(61);  // F3
    fake.type_scan(72);  // up arrow
    fake.type("b");
    // Last, as keys typed during an upload go to its checks for ESC.
    fake.type_scan(KEY_F1);
    fake.type(upload + "\r");

    terminal_loop();

    EXPECT_EQ(fake.commands.size(), 1u);
    // Proves that the upload really ran, its LF sent as CR; otherwise its absence from the capture
    // would mean nothing.
    EXPECT_NE(fake.sent.find("UPLOAD\r"), std::string::npos);
    EXPECT_EQ(dir.read("log"), "ab");
}

TEST_F(capture_file, f2_again_closes_with_every_byte_on_disk)
{
    std::string name = dir.at("log");
    std::string on_disk_at_f5;
    // Reads the file from inside the F5 command, while the loop is still running, so the bytes can
    // only be there if F2 itself put them on disk.
    fake.on_shell = [&](const char*) { on_disk_at_f5 = dir.read("log"); };
    toggle(name + "\r");
    fake.type("hi\r");
    fake.type_scan(KEY_F2);
    fake.type_scan(KEY_F5);
    fake.type("cat\r");
    fake.type_scan(KEY_F2);
    fake.type("\r");

    terminal_loop();

    EXPECT_EQ(on_disk_at_f5, "hi\r\n");
    EXPECT_EQ(count_of(fake.out, closed(name)), 1);
    // The next F2 prompts afresh; its empty name opens nothing.
    EXPECT_NE(fake.out.find(closed(name) + texts::dos_prompt), std::string::npos);
    EXPECT_NE(fake.out.find(prompt + blank), std::string::npos);
    EXPECT_FALSE(capture_is_open());
}

TEST_F(capture_file, f10_closes_it_without_a_message)
{
    toggle(dir.at("log") + "\r");
    fake.type("hi");

    terminal_loop();

    EXPECT_EQ(dir.read("log"), "hi");
    EXPECT_EQ(fake.out.find("Closed"), std::string::npos);
    EXPECT_EQ(fake.out.find("Error"), std::string::npos);
}

TEST_F(capture_file, a_failed_final_write_is_reported_instead_of_closed)
{
    // On Linux /dev/full opens normally but fails each write for lack of space. Although it
    // exists, the name and Enter are enough: no question is asked for it.
    toggle("/dev/full\r");
    ASSERT_TRUE(capture_is_open());
    // Two bytes fit in the stream's buffer, so the failure only comes to light when F2 closes the
    // file.
    fake.type("hi");
    fake.type_scan(KEY_F2);

    terminal_loop();

    EXPECT_EQ(count_of(fake.out, write_error("/dev/full")), 1);
    EXPECT_EQ(fake.out.find("Closed"), std::string::npos);
    EXPECT_FALSE(capture_is_open());
}

TEST_F(capture_file, a_failed_write_at_the_session_end_is_reported)
{
    toggle("/dev/full\r");
    // No F2 is queued, so the error has to be reported by the close at the end of the session.
    fake.type("hi");

    terminal_loop();

    EXPECT_EQ(count_of(fake.out, write_error("/dev/full")), 1);
    EXPECT_FALSE(capture_is_open());
}

TEST_F(capture_file, a_failed_write_closes_the_capture_once_and_the_session_goes_on)
{
    toggle("/dev/full\r");
    // More than the stream holds, so a write fails while the session runs.
    fake.arrive(std::string(200 * 1024, 'x'));

    terminal_loop();

    // One report for 204800 bytes: once the capture has failed, the bytes that follow do not raise
    // the error again.
    EXPECT_EQ(count_of(fake.out, write_error("/dev/full")), 1);
    EXPECT_FALSE(capture_is_open());
    // Reported while bytes were still arriving, not only at the end.
    size_t reported = fake.screen.find(write_error("/dev/full"));
    ASSERT_NE(reported, std::string::npos);
    EXPECT_LT(reported, fake.screen.size() - 1024);
    // Every received byte still reached the screen. The count is exact only while no other text
    // shown there contains an x.
    EXPECT_EQ(count_of(fake.screen, "x"), 200 * 1024);
}

}  // namespace
