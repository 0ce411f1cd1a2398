// The port's terminal settings as a user meets them: for each setting of
// the COMDRV entry, what a key or a received line end puts on the line, on
// the screen and into the capture file. The first row, no setting, is the
// plain teletype.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::end_session;
using e2e::file_bytes;
using e2e::run;
using e2e::start_session;

namespace {

using tty_texts::capture_prompt;

// What the host sends, then what is typed.
struct event {
    const char* name;
    std::string host;
    std::string key;
};

const event events[] = {
    {"Enter", "", "\r"},
    {"a letter", "", "a"},
    {"Backspace", "", "\x7f"},
    {"Up", "", "\x1b[A"},
    {"F3", "", "\x1bOR"},
    {"received CR LF", "x\r\n", ""},
    {"received CR", "y\r", ""},
    // The host asks for application cursor keys, as a full-screen program
    // does with TERM=xterm.
    {"Up in application mode", "\x1b[?1h", "\x1b[A"},
};
constexpr size_t event_count = sizeof events / sizeof events[0];

// Per event: the bytes on the line, on the screen, in the capture.
struct outcome {
    std::string line, screen, capture;
};

struct row {
    const char* setting;  // "" for none
    bool local_echo;
    outcome out[event_count];
};

const row rows[] = {
    {"",
     true,
     {
         {"\r", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x08", "\x08", "\x08"},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"echo=off",
     false,
     {
         {"\r", "", ""},
         {"a", "", ""},
         {"\x08", "", ""},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"cr=cr",
     true,
     {
         {"\r", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x08", "\x08", "\x08"},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n", "x\r\n"},
         {"", "y\r", "y\r"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"bs=del",
     true,
     {
         {"\r", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x7f", "\x08", "\x08"},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"keys=vt",
     true,
     {
         {"\r", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x08", "\x08", "\x08"},
         {"\x1b[A", "", ""},
         {"\x1bOR", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"\x1bOA", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"enter=crlf",
     true,
     {
         {"\r\n", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x08", "\x08", "\x08"},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"enter=lf",
     true,
     {
         {"\n", "\r\n", "\r\n"},
         {"a", "a", "a"},
         {"\x08", "\x08", "\x08"},
         {"", "", ""},
         {"", "", ""},
         {"", "x\r\n\n", "x\r\n\n"},
         {"", "y\r\n", "y\r\n"},
         {"", "\x1b[?1h", "\x1b[?1h"},
     }},
    {"vt",
     false,
     {
         {"\r", "", ""},
         {"a", "", ""},
         {"\x7f", "", ""},
         {"\x1b[A", "", ""},
         {"\x1bOR", "", ""},
         {"", "x\r\n", "x\r\n"},
         {"", "y\r", "y\r"},
         {"\x1bOA", "\x1b[?1h", "\x1b[?1h"},
     }},
};

// After each event a typed '#' (on the line, and echoed when the echo is
// local) and then a received '%' (on the screen and in the capture) show
// that everything the event caused has come through.
TEST(terminal_settings, line_screen_and_capture_for_each_setting)
{
    for (const row& rw : rows) {
        SCOPED_TRACE(std::string("setting \"") + rw.setting + "\"");
        scratch_dir dir;
        std::string name = dir.at("session.log");
        run r;
        std::string comdrv = r.serial_path() + (*rw.setting ? "," : "") + rw.setting;
        ASSERT_TRUE(start_session(r, comdrv));
        ASSERT_TRUE(r.type(e2e::key_f2));
        ASSERT_TRUE(r.wait_screen(capture_prompt)) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        ASSERT_TRUE(r.wait_screen(name + "\n")) << r.dump();

        std::string echo = rw.local_echo ? "#" : "";
        std::string captured;
        for (size_t i = 0; i < event_count; ++i) {
            const event& ev = events[i];
            const outcome& want = rw.out[i];
            SCOPED_TRACE(ev.name);
            r.mark();
            if (!ev.host.empty()) {
                ASSERT_TRUE(r.host_send(ev.host));
                ASSERT_TRUE(r.wait_screen(ev.host)) << r.dump();
            }
            if (!ev.key.empty()) {
                ASSERT_TRUE(r.type(ev.key));
            }
            ASSERT_TRUE(r.type("#"));
            ASSERT_TRUE(r.wait_line("#")) << r.dump();
            ASSERT_TRUE(r.host_send("%"));
            ASSERT_TRUE(r.wait_screen("%")) << r.dump();
            EXPECT_BYTES(r.new_line(), want.line + "#");
            EXPECT_BYTES(r.new_screen(), want.screen + echo + "%");
            captured += want.capture + echo + "%";
        }
        r.mark();
        ASSERT_TRUE(r.type(e2e::key_f2));
        ASSERT_TRUE(r.wait_screen(tty_texts::closed(name))) << r.dump();
        EXPECT_BYTES(file_bytes(name), captured);
        end_session(r);
    }
}

// keys=vt with what a terminal sends for modified and other keys: what
// reaches the host is xterm's form of the PC key it was read as.
TEST(terminal_settings, keys_vt_send_on_what_the_terminals_keys_mean)
{
    struct {
        const char* name;
        std::string typed, sent;
    } cases[] = {
        {"Shift-F3", "\x1b[1;2R", "\x1b[1;2R"},
        {"Ctrl-Up", "\x1b[1;5A", "\x1b[1;5A"},
        {"Alt-F12", "\x1b[24;3~", "\x1b[24;3~"},
        {"Ctrl-PgDn", "\x1b[6;5~", "\x1b[6;5~"},
        {"Shift-Up: the PC's Up", "\x1b[1;2A", "\x1b[A"},
        {"Up, application mode of the console", "\x1bOA", "\x1b[A"},
        {"F3, Linux console", "\x1b[[C", "\x1bOR"},
        {"Delete, rxvt", "\x1b[3~", "\x1b[3~"},
        {"Shift-Tab", "\x1b[Z", "\x1b[Z"},
    };
    run r;
    ASSERT_TRUE(start_session(r, r.serial_path() + ",keys=vt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.mark();
        ASSERT_TRUE(r.type(c.typed));
        ASSERT_TRUE(r.type("#"));
        ASSERT_TRUE(r.wait_line("#")) << r.dump();
        ASSERT_TRUE(r.wait_screen("#")) << r.dump();
        EXPECT_BYTES(r.new_line(), c.sent + "#");
        EXPECT_BYTES(r.new_screen(), "#");
    }
    end_session(r);
}

// keys=vt: Ctrl-] and then one of the session's own keys sends that key
// to the host, in the cursor-key mode the host asked for; Ctrl-] twice
// sends one, Ctrl-] before another key sends both. The plain keys keep
// their meaning, and without keys=vt Ctrl-] is an ordinary key.
TEST(terminal_settings, keys_vt_sends_the_sessions_own_keys_after_ctrl_right_bracket)
{
    const std::string prefix = "\x1d";
    struct {
        const char* name;
        std::string typed, sent, shown;
    } cases[] = {
        {"F1", prefix + std::string(e2e::key_f1), "\x1bOP", "#"},
        {"F2", prefix + std::string(e2e::key_f2), "\x1bOQ", "#"},
        {"F5", prefix + std::string(e2e::key_f5), "\x1b[15~", "#"},
        {"F10", prefix + std::string(e2e::key_f10), "\x1b[21~", "#"},
        {"Home", prefix + std::string(e2e::key_home), "\x1b[H", "#"},
        {"Ctrl-] itself", prefix + prefix, prefix, prefix + "#"},
        {"another key", prefix + "a", prefix + "a", prefix + "a#"},
        {"a key keys=vt sends anyway", prefix + std::string(e2e::key_up), prefix + "\x1b[A",
         prefix + "#"},
    };
    run r;
    ASSERT_TRUE(start_session(r, r.serial_path() + ",keys=vt"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.mark();
        ASSERT_TRUE(r.type(c.typed));
        ASSERT_TRUE(r.type("#"));
        ASSERT_TRUE(r.wait_line("#")) << r.dump();
        ASSERT_TRUE(r.wait_screen("#")) << r.dump();
        EXPECT_BYTES(r.new_line(), c.sent + "#");
        EXPECT_BYTES(r.new_screen(), c.shown);
    }
    // Home as the host's full-screen program wants it, and the plain key
    // still the session's.
    r.mark();
    ASSERT_TRUE(r.host_send("\x1b[?1h"));
    ASSERT_TRUE(r.wait_screen("\x1b[?1h")) << r.dump();
    ASSERT_TRUE(r.type(prefix + std::string(e2e::key_home) + "#"));
    ASSERT_TRUE(r.wait_line("#")) << r.dump();
    EXPECT_BYTES(r.new_line(), "\x1bOH#");
    ASSERT_TRUE(press_until(r, e2e::key_home, tty_texts::guidance)) << r.dump();
    end_session(r);

    run plain;
    ASSERT_TRUE(start_session(plain));
    ASSERT_TRUE(plain.type(prefix + std::string(e2e::key_f10)));
    EXPECT_EQ(plain.wait_exit(), 0) << plain.dump();
    EXPECT_BYTES(plain.line, prefix);
}

// A terminal answers the host's queries (the cursor position report a
// resize script asks for with ESC [ 6 n, device attributes) with sequences
// that name no key: with keys=vt they go down the line as typed, whole and
// in order, and so does a sequence cut short by a pause. Without it they
// do nothing, as other keys do.
TEST(terminal_settings, keys_vt_sends_what_names_no_key_as_typed)
{
    struct {
        const char* name;
        std::string typed, sent_vt;
        std::string ordinary;  // the ordinary keys among them: echoed, and all keys=pc sends
    } cases[] = {
        {"cursor position report", "\x1b[24;80R", "\x1b[24;80R", ""},
        {"device attributes", "\x1b[?1;2c", "\x1b[?1;2c", ""},
        {"secondary device attributes", "\x1b[>41;330;0c", "\x1b[>41;330;0c", ""},
        {"a modifier the PC lacks", "\x1b[1;17R", "\x1b[1;17R", ""},
        {"between keys, in order", "a\x1b[5;9Rb\x1b[Ac", "a\x1b[5;9Rb\x1b[Ac", "abc"},
        {"bracketed paste", "\x1b[200~text\x1b[201~", "\x1b[200~text\x1b[201~", "text"},
    };
    for (bool vt : {true, false}) {
        SCOPED_TRACE(vt ? "keys=vt" : "keys=pc");
        run r;
        ASSERT_TRUE(start_session(r, r.serial_path() + (vt ? ",keys=vt" : "")));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            r.mark();
            ASSERT_TRUE(r.host_send("\x1b[6n"));
            ASSERT_TRUE(r.wait_screen("\x1b[6n")) << r.dump();
            ASSERT_TRUE(r.type(c.typed));
            ASSERT_TRUE(r.settle_typed()) << r.dump();
            EXPECT_BYTES(r.new_line(), vt ? c.sent_vt : c.ordinary);
            EXPECT_BYTES(r.new_screen(), "\x1b[6n" + c.ordinary);
        }
        // The pause: the part typed so far goes once the wait for the rest
        // is over.
        r.mark();
        ASSERT_TRUE(r.type("\x1b[12"));
        if (vt) {
            EXPECT_TRUE(r.wait_line("\x1b[12")) << r.dump();
        }
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        EXPECT_BYTES(r.new_line(), vt ? "\x1b[12" : "");
        end_session(r);
    }
}

}  // namespace
