// The terminal session as a user meets it: solkav started on a console
// pseudo-terminal, its port 0 (or another) a second pseudo-terminal that
// plays the remote host. Expected bytes are exact; on a terminal each LF of
// a message arrives as CR LF.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"

using namespace std::string_literals;
using e2e::cpu_ticks;
using e2e::end_session;
using e2e::file_bytes;
using e2e::press_until;
using e2e::run;
using e2e::start_session;
using e2e::visible;

namespace {

using texts::no_combios;
using texts::usage;
using tty_texts::banner;
using tty_texts::guidance;
using tty_texts::mode_start;
using tty_texts::not_installed;

// Types a key and reads until its bytes have reached the line and a
// sentinel typed after it has come through, so nothing more is on its way.
void press(run& r, std::string_view key, std::string_view expect_on_line)
{
    r.mark();
    ASSERT_TRUE(r.type(key));
    if (!expect_on_line.empty()) {
        EXPECT_TRUE(r.wait_line(expect_on_line)) << r.dump();
    }
    ASSERT_TRUE(r.settle_typed()) << r.dump();
}

}  // namespace

// ---- start-up ----

TEST(startup, shows_banner_mode_line_and_guidance_box)
{
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.screen, banner + mode_start + guidance);
    EXPECT_BYTES(r.err, "");
    EXPECT_BYTES(r.line, "");
    end_session(r);
}

TEST(startup, three_arguments_give_usage_and_status_1)
{
    run r;
    termios before = r.console_termios();
    ASSERT_TRUE(r.start({"1", "2", "3"}, {{"COMDRV", r.serial_path()}}));
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_BYTES(r.screen, banner);
    EXPECT_BYTES(r.err, usage);
    EXPECT_BYTES(r.line, "");
    EXPECT_TRUE(e2e::same_termios(before, r.console_termios()));
}

TEST(startup, no_port_in_table_gives_not_installed_and_combios_not_exit)
{
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", ""}}));
    EXPECT_EQ(r.wait_exit(), 1) << r.dump();
    EXPECT_BYTES(r.screen, banner + not_installed);
    ASSERT_GE(r.err.size(), no_combios.size()) << r.dump();
    EXPECT_BYTES(r.err.substr(r.err.size() - no_combios.size()), no_combios);
}

// --help and --version print and exit 0 without touching a port; on a
// pipe the bytes are exactly the text.
TEST(startup, help_and_version_exit_with_status_0)
{
    struct {
        std::string arg;
        bool console;
        std::string start;
    } cases[] = {
        {"--version", false, "solkav " SOLKAV_VERSION "\n"},
        {"-V", true, "solkav " SOLKAV_VERSION "\r\n"},
        {"--help", false, "Usage: solkav [PORT]\n       solkav --help | --version\n"},
        {"-h", true, "Usage: solkav [PORT]\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        run r;
        ASSERT_TRUE(r.start({c.arg}, {{"COMDRV", r.serial_path()}}, c.console));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
        EXPECT_BYTES(r.screen.substr(0, c.start.size()), c.start);
        if (c.arg == "--version") {
            EXPECT_BYTES(r.screen, c.start);
        }
        if (c.arg == "--help") {
            for (const char* word : {"COMDRV", "DEVICE[,SETTING...]", "rfc2217:HOST:PORT", "8N1",
                                     "cdelay=MS", "echo=off", "cr=cr", "bs=del", "keys=vt",
                                     "COMDRV=/dev/ttyUSB0,115200,vt solkav", "F10"})
                EXPECT_NE(r.screen.find(word), std::string::npos) << word;
        }
        EXPECT_BYTES(r.err, "");
        EXPECT_BYTES(r.line, "");
    }
}

// The driver explains, in one line naming port and entry, why port 0 does
// not answer. The table has a port 0, so the driver is there: "Combios
// not exit" does not follow (that is for a table without a port 0).
TEST(startup, failing_entry_on_port_0_is_explained)
{
    struct {
        std::string comdrv;
        std::string line_start;
    } cases[] = {
        {"/nonexistent/tty", "comdrv: port 0: /nonexistent/tty: No such file or directory\n"},
        {"/dev/null", "comdrv: port 0: /dev/null: "},
        {"loop,fast", "comdrv: port 0: loop,fast"},
        {"loop,8X1", "comdrv: port 0: loop,8X1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("COMDRV=" + c.comdrv);
        run r;
        ASSERT_TRUE(r.start({}, {{"COMDRV", c.comdrv}}));
        EXPECT_EQ(r.wait_exit(), 1) << r.dump();
        EXPECT_BYTES(r.screen, banner + not_installed);
        EXPECT_BYTES(r.err.substr(0, c.line_start.size()), c.line_start);
        size_t nl = r.err.find('\n');
        ASSERT_NE(nl, std::string::npos) << r.dump();
        EXPECT_BYTES(r.err.substr(nl + 1), "");
    }
}

// Port 0 answers, the chosen one does not: the session frame is never
// opened, so the console is left as it was. Status 1, not a success. The
// driver's reason follows the message, as comdrv gives it.
TEST(startup, no_driver_on_chosen_port_ends_with_status_1)
{
    struct {
        std::string arg;
        std::string reason;
    } cases[] = {
        {"5", "comdrv: port 5: no such port: the table has ports 0 to 1 (comdrv lists them)\n"},
        {"1", "comdrv: port 1: /nonexistent/tty: No such file or directory\n"},
        {"-1",
         "comdrv: port 65535: no such port: the table has ports 0 to 1 (comdrv lists them)\n"},
        {"300", "comdrv: port 44: no such port: the table has ports 0 to 1 (comdrv lists them)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("argument " + c.arg);
        run r;
        termios before = r.console_termios();
        ASSERT_TRUE(r.start({c.arg}, {{"COMDRV", r.serial_path() + " /nonexistent/tty"}}));
        EXPECT_EQ(r.wait_exit(), 1) << r.dump();
        EXPECT_BYTES(r.screen, banner + not_installed);
        ASSERT_GE(r.err.size(), c.reason.size()) << r.dump();
        EXPECT_BYTES(r.err.substr(r.err.size() - c.reason.size()), c.reason);
        EXPECT_EQ(r.err.find(no_combios), std::string::npos) << r.dump();
        EXPECT_BYTES(r.line, "");
        termios after = r.console_termios();
        EXPECT_TRUE(e2e::same_termios(before, after))
            << "before " << e2e::show_termios(before) << "\nafter  " << e2e::show_termios(after);
    }
}

// Only the expected port is the host's pseudo-terminal (the others are
// loopback plugs): a typed key reaches the host only on the right port.
// An argument that is not the port as typed, or one too many, gets a note
// naming the port used.
TEST(startup, argument_chooses_the_port)
{
    auto not_plain = [](const std::string& arg, int port) {
        return "solkav: \"" + arg + "\" is not a port number from 0 to 127: port " +
               std::to_string(port) +
               " is used; to name a device, set COMDRV (COMDRV=/dev/ttyUSB0 solkav)\n";
    };
    struct {
        std::vector<std::string> args;
        int port;
        std::string note;
    } cases[] = {
        {{}, 0, ""},
        {{"2"}, 2, ""},
        {{"002"}, 2, ""},
        {{"COM2"}, 0, not_plain("COM2", 0)},
        {{"1", "zzz"},
         1,
         "solkav: the second argument \"zzz\" is ignored: port 1 is used; to name a device, set "
         "COMDRV (COMDRV=/dev/ttyUSB0 solkav)\n"},
        {{"x", "zzz"},
         0,
         "solkav: \"x\" is not a port number from 0 to 127, and the second argument \"zzz\" is "
         "ignored: port 0 is used; to name a device, set COMDRV (COMDRV=/dev/ttyUSB0 solkav)\n"},
        {{" 2"}, 2, not_plain(" 2", 2)},
        {{"+1"}, 1, not_plain("+1", 1)},
        {{"2abc"}, 2, not_plain("2abc", 2)},
        {{"256"}, 0, not_plain("256", 0)},
        {{"258"}, 2, not_plain("258", 2)},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += "\"" + a + "\" ";
        SCOPED_TRACE("arguments " + shown);
        run r;
        std::string comdrv;
        for (int p = 0; p < 3; ++p)
            comdrv += (p == c.port ? r.serial_path() : "loop") + " ";
        ASSERT_TRUE(start_session(r, comdrv, c.args));
        press(r, "k", "k");
        EXPECT_BYTES(r.new_line(), "k");
        EXPECT_BYTES(r.new_screen(), "k");  // echo only, nothing looped back
        EXPECT_BYTES(r.err, c.note);
        end_session(r);
    }
}

// ---- the terminal loop ----

TEST(session, received_bytes_are_shown_with_cr_as_cr_lf_and_del_as_bs)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string high;
    for (int c = 0x80; c <= 0xFF; ++c)
        high += static_cast<char>(c);
    std::string sent = "a\rb\nc\x7f"
                       "d\r\ne\x08"
                       "\0"s +
                       high + "end";
    std::string shown = "a\r\nb\nc\x08"
                        "d\r\n\ne\x08"
                        "\0"s +
                        high + "end";
    ASSERT_TRUE(r.host_send(sent));
    EXPECT_TRUE(r.wait_screen("end")) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.new_screen(), shown);
    EXPECT_BYTES(r.new_line(), "");
    end_session(r);
}

// A typed key goes down the line and is echoed; line ends go out as one CR.
// The console is raw: control keys are keys, not signals or editing.
TEST(session, typed_keys_are_sent_and_echoed)
{
    struct {
        const char* name;
        std::string key, line, echo;
    } cases[] = {
        {"x", "x", "x", "x"},
        {"Enter", "\r", "\r", "\r\n"},
        {"Ctrl-J", "\n", "\r", "\r\n"},
        {"ESC alone", "\x1b", "\x1b", "\x1b"},
        {"Alt-x: ESC and x", "\x1bx", "\x1bx", "\x1bx"},
        {"ESC and O", "\x1bO", "\x1bO", "\x1bO"},
        {"erase (DEL) reads as Backspace", "\x7f", "\x08", "\x08"},
        {"Ctrl-H", "\x08", "\x08", "\x08"},
        {"Ctrl-C", "\x03", "\x03", "\x03"},
        {"Ctrl-\\", "\x1c", "\x1c", "\x1c"},
        {"Ctrl-Z", "\x1a", "\x1a", "\x1a"},
        {"Ctrl-S", "\x13", "\x13", "\x13"},
        {"Ctrl-Q", "\x11", "\x11", "\x11"},
        {"Ctrl-V", "\x16", "\x16", "\x16"},
        {"Ctrl-D", "\x04", "\x04", "\x04"},
        {"Ctrl-U", "\x15", "\x15", "\x15"},
        {"e acute in UTF-8", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
    };
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        press(r, c.key, c.line);
        EXPECT_BYTES(r.new_line(), c.line);
        EXPECT_BYTES(r.new_screen(), c.echo);
    }
    end_session(r);
}

// Every extended key but F1, F2, F5, F10 and Home does nothing.
TEST(session, other_extended_keys_do_nothing)
{
    struct {
        const char* name;
        std::string seq;
    } cases[] = {
        {"F3", "\x1bOR"},
        {"F4", "\x1bOS"},
        {"F6", "\x1b[17~"},
        {"F11", "\x1b[23~"},
        {"F12", "\x1b[24~"},
        {"Up", "\x1b[A"},
        {"Up, application cursor mode", "\x1bOA"},
        {"Down", "\x1b[B"},
        {"Ctrl-Right", "\x1b[1;5C"},
        {"Shift-F3", "\x1b[1;2R"},
        // the function keys' modified forms are keys of their own
        {"Shift-F1", "\x1b[1;2P"},
        {"Shift-F1, old xterm", "\x1bO2P"},
        {"Ctrl-F1", "\x1b[1;5P"},
        {"Alt-F2", "\x1b[1;3Q"},
        {"Shift-F5", "\x1b[15;2~"},
        {"Ctrl-F10", "\x1b[21;5~"},
        {"Alt-F10", "\x1b[21;3~"},
        {"Shift-F10, rxvt", "\x1b[34~"},
        {"Ctrl-F10, rxvt", "\x1b[21^"},
        {"Ctrl-Home", "\x1b[1;5H"},
        {"Alt-Home", "\x1b[1;3H"},
        {"Ctrl-Home, rxvt", "\x1b[7^"},
        {"PgUp", "\x1b[5~"},
        {"Insert", "\x1b[2~"},
        {"Delete", "\x1b[3~"},
        {"End", "\x1b[F"},
        {"F3, Linux console", "\x1b[[C"},
        {"Ctrl-PgUp, rxvt", "\x1b[5^"},
        {"unknown CSI", "\x1b[99~"},
        {"focus in", "\x1b[I"},
    };
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + visible(c.seq));
        // The z after the key is the sentinel: once it is through at both
        // ends, whatever the key did is there before it.
        r.mark();
        ASSERT_TRUE(r.type(c.seq));
        ASSERT_TRUE(r.type("z"));
        EXPECT_TRUE(r.wait_line("z")) << r.dump();
        EXPECT_TRUE(r.wait_screen("z")) << r.dump();
        EXPECT_BYTES(r.new_line(), "z");
        EXPECT_BYTES(r.new_screen(), "z");
    }
    end_session(r);
}

TEST(session, home_shows_the_guidance_box_again)
{
    struct {
        const char* name;
        std::string seq;
    } cases[] = {
        {"xterm", "\x1b[H"},
        {"xterm, application cursor mode", "\x1bOH"},
        {"Linux console, screen, tmux", "\x1b[1~"},
        {"rxvt", "\x1b[7~"},
    };
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r.mark();
        ASSERT_TRUE(r.type(c.seq));
        EXPECT_TRUE(r.wait_screen(guidance)) << r.dump();
        ASSERT_TRUE(r.settle_typed()) << r.dump();
        EXPECT_BYTES(r.new_screen(), guidance);
        EXPECT_BYTES(r.new_line(), "");
    }
    end_session(r);
}

// Key sequences are known without terminfo, whatever TERM says.
TEST(session, keys_work_whatever_term_says)
{
    for (std::string term : {e2e::env_unset, "dumb"s, "linux"s, "vt100"s, "no-such-terminal"s}) {
        SCOPED_TRACE("TERM " + visible(term));
        run r;
        ASSERT_TRUE(start_session(r, "", {}, {{"TERM", term}}));
        ASSERT_TRUE(r.type("\x1b[1~"));  // Home
        EXPECT_TRUE(r.wait_screen(guidance)) << r.dump();
        press(r, "\x1b[A", "");
        press(r, "z", "z");
        EXPECT_BYTES(r.new_line(), "z");
        EXPECT_BYTES(r.new_screen(), "z");
        end_session(r);
    }
}

// F10 ends the session with status 0 and leaves both terminals exactly as
// they were found; during the session the console was raw.
TEST(session, f10_ends_and_restores_the_terminals)
{
    run r;
    termios console_before = r.console_termios();
    termios serial_before = r.serial_termios();
    ASSERT_TRUE(start_session(r));

    termios during = r.console_termios();
    EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << e2e::show_termios(during);
    EXPECT_EQ(during.c_iflag & (ICRNL | IXON), 0u) << e2e::show_termios(during);
    EXPECT_EQ(during.c_oflag & OPOST, 0u) << e2e::show_termios(during);

    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    EXPECT_BYTES(r.new_screen(), "");
    EXPECT_BYTES(r.new_line(), "");
    EXPECT_BYTES(r.err, "");

    termios console_after = r.console_termios();
    EXPECT_TRUE(e2e::same_termios(console_before, console_after))
        << "before " << e2e::show_termios(console_before) << "\nafter  "
        << e2e::show_termios(console_after);
    termios serial_after = r.serial_termios();
    EXPECT_TRUE(e2e::same_termios(serial_before, serial_after))
        << "before " << e2e::show_termios(serial_before) << "\nafter  "
        << e2e::show_termios(serial_after);
}

// The interactive-interrupt signal is ignored for the session.
TEST(session, interrupt_signal_is_ignored)
{
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_EQ(kill(r.pid(), SIGINT), 0);
    press(r, "q", "q");
    EXPECT_BYTES(r.new_line(), "q");
    end_session(r);
}

// On the loopback plug every byte sent comes back as received: each typed
// key shows twice, once as echo and once as received.
TEST(session, loopback_port_shows_echo_and_received_bytes)
{
    run r;
    std::string loop = "loop";
    ASSERT_TRUE(start_session(r, loop));
    ASSERT_TRUE(r.type("hi"));
    ASSERT_TRUE(r.settle_echo(2)) << r.dump();
    std::string got = r.new_screen();
    std::string sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, "hhii") << visible(got);
    EXPECT_LT(got.find('h'), got.find('i')) << visible(got);

    r.mark();
    ASSERT_TRUE(r.type("\r"));
    ASSERT_TRUE(r.settle_echo(2)) << r.dump();
    EXPECT_BYTES(r.new_screen(), "\r\n\r\n");  // echo, then the CR received
    EXPECT_BYTES(r.line, "");
    end_session(r);
}

// Nothing is lost or doubled when more arrives than a terminal buffer holds.
TEST(session, bulk_traffic_arrives_whole)
{
    run r;
    ASSERT_TRUE(start_session(r));

    std::string from_host;
    for (int i = 0; i < 65536; ++i)
        from_host += (i % 64 == 63) ? '\n' : static_cast<char>('A' + i % 26);
    from_host += "#";
    ASSERT_TRUE(r.host_send(from_host));
    // A console that is not read for a while: the program's output to it
    // backs up and must still arrive whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(r.wait_screen("#", 10000)) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    EXPECT_BYTES(r.new_screen(), from_host);

    r.mark();
    std::string typed;
    for (int i = 0; i < 6000; ++i)
        typed += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(r.type(typed));
    EXPECT_TRUE(r.wait_line_bytes(typed.size(), 10000)) << r.dump();
    ASSERT_TRUE(r.settle_typed(10000)) << r.dump();
    EXPECT_BYTES(r.new_line(), typed);
    EXPECT_BYTES(r.new_screen(), typed);
    end_session(r);
}

// Both directions at once: the host's bytes (upper case) and the typed keys
// (lower case) each reach their end complete and in order.
TEST(session, traffic_both_ways_at_once)
{
    run r;
    ASSERT_TRUE(start_session(r));
    std::string from_host, typed;
    for (int i = 0; i < 20000; ++i)
        from_host += static_cast<char>('A' + i % 26);
    for (int i = 0; i < 3000; ++i)
        typed += static_cast<char>('a' + i % 26);
    for (size_t i = 0; i < from_host.size(); i += 1000) {
        ASSERT_TRUE(r.host_send(from_host.substr(i, 1000)));
        if (i / 1000 < 3) {
            ASSERT_TRUE(r.type(typed.substr(i, 1000)));
        }
    }
    EXPECT_TRUE(r.wait_line_bytes(typed.size(), 10000)) << r.dump();
    ASSERT_TRUE(r.settle_received(10000)) << r.dump();
    ASSERT_TRUE(r.settle_typed(10000)) << r.dump();
    std::string upper, lower;
    for (char c : r.new_screen())
        (c >= 'a' && c <= 'z' ? lower : upper) += c;
    EXPECT_BYTES(upper, from_host);
    EXPECT_BYTES(lower, typed);
    EXPECT_BYTES(r.new_line(), typed);
    end_session(r);
}

// Ended by a signal instead of F10, the program still leaves both
// terminals as it found them.
TEST(session, ending_signal_restores_the_terminals)
{
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(sig));
        run r;
        termios console_before = r.console_termios();
        termios serial_before = r.serial_termios();
        ASSERT_TRUE(start_session(r));
        ASSERT_EQ(kill(r.pid(), sig), 0);
        EXPECT_NE(r.wait_exit(), -1) << "still running" << r.dump();
        termios console_after = r.console_termios();
        termios serial_after = r.serial_termios();
        EXPECT_TRUE(e2e::same_termios(console_before, console_after))
            << "before " << e2e::show_termios(console_before) << "\nafter  "
            << e2e::show_termios(console_after);
        EXPECT_TRUE(e2e::same_termios(serial_before, serial_after))
            << "before " << e2e::show_termios(serial_before) << "\nafter  "
            << e2e::show_termios(serial_after);
    }
}

// An idle session waits for input instead of spinning. A spinning loop
// takes about 100 ticks a second; waiting takes none.
TEST(session, idle_session_uses_no_cpu)
{
    for (bool loopback : {false, true}) {
        SCOPED_TRACE(loopback ? "loopback port" : "tty port");
        run r;
        std::string comdrv = loopback ? "loop" : r.serial_path();
        ASSERT_TRUE(start_session(r, comdrv));
        long before = cpu_ticks(r.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        long after = cpu_ticks(r.pid());
        ASSERT_GE(before, 0);
        EXPECT_LE(after - before, 5) << "ticks used in one idle second";
        end_session(r);
    }
}

// With plain pipes for standard input and output the console settings are
// left alone and the session still carries bytes.
TEST(session, works_with_pipes_instead_of_a_terminal)
{
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", r.serial_path()}}, false));
    EXPECT_TRUE(r.wait_screen(texts::guidance_keys)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("p"));
    EXPECT_TRUE(r.wait_line("p")) << r.dump();
    ASSERT_TRUE(r.host_send("from host"));
    EXPECT_TRUE(r.wait_screen("from host")) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.new_line(), "p");
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    EXPECT_NE(r.screen.find(texts::banner), std::string::npos) << r.dump();
}
