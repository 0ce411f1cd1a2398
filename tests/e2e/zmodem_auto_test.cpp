// zmodem=auto: the far end's sz starts rz on the lent line in the
// download directory, between the F5 framing lines, and none of the
// send's header is shown; text that only looks like its start is shown as
// it came; without rz the header is shown after a note.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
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

// Waits for the return message after a receive that `sz` on the far end
// began. On a pseudo-terminal sz's closing "OO" can go with its last
// flush (see move_file): sent in its place when it is not there a second
// after sz ended, so that rz does not wait out its time-outs for it.
// Gives sz's exit status.
int receive_from(run& r, e2e::null_modem& line, e2e::far_program& sz)
{
    int status = -1;
    long long ended = -1;
    for (int i = 0; i < 600 && !r.wait_screen(tty_texts::dos_return, 100); ++i) {
        if (ended < 0 && sz.ended(status))
            ended = i;
        if (ended >= 0 && i - ended == 10)
            line.far_send(r, "OO");
    }
    EXPECT_TRUE(r.wait_screen(tty_texts::dos_return, 0)) << r.dump() << sz.log_text();
    if (ended < 0)
        status = sz.wait(r, 5000);
    return status;
}

// A file sent by the real sz on the far end arrives whole in the download
// directory: solkav-received in the session's directory (made for the
// user alone), or the one zmodem=DIR names; nothing of the send's start is
// on the screen.
TEST(zmodem_auto, far_sz_starts_rz_and_the_file_arrives_in_the_download_directory)
{
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    scratch_dir here, far, logs, elsewhere;
    struct {
        const char* name;
        std::string setting;
        std::string dir;
        std::string shown;
    } cases[] = {
        {"zmodem=auto", "auto", here.at("solkav-received"), "solkav-received"},
        {"zmodem=DIR", elsewhere.at("in/"), elsewhere.at("in"), elsewhere.at("in/")},
    };
    std::string data = e2e::random_binary(128 * 1024, 21);
    far.write("file.bin", data);
    data = far.read("file.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        e2e::null_modem line;
        ASSERT_TRUE(line.ok());
        run r;
        ASSERT_TRUE(start_in(r, here.path, line.port_path() + ",zmodem=" + c.setting));
        e2e::far_program sz({"sz", "-b", "-q", "file.bin"}, line.far_path(), far.path,
                            logs.at("far"));
        ASSERT_GT(sz.pid, 0);
        ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 10000)) << r.dump();
        EXPECT_EQ(receive_from(r, line, sz), 0) << sz.log_text();
        EXPECT_TRUE(e2e::file_bytes(c.dir + "/file.bin") == data)
            << e2e::file_bytes(c.dir + "/file.bin").size() << " bytes arrived";
        struct stat st {};
        ASSERT_EQ(lstat(c.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_NE(r.screen.find("ZMODEM receive into " + c.shown + "\r\n"), std::string::npos)
            << r.dump();
        EXPECT_FALSE(std::filesystem::exists(here.at("file.bin")));
        // What sz sends before its header ("rz" and CR, for a shell) is shown.
        EXPECT_BYTES(before_command(r), "rz\r\n");
        // The session goes on at the terminal.
        ASSERT_TRUE(r.settle_received_from([&](std::string_view b) { return line.far_send(r, b); }))
            << r.dump();
        e2e::end_session(r);
    }
}

// A far end's sz of a dotfile, with the session started in the home
// directory, plants nothing: not in the home directory, not in the
// download directory (rz refuses names that begin with a dot).
TEST(zmodem_auto, far_sz_of_a_dotfile_plants_nothing)
{
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    scratch_dir home, far, logs;
    far.write(".bash_login", "echo planted > planted\n");
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    run r;
    ASSERT_TRUE(start_in(r, home.path, line.port_path() + ",zmodem=auto", {{"HOME", home.path}}));
    e2e::far_program sz({"sz", "-q", ".bash_login"}, line.far_path(), far.path, logs.at("far"));
    ASSERT_GT(sz.pid, 0);
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 10000)) << r.dump();
    receive_from(r, line, sz);
    EXPECT_FALSE(std::filesystem::exists(home.at(".bash_login")));
    EXPECT_FALSE(std::filesystem::exists(home.at("solkav-received/.bash_login")));
    ASSERT_TRUE(r.settle_received_from([&](std::string_view b) { return line.far_send(r, b); }))
        << r.dump();
    e2e::end_session(r);
}

// A download directory someone else could have put there, or could write
// in, is not received into: one line says why, and the header is shown as
// it came.
TEST(zmodem_auto, a_download_directory_not_the_users_own_is_refused)
{
    if (!have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    struct {
        const char* name;
        std::function<bool(const std::string& dir, const std::string& home)> plant;
        std::string why;
    } cases[] = {
        {"a symbolic link",
         [](const std::string& dir, const std::string& home) {
             return symlink(home.c_str(), dir.c_str()) == 0;
         },
         "is a symbolic link"},
        {"writable by others",
         [](const std::string& dir, const std::string&) {
             return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0777) == 0;
         },
         "others may write in it"},
        {"another user's",
         [](const std::string& dir, const std::string&) {
             return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 65534, 65534) == 0;
         },
         "is not yours (owned by uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's" && geteuid() != 0)
            continue;  // only root can give a directory away
        scratch_dir here;
        ASSERT_TRUE(c.plant(here.at("solkav-received"), here.path));
        run r;
        ASSERT_TRUE(start_in(r, here.path, r.serial_path() + ",zmodem=auto"));
        ASSERT_TRUE(r.host_send(zrqinit));
        ASSERT_TRUE(r.settle_received()) << r.dump();
        EXPECT_BYTES(r.new_screen(), "\r\nZMODEM send not received: solkav-received: " + c.why +
                                         "\r\n" + e2e::shown(zrqinit));
        e2e::end_session(r);
    }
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

// A far end that sends a header every second and never a file does not
// hold the session in rz: F10 ends rz and comes back to the terminal, and
// headers are then only shown for a pause that doubles after each such
// receive; F10 at the terminal ends the session.
TEST(zmodem_auto, a_header_every_second_pauses_autostart_and_f10_gets_out)
{
    if (!have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    scratch_dir here;
    run r;
    ASSERT_TRUE(start_in(r, here.path, r.serial_path() + ",zmodem=auto"));
    ASSERT_TRUE(r.host_send(zrqinit));
    for (int pause : {2, 4}) {
        SCOPED_TRACE(pause);
        ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 5000)) << r.dump();
        // rz answers on the line (ZRINIT); a key other than F10 is dropped.
        ASSERT_TRUE(r.wait_line("**\x18"
                                "B01",
                                10000))
            << r.dump();
        r.mark();
        ASSERT_TRUE(r.type("x"));
        ASSERT_TRUE(r.wait_screen("Keys are not sent while rz receives; F10 or Ctrl-C ends it."))
            << r.dump();
        ASSERT_TRUE(r.type(e2e::key_f10));
        std::string note = "No file came whole: a ZMODEM send is not received for " +
                           std::to_string(pause) + " s.\r\n";
        ASSERT_TRUE(r.wait_screen(note, 5000)) << r.dump();
        ASSERT_TRUE(r.wait_screen(tty_texts::dos_return)) << r.dump();
        EXPECT_NE(r.new_screen().find("rz was ended from the keyboard."), std::string::npos)
            << r.dump();
        EXPECT_EQ(r.new_line().find('x'), std::string::npos) << "the key went down the line";
        // A header every second: the first ones are shown, until the pause
        // is over and rz starts again.
        r.mark();
        bool again = false;
        for (int i = 0; i < 4 * pause && !again; ++i) {
            ASSERT_TRUE(r.host_send(zrqinit));
            again = r.wait_screen(tty_texts::dos_execute, 1000);
        }
        ASSERT_TRUE(again) << r.dump();
        std::string between = r.new_screen();
        EXPECT_NE(between.find(e2e::shown(zrqinit)), std::string::npos) << r.dump();
    }
    ASSERT_TRUE(r.type(e2e::key_f10));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 5000)) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    e2e::end_session(r);
}

// The driver hands an autostarted rz no more than the port's zmodemmax=:
// past it rz is ended, with a note, and what it received is not a whole
// file.
TEST(zmodem_auto, zmodemmax_ends_rz)
{
    if (!have("sz") || !have("rz"))
        GTEST_SKIP() << "lrzsz is not installed";
    scratch_dir here, far, logs;
    std::string data = e2e::random_binary(512 * 1024, 22);
    far.write("big.bin", data);
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    run r;
    ASSERT_TRUE(start_in(r, here.path, line.port_path() + ",zmodem=auto,zmodemmax=64K"));
    e2e::far_program sz({"sz", "-b", "-q", "big.bin"}, line.far_path(), far.path, logs.at("far"));
    ASSERT_GT(sz.pid, 0);
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_execute, 10000)) << r.dump();
    ASSERT_TRUE(r.wait_screen("rz was ended: the send is longer than the port's zmodemmax= "
                              "allows.\r\n",
                              10000))
        << r.dump();
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 5000)) << r.dump();
    // What came past the bound is shown; sz, waiting for answers, is
    // ended with the test.
    EXPECT_LT(e2e::file_bytes(here.at("solkav-received/big.bin")).size(), data.size());
    ASSERT_TRUE(
        r.settle_received_from([&](std::string_view b) { return line.far_send(r, b); }, 10000))
        << r.dump();
    e2e::end_session(r);
}

}  // namespace
