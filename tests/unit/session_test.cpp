// The terminal session over the fake platform: start-up, the loop's
// translations and dispatch, the outgoing-character path, the transmit wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "device/com_port.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/scan_codes.h"
#include "session/session.h"
#include "unit/loop_fixture.h"

namespace {

using texts::banner;
using texts::guidance;

// Builds the argument vector a C program would get and runs the real entry point in this process.
// The pointers go into the strings of args, which is this function's own copy, so they stay valid
// and writable for the whole call.
int run_main(std::vector<std::string> args)
{
    // The program's name has to go in before any pointer is taken, since an insertion moves the
    // strings.
    args.insert(args.begin(), "solkav");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted in argc, which comes from args.size().
    argv.push_back(nullptr);
    return solkav_main(static_cast<int>(args.size()), argv.data());
}

// The fixture resets the fake only around a whole test, so a test that walks through a table of
// cases has to call fake_reset() for each case itself.
class session : public loop_test {};

TEST_F(session, three_arguments_give_the_usage)
{
    EXPECT_EQ(run_main({"1", "2", "3"}), 1);
    EXPECT_EQ(fake.out, banner);
    EXPECT_EQ(fake.err, texts::usage);
    EXPECT_TRUE(fake.status_dx.empty());
}

// --help and --version answer at once, before the banner and before the
// driver is asked anything; only as the first argument.
TEST_F(session, help_and_version)
{
    struct {
        std::vector<std::string> args;
        std::string out_start;
    } cases[] = {
        {{"--help"}, "Usage: solkav [PORT]\n"},
        {{"-h"}, "Usage: solkav [PORT]\n"},
        {{"-h", "1", "2", "3"}, "Usage: solkav [PORT]\n"},
        {{"--version"}, "solkav " SOLKAV_VERSION "\n"},
        {{"-V"}, "solkav " SOLKAV_VERSION "\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fake_reset();
        // With no port present a run that asked for the driver would return 1, so the 0 below
        // shows that the answer came first.
        fake.present_ports = {};
        EXPECT_EQ(run_main(c.args), 0);
        EXPECT_EQ(fake.out.substr(0, c.out_start.size()), c.out_start);
        EXPECT_EQ(fake.err, "");
        EXPECT_TRUE(fake.status_dx.empty());
        EXPECT_TRUE(fake.devinfo_written.empty());
    }
    fake_reset();
    run_main({"--help"});
    EXPECT_NE(fake.out.find("COMDRV=/dev/ttyUSB0,115200,vt"), std::string::npos);
    // 29 is the length of the expected last line with its newline, so the text must end there.
    EXPECT_EQ(fake.out.substr(fake.out.size() - 29), "See solkav(1) and comdrv(1).\n");
}

TEST_F(session, no_driver_on_port_zero)
{
    fake.table_ports = {};
    EXPECT_EQ(run_main({"3"}), 1);
    EXPECT_EQ(fake.out, banner + texts::not_installed);
    EXPECT_EQ(fake.err, "comdrv: port 0: absent\n" + texts::no_combios);
    EXPECT_TRUE(fake.present_asked.empty());
}

// The driver is there when its table has a port 0: a port 0 that does
// not open (another program holds it) is never opened for another port.
TEST_F(session, a_port_zero_that_does_not_open_keeps_no_other_port_from_use)
{
    fake.table_ports = {0};
    fake.present_ports = {1};
    fake.type("k");
    EXPECT_EQ(run_main({"1"}), 0);
    EXPECT_EQ(fake.sent, "k");
    EXPECT_EQ(fake.present_asked, std::vector<uint16_t>{1});
    EXPECT_EQ(fake.err, "");
}

// A name of the table is its port; a word that is none is the number as
// the conversion reads it, with the note; a name beyond 127 is refused
// and nothing is opened.
TEST_F(session, a_name_of_the_table_is_its_port)
{
    struct {
        std::vector<std::string> args;
        int status;
        uint16_t dx;
        std::string err;
    } cases[] = {
        {{"rack1"}, 0, 3, ""},
        {{"COM2"}, 0, 2, ""},
        {{"rack1", "x"},
         0,
         3,
         "solkav: the second argument \"x\" is ignored: port 3 is used; "
         "to name a device, set COMDRV (COMDRV=/dev/ttyUSB0 solkav)\n"},
        {{"rpi3"},
         0,
         0,
         "solkav: \"rpi3\" is not a port number from 0 to 127: port 0 is used; "
         "to name a device, set COMDRV (COMDRV=/dev/ttyUSB0 solkav)\n"},
        {{"hidden"},
         0,
         0,
         "solkav: \"hidden\" is not a port number from 0 to 127 (a name of "
         "~/.config/comdrv/ports, whose names COMDRV keeps out of the table): "
         "port 0 is used; to name a device, set COMDRV "
         "(COMDRV=/dev/ttyUSB0 solkav)\n"},
        {{"far"},
         1,
         0,
         "solkav: \"far\" is port 128, and solkav takes ports 0 to 127; to use "
         "it, set COMDRV to its entry (COMDRV=/dev/ttyUSB0 solkav)\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        fake_reset();
        fake.present_ports = {0, 2, 3};
        fake.port_names = {{"rack1", 3}, {"COM2", 2}, {"far", 128}};
        fake.hidden_names = {"hidden"};
        fake.type("k");
        EXPECT_EQ(run_main(c.args), c.status);
        EXPECT_EQ(fake.err, c.err);
        if (c.status != 0) {
            EXPECT_TRUE(fake.present_asked.empty());
            continue;
        }
        ASSERT_EQ(fake.sent, "k");
        EXPECT_EQ(fake.sent_dx.at(0), c.dx);
    }
}

TEST_F(session, no_driver_on_the_chosen_port_is_a_failure)
{
    // Here the failure ends the process instead of returning from solkav_main, so it runs in a
    // child process. Port 0 is present to get past the first check, and what the child does to the
    // fake is not seen here.
    EXPECT_EXIT(
        {
            fake.present_ports = {0};
            run_main({"4"});
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(session, port_number_argument)
{
    // The number's low byte is taken with its sign: 300 is 0x12C, which leaves 0x2C or 44, and 128
    // is 0x80, which becomes 0xFF80. Leading blanks and a sign are accepted, text after the digits
    // is ignored, and an argument without a number gives port 0.
    struct {
        std::vector<std::string> args;
        uint16_t dx;
    } cases[] = {
        {{}, 0},           {{"2"}, 2},
        {{"COM2"}, 0},     {{"1", "zzz"}, 1},
        {{"  7x"}, 7},     {{"-1"}, 0xFFFF},
        {{"300"}, 44},     {{"+3"}, 3},
        {{"128"}, 0xFF80}, {{"99999999999999999999"}, 0xFFFF},
        {{"-x"}, 0},       {{"--helpx"}, 0},
        {{"1", "-h"}, 1},  {{"-v"}, 0},
    };
    for (auto& c : cases) {
        fake_reset();
        fake.present_ports = {0, c.dx};
        fake.type("k");
        EXPECT_EQ(run_main(c.args), 0);
        // An assertion that stops the test, because sent_dx.at(0) would throw if nothing had been
        // sent.
        ASSERT_EQ(fake.sent, "k");
        EXPECT_EQ(fake.sent_dx.at(0), c.dx) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

TEST_F(session, frame_sets_raw_mode_and_restores_the_word)
{
    EXPECT_EQ(run_main({}), 0);
    ASSERT_EQ(fake.devinfo_written.size(), 2u);
    // The first write adds only bit 0x20 to the word, giving 0x80F3; the second puts back the word
    // as it was.
    EXPECT_EQ(fake.devinfo_written[0], 0x80D3 | 0x20);
    EXPECT_EQ(fake.devinfo_written[1], 0x80D3);
    EXPECT_EQ(fake.out, banner + loop_start);
}

TEST_F(session, received_bytes_are_shown_with_cr_as_cr_lf_and_del_as_bs)
{
    std::string high;
    // The counter is an int because an 8-bit one could never pass 0xFF and end the loop.
    for (int c = 0x80; c <= 0xFF; ++c)
        high.push_back(static_cast<char>(c));
    fake.arrive("a\rb\nc\x7f\x08" + std::string(1, '\0') + high + "\r\n");
    // A received CR LF shows as CR LF LF, since the CR already brings its own LF and the LF that
    // follows is shown too.
    EXPECT_EQ(loop_screen(), "a\r\nb\nc\x08\x08" + std::string(1, '\0') + high + "\r\n\n");
    EXPECT_EQ(fake.sent, "");
}

TEST_F(session, typed_keys)
{
    struct {
        std::string typed, echoed, sent;
    } cases[] = {
        {"x", "x", "x"},
        {"\r", "\r\n", "\r"},
        {"\n", "\r\n", "\r"},
        {"\x1b", "\x1b", "\x1b"},
        {"\x08", "\x08", "\x08"},
        {"\x7f", "\x7f", "\x7f"},
        {"\x03\x13\x1a", "\x03\x13\x1a", "\x03\x13\x1a"},
        {"\xe9", "\xe9", "\xe9"},
    };
    for (auto& c : cases) {
        fake_reset();
        fake.type(c.typed);
        EXPECT_EQ(loop_screen(), c.echoed);
        EXPECT_EQ(fake.sent, c.sent);
    }
}

// While the port is gone (lost, or not there yet), typed keys are dropped
// by the driver, which says so once: none of them is echoed, in the plain
// terminal nor through charset=.
TEST_F(session, keys_typed_while_the_port_is_gone_are_not_echoed)
{
    for (const char* charset : {"", "latin1"}) {
        SCOPED_TRACE(charset);
        fake_reset();
        fake.charset = charset;
        if (*charset != 0)
            fake.terminal |= term_charset;
        fake.gone = true;
        fake.type("ab\xc3\xa9\r");
        EXPECT_EQ(loop_screen(), "");
        EXPECT_EQ(fake.sent, "");
    }
}

TEST_F(session, extended_keys_not_in_the_table_do_nothing)
{
    for (int scan : {61, 62, 64, 65, 66, 67, 72, 75, 77, 80, 133, 0xFF, 0})
        fake.type_scan(static_cast<uint8_t>(scan));
    // The ordinary key at the end shows that the loop was still running after all the ignored
    // ones.
    fake.type("z");
    EXPECT_EQ(loop_screen(), "z");
    EXPECT_EQ(fake.sent, "z");
}

TEST_F(session, home_shows_the_guidance_again)
{
    fake.type("a");
    fake.type_scan(71);
    EXPECT_EQ(loop_screen(), "a" + guidance);
}

TEST_F(session, f10_ends_the_loop_at_once)
{
    fake.type_scan(68);
    fake.type("after");
    // The fake must not end the loop by itself here, so that only the typed F10 can.
    fake.end_when_idle = false;
    loop_screen();
    EXPECT_EQ(fake.sent, "");
}

// The end of the keyboard's input ends the loop as F10 does, after every
// key before it, also with bytes still arriving from the line.
TEST_F(session, the_end_of_input_ends_the_loop_after_its_keys)
{
    fake.type("ab\r");
    fake.arrive("from the host");
    fake.input_ended = true;
    fake.end_when_idle = false;
    loop_screen();
    EXPECT_EQ(fake.sent, "ab\r");
}

TEST_F(session, one_pass_takes_one_byte_and_one_key)
{
    fake.arrive("ab");
    fake.type("x");
    // the first pass shows "a" and sends "x"; the next shows "b"
    EXPECT_EQ(loop_screen(), "axb");
}

// A block of received text ends where a byte at a time the keyboard
// would be looked at: after the byte that fills the room, a CR counting
// with the LF shown after it.
TEST_F(session, a_block_ends_where_the_keyboard_would_be_looked_at)
{
    // With room 5, "ab", CR LF and "c" make five characters, so x comes before "d". With room 3
    // the CR LF takes the count from 2 to 4 and is still not split. With term_cr_only a CR counts
    // as one. In the last case x comes after only three characters, ahead of the escape sequence,
    // though there is room for eight.
    struct {
        size_t room;
        uint16_t terminal;
        std::string arrived, screen;
    } cases[] = {
        {5, 0, "ab\rcd\ref", "ab\r\ncxd\r\nef"}, {4, 0, "ab\rcd", "ab\r\nxcd"},
        {3, 0, "ab\rcd", "ab\r\nxcd"},           {2, 0, "ab\rcd", "abx\r\ncd"},
        {3, 0, "\r\r\r", "\r\n\r\nx\r\n"},       {3, 0, "a\nb\nc", "a\nbx\nc"},
        {3, term_cr_only, "ab\rcd", "ab\rxcd"},  {8, 0, "ab\x7f\x1b[1mc", "ab\x08x\x1b[1mc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrived);
        fake_reset();
        fake.output_before_look = c.room;
        fake.terminal = c.terminal;
        fake.arrive(c.arrived);
        fake.type("x");
        EXPECT_EQ(loop_screen(), c.screen);
    }
}

// Text in blocks of any size shows as it would a byte at a time, CR and
// DEL wherever they fall in a block.
TEST_F(session, text_in_blocks_of_any_size_shows_each_cr_with_lf_and_del_as_bs)
{
    std::string arrived, shown;
    unsigned seed = 7;
    for (int i = 0; i < 3000; i++) {
        seed = seed * 1103515245 + 12345;
        unsigned pick = seed >> 16;
        char ch = pick % 7 == 0    ? '\r'
                  : pick % 11 == 0 ? '\x7f'
                  : pick % 13 == 0 ? '\n'
                                   : static_cast<char>(0x20 + pick % 0xD0);
        arrived += ch;
        shown += ch == '\r' ? "\r\n" : ch == '\x7f' ? "\x08" : std::string(1, ch);
    }
    for (size_t room : {1, 15, 16, 17, 31, 32, 33, 48, 100, 4096}) {
        SCOPED_TRACE(room);
        fake_reset();
        fake.output_before_look = room;
        fake.arrive(arrived);
        EXPECT_EQ(loop_screen(), shown);
    }
}

// While the console has no room for received text the keyboard is read:
// an ordinary key goes out at once and its echo and capture come before
// the text; an extended key, and every key after it, only once the block
// has been shown.
TEST_F(session, keys_typed_while_the_console_has_no_room)
{
    struct {
        std::string typed, screen, sent, captured;
    } cases[] = {
        {"x", "xab", "x", "xab"},
        {"\r", "\r\nab", "\r", "\r\nab"},
        {std::string("\0\x47y", 3), "ab" + guidance + "y", "y", "aby"},
        {std::string("x\0\x47y", 4), "xab" + guidance + "y", "xy", "xaby"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screen);
        fake_reset();
        scratch_dir dir;
        std::string name = dir.at("capture");
        fake.type(name + "\r");
        toggle_capture();
        ASSERT_TRUE(capture_is_open());
        fake.screen.clear();
        fake.output_before_look = 8;
        fake.console_full = 1;
        fake.arrive("ab");
        fake.type(c.typed);
        EXPECT_EQ(loop_screen(), c.screen);
        EXPECT_EQ(fake.sent, c.sent);
        EXPECT_EQ(dir.read("capture"), c.captured);
        EXPECT_GT(fake.room_waits, 0);
    }
}

TEST_F(session, send_char_translates_line_ends)
{
    // Given directly to send_char, a CR does nothing; it is LF that sends CR and shows CR LF. A
    // zero byte is sent but not shown.
    struct {
        int ch;
        std::string echoed, sent;
    } cases[] = {
        {'\r', "", ""},  {'\n', "\r\n", "\r"},   {0, "", std::string(1, '\0')},
        {'q', "q", "q"}, {0x1A, "\x1a", "\x1a"},
    };
    for (auto& c : cases) {
        fake_reset();
        send_char(c.ch);
        EXPECT_EQ(fake.screen, c.echoed);
        EXPECT_EQ(fake.sent, c.sent);
    }
}

TEST_F(session, nothing_is_sent_before_both_transmit_conditions)
{
    struct {
        int cts_low, thr_busy;
    } cases[] = {{0, 0}, {3, 0}, {0, 4}, {2, 5}};
    for (auto& c : cases) {
        fake_reset();
        fake.cts_low_queries = c.cts_low;
        fake.thr_busy_queries = c.thr_busy;
        com_putc('m');
        EXPECT_EQ(fake.sent, "m");
        // The two waits overlap instead of adding up: with 2 and 5 the sixth query is the first to
        // find both conditions met, and the byte goes out after it.
        EXPECT_EQ(fake.status_queries_at_send, std::max(c.cts_low, c.thr_busy) + 1);
    }
}

}  // namespace
