// The port's terminal settings as the session meets them over the fake
// serial service: the keys a VT220/xterm sends under keys=vt, the host's
// cursor-key mode, and where the settings are asked for.
#include <gtest/gtest.h>

#include <string>

#include "commands/commands.h"
#include "common/screen_texts.h"
#include "device/com_port.h"
#include "fake/fake_platform.h"
#include "fake/scratch_dir.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"
#include "session/session.h"
#include "unit/loop_fixture.h"

using namespace std::string_literals;

namespace {

using texts::guidance;

class terminal_settings : public loop_test {};

struct key_case {
    const char* name;
    uint8_t scan;
    std::string sent;
};

// What xterm sends for each key, in normal cursor-key mode.
const key_case vt_keys[] = {
    {"F3", KEY_F3, "\x1bOR"},
    {"F4", KEY_F4, "\x1bOS"},
    {"F6", KEY_F6, "\x1b[17~"},
    {"F7", KEY_F7, "\x1b[18~"},
    {"F8", KEY_F8, "\x1b[19~"},
    {"F9", KEY_F9, "\x1b[20~"},
    {"F11", KEY_F11, "\x1b[23~"},
    {"F12", KEY_F12, "\x1b[24~"},
    {"Up", KEY_UP, "\x1b[A"},
    {"Down", KEY_DOWN, "\x1b[B"},
    {"Right", KEY_RIGHT, "\x1b[C"},
    {"Left", KEY_LEFT, "\x1b[D"},
    {"End", KEY_END, "\x1b[F"},
    {"Insert", KEY_INSERT, "\x1b[2~"},
    {"Delete", KEY_DELETE, "\x1b[3~"},
    {"PgUp", KEY_PGUP, "\x1b[5~"},
    {"PgDn", KEY_PGDN, "\x1b[6~"},
    {"Shift-Tab", KEY_SHIFT_TAB, "\x1b[Z"},
    {"Ctrl-@", KEY_CTRL_AT, "\0"s},
    {"Shift-F1", KEY_SHIFT_F1, "\x1b[1;2P"},
    {"Shift-F3", KEY_SHIFT_F1 + 2, "\x1b[1;2R"},
    {"Shift-F5", KEY_SHIFT_F1 + 4, "\x1b[15;2~"},
    {"Shift-F10", KEY_SHIFT_F1 + 9, "\x1b[21;2~"},
    {"Ctrl-F1", KEY_CTRL_F1, "\x1b[1;5P"},
    {"Ctrl-F4", KEY_CTRL_F1 + 3, "\x1b[1;5S"},
    {"Ctrl-F6", KEY_CTRL_F1 + 5, "\x1b[17;5~"},
    {"Ctrl-F10", KEY_CTRL_F1 + 9, "\x1b[21;5~"},
    {"Alt-F2", KEY_ALT_F1 + 1, "\x1b[1;3Q"},
    {"Alt-F9", KEY_ALT_F1 + 8, "\x1b[20;3~"},
    {"Alt-F10", KEY_ALT_F1 + 9, "\x1b[21;3~"},
    {"Shift-F11", KEY_SHIFT_F11, "\x1b[23;2~"},
    {"Shift-F12", KEY_SHIFT_F12, "\x1b[24;2~"},
    {"Ctrl-F11", KEY_CTRL_F11, "\x1b[23;5~"},
    {"Ctrl-F12", KEY_CTRL_F12, "\x1b[24;5~"},
    {"Alt-F11", KEY_ALT_F11, "\x1b[23;3~"},
    {"Alt-F12", KEY_ALT_F12, "\x1b[24;3~"},
    {"Ctrl-Up", KEY_CTRL_UP, "\x1b[1;5A"},
    {"Ctrl-Down", KEY_CTRL_DOWN, "\x1b[1;5B"},
    {"Ctrl-Right", KEY_CTRL_RIGHT, "\x1b[1;5C"},
    {"Ctrl-Left", KEY_CTRL_LEFT, "\x1b[1;5D"},
    {"Ctrl-Home", KEY_CTRL_HOME, "\x1b[1;5H"},
    {"Ctrl-End", KEY_CTRL_END, "\x1b[1;5F"},
    {"Ctrl-Insert", KEY_CTRL_INSERT, "\x1b[2;5~"},
    {"Ctrl-Delete", KEY_CTRL_DELETE, "\x1b[3;5~"},
    {"Ctrl-PgUp", KEY_CTRL_PGUP, "\x1b[5;5~"},
    {"Ctrl-PgDn", KEY_CTRL_PGDN, "\x1b[6;5~"},
    {"Alt-Up", KEY_ALT_UP, "\x1b[1;3A"},
    {"Alt-Left", KEY_ALT_LEFT, "\x1b[1;3D"},
    {"Alt-Home", KEY_ALT_HOME, "\x1b[1;3H"},
    {"Alt-End", KEY_ALT_END, "\x1b[1;3F"},
    {"Alt-Delete", KEY_ALT_DELETE, "\x1b[3;3~"},
    {"Alt-PgDn", KEY_ALT_PGDN, "\x1b[6;3~"},
};

// Received text taken in blocks (as while the keyboard is looked at only
// every so many bytes) reaches the screen and the capture exactly as taken
// a byte at a time, under every terminal setting: line ends, DEL, the
// host's escape sequences and the cursor-key mode they set.
TEST_F(terminal_settings, received_blocks_show_and_capture_as_single_bytes)
{
    const std::string arrived = "plain\r\nline\x7f\x7f"
                                "end\rmore\x1b[?1hx\x1b[?1l\x1b[1;2Hy\x1b"
                                "c"
                                "\x08\t\x00\xff\xe3\x81\x82\r\r\n\x1b[?1h"s +
                                std::string(300, 'a') + "\r\n";
    for (uint16_t settings : {uint16_t{0}, term_cr_only, term_vt}) {
        SCOPED_TRACE(settings);
        std::string screen[2], captured[2], sent[2];
        for (int blocks = 0; blocks < 2; ++blocks) {
            scratch_dir dir;
            fake_reset();
            fake.terminal = settings;
            fake.type(dir.at("log") + "\r");
            toggle_capture();
            fake.screen.clear();
            fake.output_before_look = blocks ? 64 : 1;
            fake.arrive(arrived);
            // Up, once everything arrived: in the cursor-key mode the host
            // asked for last.
            fake.typed_when_idle = std::string("\0", 1) + static_cast<char>(KEY_UP);
            terminal_loop();
            screen[blocks] = fake.screen;
            captured[blocks] = dir.read("log");
            sent[blocks] = fake.sent;
        }
        EXPECT_EQ(screen[1], screen[0]);
        EXPECT_EQ(captured[1], captured[0]);
        EXPECT_EQ(sent[1], sent[0]);
        EXPECT_EQ(sent[0], settings & term_vt_keys ? "\x1bOA" : "");
        EXPECT_NE(captured[0].find(std::string(300, 'a')), std::string::npos);
    }
}

// keys=vt: each key goes down the line as its sequence, and nothing is
// shown or captured for it.
TEST_F(terminal_settings, keys_vt_sends_what_xterm_sends)
{
    for (const key_case& c : vt_keys) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        fake_reset();
        fake.terminal = term_vt_keys;
        fake.type(dir.at("log") + "\r");
        toggle_capture();
        fake.out.clear();
        fake.screen.clear();
        fake.type_scan(c.scan);
        fake.type("z");
        EXPECT_EQ(loop_screen(), "z");
        EXPECT_EQ(fake.sent, c.sent + "z");
        EXPECT_EQ(dir.read("log"), "z");
    }
}

// Without keys=vt no extended key but the session's own does anything; with
// it, the session's own keys keep their functions.
TEST_F(terminal_settings, session_keys_keep_their_functions)
{
    for (int scan = 0; scan < 256; ++scan) {
        if (scan == KEY_F1 || scan == KEY_F2 || scan == KEY_F5 || scan == KEY_F10 ||
            scan == KEY_HOME)
            continue;
        fake.type_scan(static_cast<uint8_t>(scan));
    }
    fake.type("z");
    EXPECT_EQ(loop_screen(), "z");
    EXPECT_EQ(fake.sent, "z");

    fake_reset();
    fake.terminal = term_vt;
    fake.type_scan(KEY_HOME);
    fake.type_scan(KEY_F5);
    fake.type("true\r");
    fake.type_scan(KEY_F10);
    fake.type_scan(KEY_UP);
    fake.end_when_idle = false;
    EXPECT_EQ(loop_screen().substr(0, guidance.size()), guidance);
    EXPECT_EQ(fake.commands, std::vector<std::string>{"true"});
    EXPECT_EQ(fake.sent, "");
}

// The host switches its cursor keys between normal (CSI A) and application
// (SS3 A) mode, as it does for a VT220; modified keys keep one form.
TEST_F(terminal_settings, cursor_keys_follow_the_hosts_mode)
{
    const std::string normal = "\x1b[A\x1b[F\x1b[1;5A\x1b[2~";
    const std::string application = "\x1bOA\x1bOF\x1b[1;5A\x1b[2~";
    struct {
        const char* name;
        std::string received;
        const std::string& sent;
    } cases[] = {
        {"at the start", "", normal},
        {"DECCKM set", "\x1b[?1h", application},
        {"set among other modes", "\x1b[?1049;1;25h", application},
        {"set with a control character inside", "\x1b[?\r1h", application},
        {"set, then reset", "\x1b[?1h\x1b[?1l", normal},
        {"set, then full reset",
         "\x1b[?1hxy\x1b"
         "c",
         normal},
        {"set, then soft reset", "\x1b[?1h\x1b[!p", normal},
        {"another mode", "\x1b[?1049h\x1b[?12h\x1b[?10h", normal},
        {"not a private mode", "\x1b[1h\x1b[>1h", normal},
        {"cancelled", "\x1b[?1\x18h", normal},
        {"interrupted by a new ESC", "\x1b[?\x1b[1h", normal},
        {"keypad mode only", "\x1b=", normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake.terminal = term_vt_keys;
        fake.arrive(c.received);
        // The loop takes one received byte a pass, and a key: keys that
        // send nothing let every received byte pass first.
        for (size_t i = 0; i < c.received.size(); ++i)
            fake.type_scan(0xFF);
        for (uint8_t scan : {KEY_UP, KEY_END, KEY_CTRL_UP, KEY_INSERT})
            fake.type_scan(scan);
        loop_screen();
        EXPECT_EQ(fake.sent, c.sent);
    }
}

// The settings are those of the session's port, asked for anew: a change
// the driver makes during the session holds from the next key on.
TEST_F(terminal_settings, asked_of_the_sessions_port_each_time)
{
    port_no = 3;
    fake.present_ports = {0, 3};
    fake.type("a");
    fake.type_scan(KEY_F5);
    fake.type("x\r");
    fake.type("b");
    fake.on_shell = [](const char*) { fake.terminal = term_echo_off; };
    std::string screen = loop_screen();
    EXPECT_EQ(fake.sent, "ab");
    EXPECT_EQ(screen.substr(0, 1), "a");
    EXPECT_EQ(screen.find('b'), std::string::npos) << screen;
    ASSERT_FALSE(fake.terminal_dx.empty());
    for (uint16_t dx : fake.terminal_dx)
        EXPECT_EQ(dx, 3);
}

// An upload is typed text: with echo=off the host's echo is all that
// shows, and the file's bytes go out as they are, BS and DEL included.
TEST_F(terminal_settings, upload_follows_echo_but_not_backspace)
{
    scratch_dir dir;
    std::string file = dir.write("up.txt", "one\x08\x7f\r\ntwo\n");
    struct {
        uint16_t terminal;
        std::string screen;
    } cases[] = {
        {0, "one\x08\x7f\r\ntwo\r\n"},
        {term_bs_del, "one\x08\x7f\r\ntwo\r\n"},
        {term_echo_off, ""},
        {term_vt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.terminal);
        fake_reset();
        fake.terminal = c.terminal;
        fake.type(file + "\r");
        upload_file();
        EXPECT_EQ(fake.sent, "one\x08\x7f\rtwo\r");
        // After the prompt and its echo of the file name.
        EXPECT_EQ(fake.screen.substr(fake.screen.find("up.txt\n") + 7), c.screen);
    }
}

}  // namespace
