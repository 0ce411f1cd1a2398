// zmodem=auto: the far end's sz starts rz on the lent line in the
// session's directory, between the F5 framing lines, and none of the
// send's header is shown; text that only looks like its start is shown as
// it came; without rz the header is shown after a note.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::run;

namespace {

// What lrzsz's sz sends to begin: ZRQINIT as a hex header.
const std::string zrqinit = "**\x18"s + "B00000000000000\r\x8a\x11";

bool have(const char* program)
{
    std::string command = "command -v "s + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The session starts in `dir`: rz, run from it, works there.
::testing::AssertionResult start_in(run& r, const std::string& dir, const std::string& comdrv,
                                    std::map<std::string, std::string> env = {})
{
    char old[4096];
    if (getcwd(old, sizeof old) == nullptr || chdir(dir.c_str()) != 0)
        return ::testing::AssertionFailure() << "no directory " << dir;
    ::testing::AssertionResult started = e2e::start_session(r, comdrv, {}, std::move(env));
    if (chdir(old) != 0)
        return ::testing::AssertionFailure() << "cannot go back to " << old;
    return started;
}

// The screen after the mark up to the first framing line.
std::string before_command(const run& r)
{
    std::string screen = r.new_screen();
    return screen.substr(0, screen.find(tty_texts::dos_execute));
}

// A file sent by the real sz on the far end arrives in the session's
// directory, with nothing of the send's start on the screen.
TEST(zmodem_auto, far_sz_starts_rz_and_the_file_arrives)
{
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    scratch_dir here, far, logs;
    std::string data = e2e::random_binary(128 * 1024, 21);
    far.write("file.bin", data);
    data = far.read("file.bin");

    run r;
    ASSERT_TRUE(start_in(r, here.path, line.port_path() + ",zmodem=auto"));
    e2e::far_program sz({"sz", "-b", "-q", "file.bin"}, line.far_path(), far.path, logs.at("far"));
    ASSERT_GT(sz.pid, 0);
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 10000)) << r.dump();
    // On a pseudo-terminal sz's closing "OO" can go with its last flush
    // (see move_file): sent in its place when it is not there a second
    // after sz ended, so that rz does not wait out its time-outs for it.
    int status = -1;
    long long ended = -1;
    for (int i = 0; i < 600 && !r.wait_screen(tty_texts::dos_return, 100); ++i) {
        if (ended < 0 && sz.ended(status))
            ended = i;
        if (ended >= 0 && i - ended == 10) {
            ASSERT_TRUE(line.far_send(r, "OO"));
        }
    }
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 0)) << r.dump() << sz.log_text();
    if (ended < 0)
        status = sz.wait(r, 5000);
    EXPECT_EQ(status, 0) << sz.log_text();
    EXPECT_TRUE(here.read("file.bin") == data) << here.read("file.bin").size() << " bytes arrived";
    // What sz sends before its header ("rz" and CR, for a shell) is shown.
    EXPECT_BYTES(before_command(r), "rz\r\n");
    // The session goes on at the terminal.
    ASSERT_TRUE(r.settle_received_from([&](std::string_view b) { return line.far_send(r, b); }))
        << r.dump();
    e2e::end_session(r);
}

// A header whose first bytes end one read and whose rest comes in the
// next is found: rz starts, and none of it is shown.
TEST(zmodem_auto, header_split_across_two_writes_is_found)
{
    if (!have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    scratch_dir here;
    run r;
    ASSERT_TRUE(start_in(r, here.path, r.serial_path() + ",zmodem=auto"));
    ASSERT_TRUE(r.host_send("text **\x18"));
    // Shown once read: the header's first bytes are held from then on.
    ASSERT_TRUE(r.wait_screen("text ")) << r.dump();
    ASSERT_TRUE(r.host_send(zrqinit.substr(3)));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 5000)) << r.dump();
    EXPECT_BYTES(before_command(r), "text ");
    // rz answers on the line (ZRINIT); ten CANs end it.
    ASSERT_TRUE(r.wait_line("**\x18"
                            "B01",
                            10000))
        << r.dump();
    ASSERT_TRUE(r.host_send(std::string(10, '\x18')));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 15000)) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    e2e::end_session(r);
}

// Text that holds the header's first bytes, or all of it but one, is shown
// as it came and starts nothing; so is the whole header without
// zmodem=auto.
TEST(zmodem_auto, text_that_only_begins_a_header_is_shown)
{
    struct {
        const char* name;
        std::string entry;
        std::string text;
    } cases[] = {
        {"stars", ",zmodem=auto", "a ** b **"},
        {"stars and ZDLE", ",zmodem=auto", "x**\x18y **\x18"},
        {"binary header", ",zmodem=auto",
         "**\x18"
         "A00 and **\x18"
         "C00"},
        {"other frame type", ",zmodem=auto",
         "**\x18"
         "B01 and **\x18"
         "B0"},
        {"no zmodem=auto", "", zrqinit},
    };
    scratch_dir empty;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run r;
        // Without rz to find, whatever started would say so.
        ASSERT_TRUE(e2e::start_session(r, r.serial_path() + c.entry, {}, {{"PATH", empty.path}}));
        ASSERT_TRUE(r.host_send(c.text));
        ASSERT_TRUE(r.settle_received()) << r.dump();
        EXPECT_BYTES(r.new_screen(), e2e::shown(c.text));
        e2e::end_session(r);
    }
}

// A star at the end of what arrives, with nothing after it, is shown
// after a moment.
TEST(zmodem_auto, a_last_star_is_shown_without_more)
{
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",zmodem=auto"));
    ASSERT_TRUE(r.host_send("Password: *"));
    ASSERT_TRUE(r.wait_screen("Password: *")) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    EXPECT_BYTES(r.new_screen(), "Password: *");
    e2e::end_session(r);
}

// Without rz on PATH, the header is shown as it came, after one line that
// says why nothing started; the same again for the next one. zmodem=auto
// set in the running session holds from then on.
TEST(zmodem_auto, without_lrzsz_the_header_is_shown_after_a_note)
{
    scratch_dir empty;
    std::string comdrv = e2e::build_dir() + "/comdrv";
    run r;
    ASSERT_TRUE(e2e::start_session(r, "", {}, {{"PATH", empty.path}}));
    ASSERT_TRUE(e2e::start_command(r, comdrv + " set zmodem=auto"));
    size_t after = 0;
    ASSERT_TRUE(e2e::wait_command_end(r, 5000, after));
    EXPECT_NE(r.screen.find("zmodem=auto\r\n"), std::string::npos) << r.dump();
    for (int i = 0; i < 2; ++i) {
        r.mark();
        ASSERT_TRUE(r.host_send("before " + zrqinit));
        ASSERT_TRUE(r.settle_received()) << r.dump();
        EXPECT_BYTES(r.new_screen(), "before " + tty_texts::no_rz + e2e::shown(zrqinit));
    }
    e2e::end_session(r);
}

}  // namespace
