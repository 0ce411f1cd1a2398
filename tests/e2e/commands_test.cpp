// F1, F2 and F5 as a user tries them: the real binary on a console
// pseudo-terminal, its port 0 a second pseudo-terminal playing the host
// (or the loopback plug). Messages on the console have each LF as CR LF;
// the prompt echo is drawn raw, so the LF after a typed line is a bare LF.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using namespace std::string_literals;
using e2e::cpu_ticks;
using e2e::end_session;
using e2e::file_bytes;
using e2e::press_until;
using e2e::run;
using e2e::start_session;

namespace {

using tty_texts::capture_prompt;
using tty_texts::closed;
using tty_texts::dos_execute;
using tty_texts::dos_prompt;
using tty_texts::dos_return;
using tty_texts::exist_question;
using tty_texts::not_found;
using tty_texts::upload_prompt;

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Back at the terminal: a sentinel typed now has come through once all
// the program wrote before has; on the loopback plug it comes back and
// shows twice, and nothing reaches the host's line.
::testing::AssertionResult settle(run& r, bool loopback)
{
    if (loopback ? r.settle_echo(2) : r.settle_typed())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the sentinel did not come through" << r.dump();
}

// The typed key reaches the line once and the screen only as the program's
// own echo: the console is raw, nothing is echoed by the terminal itself.
void expect_raw_terminal(run& r, bool loopback)
{
    termios t = r.console_termios();
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u) << e2e::show_termios(t);
    ASSERT_TRUE(press_until(r, "q", loopback ? "qq" : "q"));
    ASSERT_TRUE(settle(r, loopback));
    if (!loopback) {
        EXPECT_BYTES(r.new_line(), "q");
    }
    EXPECT_BYTES(r.new_screen(), loopback ? "qq" : "q");
}

}  // namespace

// ---- F5: a shell command ----

TEST(shell_command, runs_between_framing_messages_and_the_terminal_comes_back_raw)
{
    for (bool loopback : {false, true}) {
        SCOPED_TRACE(loopback ? "COMDRV=loop" : "COMDRV=serial pseudo-terminal");
        scratch_dir dir;
        std::string made = dir.at("made");
        std::string command = "touch " + made + " && echo done";
        run r;
        ASSERT_TRUE(start_session(r, loopback ? "loop" : ""));

        ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
        ASSERT_TRUE(press_until(r, command + "\r", dos_return));
        ASSERT_TRUE(settle(r, loopback));
        EXPECT_BYTES(r.new_screen(), command + "\n" + dos_execute + "done\r\n" + dos_return);
        EXPECT_BYTES(r.line, "");
        EXPECT_TRUE(exists(made)) << made;

        expect_raw_terminal(r, loopback);
        end_session(r);
    }
}

// A command that stops itself cannot be continued from the session: it is
// ended, the session says so and comes back, the terminal raw again.
TEST(shell_command, a_command_that_stops_itself_is_ended_and_the_session_comes_back)
{
    // SIGSTOP: the session here leads its own session, so its process
    // group is orphaned and a SIGTSTP the command sent itself would be
    // discarded.
    scratch_dir dir;
    std::string after = dir.at("after");
    std::string command = "kill -STOP $$; touch " + after;
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
    ASSERT_TRUE(press_until(r, command + "\r", dos_return));
    ASSERT_TRUE(settle(r, false));
    EXPECT_BYTES(r.new_screen(),
                 command + "\n" + dos_execute + tty_texts::command_stopped + dos_return);
    EXPECT_FALSE(exists(after)) << "the command went on";
    expect_raw_terminal(r, false);
    end_session(r);
}

// ---- the prompts ----

// Enter at once on any prompt blanks the prompt line and does nothing.
TEST(prompts, empty_line_blanks_the_prompt)
{
    struct {
        const char* name;
        std::string_view key;
        std::string prompt;
        std::string blank;
    } cases[] = {
        {"F5", e2e::key_f5, dos_prompt, texts::dos_blank},
        {"F1", e2e::key_f1, upload_prompt, texts::upload_blank},
        {"F2", e2e::key_f2, capture_prompt, texts::capture_blank},
    };
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(press_until(r, c.key, c.prompt));
        ASSERT_TRUE(press_until(r, "\r", c.blank));
        ASSERT_TRUE(settle(r, false));
        EXPECT_BYTES(r.new_screen(), c.blank);
    }
    // Nothing opened, nothing ran, nothing was sent.
    ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
    ASSERT_TRUE(press_until(r, "\r", texts::capture_blank));
    ASSERT_TRUE(settle(r, false));
    EXPECT_BYTES(r.line, "");
    end_session(r);
}

// Backspace (the terminal's erase key) takes back a whole UTF-8 character
// and the one column it took.
// A line is acted on as the screen shows it or not at all: not cut at
// the prompt's 127 bytes (a paste), not cut by a cursor key's zero byte,
// and no file is named with control characters. Each says why in a line.
TEST(prompts, a_line_not_as_typed_is_never_acted_on)
{
    struct {
        const char* name;
        std::string_view key;
        std::string typed;  // DIR: the scratch directory; PAD: filled up to 124 bytes
        std::string note;
        std::string must_not_exist;
    } cases[] = {
        {"F5 pasted past the buffer", e2e::key_f5,
         "touch DIR/" + std::string(130, 'n') + "_END.bin && touch DIR/ran",
         dos_execute + tty_texts::not_run("longer than 123 characters"), "DIR/ran"},
        {"F5 longer than the command tail", e2e::key_f5, "touch DIR/ran; : PAD",
         dos_execute + tty_texts::not_run("longer than 123 characters"), "DIR/ran"},
        {"F5 Left in the middle", e2e::key_f5,
         "touch DIR/x" + std::string(e2e::key_left) + "y; touch DIR/z",
         dos_execute + tty_texts::not_run("a cursor or function key was typed in the line"),
         "DIR/x"},
        {"F2 with ESC", e2e::key_f2, "DIR/log\x1bx",
         tty_texts::name_not_used("it holds a control character"), "DIR/log\x1bx"},
        {"F2 Left in the middle", e2e::key_f2, "DIR/log" + std::string(e2e::key_left) + "x",
         tty_texts::name_not_used("a cursor or function key was typed in it"), "DIR/log"},
        {"F1 Left in the middle", e2e::key_f1, "DIR/up" + std::string(e2e::key_left) + "x",
         tty_texts::name_not_used("a cursor or function key was typed in it"), "DIR/upx"},
    };
    scratch_dir dir;
    dir.write("up", "must not be sent\r\n");
    auto in_dir = [&](std::string text) {
        for (size_t at; (at = text.find("DIR")) != std::string::npos;)
            text.replace(at, 3, dir.path);
        if (size_t at = text.find("PAD"); at != std::string::npos)
            text.replace(at, 3, std::string(124 - (text.size() - 3), 'p'));
        return text;
    };
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(press_until(r, c.key, ": "));
        ASSERT_TRUE(press_until(r, in_dir(c.typed) + "\r", c.note)) << e2e::visible(c.note);
        ASSERT_TRUE(r.settle_typed());
        EXPECT_FALSE(exists(in_dir(c.must_not_exist)));
        EXPECT_BYTES(r.new_line(), "");
    }
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path().filename(), "up")
        << "only the upload file is there";
    end_session(r);
}

TEST(prompts, backspace_erases_a_whole_multi_byte_character)
{
    scratch_dir dir;
    std::string typed = dir.path + "/\xc3\xa9\x7fx";
    std::string name = dir.at("x");
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
    ASSERT_TRUE(press_until(r, typed + "\r", "x\n"));
    ASSERT_TRUE(settle(r, false));  // into the capture, whose contents are not looked at
    EXPECT_BYTES(r.new_screen(), dir.path + "/\xc3\xa9\b \bx\n");
    ASSERT_TRUE(press_until(r, e2e::key_f2, closed(name)));
    ASSERT_TRUE(settle(r, false));
    EXPECT_BYTES(r.new_screen(), closed(name));
    EXPECT_TRUE(exists(name)) << name;
    EXPECT_FALSE(exists(dir.at("\xc3\xa9x")));
    EXPECT_FALSE(exists(dir.at("\xc3x")));
    end_session(r);
}

// ---- F1: upload ----

TEST(upload, text_file_goes_down_the_line_as_cr_terminated_lines)
{
    scratch_dir dir;
    std::string name = dir.write("up.txt", "first line\r\nsecond\r\n\r\nno end");
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
    r.mark();
    ASSERT_TRUE(r.type(name + "\r"));
    EXPECT_TRUE(r.wait_line("no end")) << r.dump();
    ASSERT_TRUE(settle(r, false));
    EXPECT_BYTES(r.new_line(), "first line\rsecond\r\rno end");
    EXPECT_BYTES(r.new_screen(), name + "\n" + "first line\r\nsecond\r\n\r\nno end");
    expect_raw_terminal(r, false);
    end_session(r);
}

// On the loopback plug every line sent comes back into the receive buffer
// while the upload runs, and is shown once it ends: the whole file twice
// (the local echo, then what came back), whatever the file's size against
// the plug's own store, the transmit queue and the blocks the driver reads.
TEST(upload, loopback_plug_takes_the_whole_file_back)
{
    for (size_t size : {30u << 10, 300u << 10}) {
        SCOPED_TRACE(size);
        scratch_dir dir;
        auto [text, sent] = e2e::numbered_lines(size);
        std::string name = dir.write("up.txt", text);
        run r;
        ASSERT_TRUE(start_session(r, "loop"));
        ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        std::string echo = e2e::shown(sent);
        std::string expected = name + "\n" + echo + echo;
        EXPECT_TRUE(r.wait_screen_bytes(expected.size(), 20000)) << r.dump();
        ASSERT_TRUE(settle(r, true));
        EXPECT_EQ(r.new_screen().find("does not accept data"), std::string::npos);
        EXPECT_BYTES(r.new_screen(), expected);
        end_session(r);
    }
}

TEST(upload, name_that_cannot_be_read_gives_file_not_found)
{
    scratch_dir dir;
    std::string cases[] = {dir.at("missing.txt"), dir.path};
    run r;
    ASSERT_TRUE(start_session(r));
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
        ASSERT_TRUE(press_until(r, name + "\r", not_found));
        ASSERT_TRUE(settle(r, false));
        EXPECT_BYTES(r.new_screen(), name + "\n" + not_found);
    }
    EXPECT_BYTES(r.line, "");
    expect_raw_terminal(r, false);
    end_session(r);
}

// The host stops reading, so the line and then the console fill up and the
// upload stalls mid-file; ESC typed then ends it before its next line.
// What reached the line is a run of whole lines from the file's start.
TEST(upload, escape_stops_a_running_upload)
{
    scratch_dir dir;
    auto [text, sent] = e2e::numbered_lines(8u << 20);
    std::string name = dir.write("long.txt", text);

    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
    r.mark();
    ASSERT_TRUE(r.type(name + "\r"));
    ASSERT_TRUE(r.wait_line_bytes(1)) << "the upload did not start" << r.dump();
    // Not reading: the upload is stuck waiting for room. The wait is well
    // below the driver's transmit bound, so the line counts as alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The sentinel right behind the ESC is a key of its own: the upload
    // takes the ESC before its next line and ends, and the session then
    // sends the sentinel after the last line.
    ASSERT_TRUE(r.type("\x1b"));
    ASSERT_TRUE(r.settle_typed(10000)) << r.dump();

    // Until the ESC is read (a lone one only after the decoder's short
    // wait) a fast line takes a few MiB more.
    std::string got = r.new_line();
    EXPECT_LT(got.size(), sent.size() / 2);
    EXPECT_BYTES(got, sent.substr(0, got.size()));
    EXPECT_EQ(got.back(), '\r') << "the upload stopped within a line";

    std::string echo;
    for (char c : got)
        echo += c == '\r' ? "\r\n" : std::string(1, c);
    EXPECT_BYTES(r.new_screen(), name + "\n" + echo);

    // The session goes on and the upload is over: a key is a key again.
    ASSERT_TRUE(press_until(r, "z", "z"));
    ASSERT_TRUE(settle(r, false));
    EXPECT_BYTES(r.new_line(), "z");
    EXPECT_BYTES(r.new_screen(), "z");
    end_session(r);
}

// Every processor kept busy while it lives, the way other work on the
// machine keeps it.
class busy_machine {
  public:
    explicit busy_machine(bool on)
    {
        unsigned n = on ? std::max(2u, std::thread::hardware_concurrency()) : 0;
        for (unsigned i = 0; i < n; i++)
            spinners.emplace_back([](std::stop_token stop) {
                while (!stop.stop_requested()) {
                }
            });
    }

  private:
    std::vector<std::jthread> spinners;
};

// ESC typed while the upload waits on a host that reads nothing and a
// screen that takes nothing, then both take again at once: the upload
// stops before its next chunk whatever the two do meanwhile, and the ESC
// never goes down the line, on a quiet machine and on a busy one.
TEST(upload, escape_typed_while_line_and_screen_stall_stops_the_upload)
{
    struct {
        size_t size;
        bool busy;
    } cases[] = {{512u << 10, false}, {2u << 20, false}, {512u << 10, true}, {2u << 20, true}};
    for (const auto& c : cases) {
        bool busy = c.busy;
        SCOPED_TRACE((busy ? "busy machine, " : "quiet machine, ") + std::to_string(c.size));
        scratch_dir dir;
        auto [text, sent] = e2e::numbered_lines(c.size);
        std::string name = dir.write("up.txt", text);

        run r;
        ASSERT_TRUE(start_session(r));
        ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        ASSERT_TRUE(r.wait_line_bytes(1)) << "the upload did not start" << r.dump();
        // Neither side is read: the upload fills both and waits (well
        // within the driver's transmit bound).
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        {
            busy_machine load(busy);
            // Both sides are read from the key on; nothing else is typed
            // for a while, so that the ESC stands alone.
            ASSERT_TRUE(r.type("\x1b"));
            auto alone_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (std::chrono::steady_clock::now() < alone_until)
                r.read_some(10);
            ASSERT_TRUE(r.settle_typed(20000)) << r.dump();
        }
        std::string got = r.new_line();
        EXPECT_LT(got.size(), sent.size()) << "the whole file went out";
        EXPECT_EQ(got.find('\x1b'), std::string::npos) << "ESC went down the line";
        EXPECT_BYTES(got, sent.substr(0, got.size()));
        end_session(r);
    }
}

// ---- F2: capture ----

// Both directions go into the capture, each CR followed by LF, DEL as BS;
// nothing else does: not the echo, the prompts, a shell command's output
// or an upload. Every byte is on disk when F2 closes it.
TEST(capture, records_typed_and_received_bytes_and_nothing_else)
{
    scratch_dir dir;
    std::string name = dir.at("session.log");
    std::string upload = dir.write("up.txt", "UPLOADED\r\n");
    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
    ASSERT_TRUE(press_until(r, name + "\r", name + "\n"));
    EXPECT_BYTES(r.new_screen(), name + "\n");
    EXPECT_TRUE(exists(name));

    ASSERT_TRUE(press_until(r, "ls\r", "ls\r\n"));
    ASSERT_TRUE(r.wait_line("ls\r")) << r.dump();
    ASSERT_TRUE(r.host_send("file1\r\nfile2\r\n$ \x7f\xc3\xa9\x01"));
    ASSERT_TRUE(r.wait_screen("\xc3\xa9\x01")) << r.dump();
    ASSERT_TRUE(press_until(r, "\n\x7f\xc3\xa9", "\xc3\xa9"));
    ASSERT_TRUE(r.wait_line("\xc3\xa9")) << r.dump();
    ASSERT_TRUE(press_until(r, e2e::key_f3, ""));
    ASSERT_TRUE(press_until(r, e2e::key_f5, dos_prompt));
    ASSERT_TRUE(press_until(r, "echo SHELL OUTPUT\r", dos_return));
    EXPECT_NE(r.new_screen().find("SHELL OUTPUT\r\n"), std::string::npos) << r.dump();
    ASSERT_TRUE(press_until(r, e2e::key_f1, upload_prompt));
    ASSERT_TRUE(press_until(r, upload + "\r", "UPLOADED\r\n"));
    ASSERT_TRUE(r.host_send("end\r"));
    ASSERT_TRUE(r.wait_screen("end\r\n")) << r.dump();

    ASSERT_TRUE(press_until(r, e2e::key_f2, closed(name)));
    ASSERT_TRUE(settle(r, false));  // after the capture is closed: not recorded
    EXPECT_BYTES(r.new_screen(), closed(name));
    EXPECT_BYTES(file_bytes(name),
                 "ls\r\n"                                    // typed
                 "file1\r\n\nfile2\r\n\n$ \x08\xc3\xa9\x01"  // received
                 "\n\x08\xc3\xa9"                            // typed
                 "end\r\n");                                 // received
    EXPECT_BYTES(r.line, "ls\r\r\x08\xc3\xa9UPLOADED\r");

    // Closed: what follows is not recorded.
    ASSERT_TRUE(r.host_send("later\r"));
    ASSERT_TRUE(r.wait_screen("later")) << r.dump();
    end_session(r);
    EXPECT_BYTES(file_bytes(name).substr(file_bytes(name).size() - 5), "end\r\n");
}

// An existing file: A appends to it, W starts it empty.
TEST(capture, existing_file_is_appended_to_or_overwritten)
{
    struct {
        std::string answer;
        std::string result;
    } cases[] = {
        {"A", "old contents\r\nnew\r\n"},
        {"a", "old contents\r\nnew\r\n"},
        {"W", "new\r\n"},
        {"w", "new\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("answer " + c.answer);
        scratch_dir dir;
        std::string name = dir.write("old.log", "old contents\r\n");
        run r;
        ASSERT_TRUE(start_session(r));
        ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
        ASSERT_TRUE(press_until(r, name + "\r", exist_question));
        EXPECT_BYTES(r.new_screen(), name + "\n" + exist_question);
        // Other keys leave the question standing: the screen shows only
        // the answer, up to the host's line that the session shows next.
        ASSERT_TRUE(press_until(r, "x"s + std::string(e2e::key_up) + c.answer, c.answer));
        ASSERT_TRUE(r.host_send("new\r"));
        ASSERT_TRUE(r.wait_screen("new\r\n")) << r.dump();
        EXPECT_BYTES(r.new_screen(), c.answer + "new\r\n");
        ASSERT_TRUE(press_until(r, e2e::key_f2, closed(name)));
        EXPECT_BYTES(file_bytes(name), c.result);
        end_session(r);
    }
}

// F10 with a capture open: the file is closed whole, without a message.
// More than the capture's buffer holds, so blocks went out before the end.
TEST(capture, f10_closes_the_capture_with_every_byte)
{
    scratch_dir dir;
    std::string name = dir.at("big.log");
    std::string sent, captured;
    for (int i = 0; sent.size() < 200000; ++i) {
        std::string line = std::to_string(i) + " abcdefghijklmnopqrstuvwxyz";
        sent += line + "\r";
        captured += line + "\r\n";
    }
    sent += "#";
    captured += "#";

    run r;
    ASSERT_TRUE(start_session(r));
    ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
    ASSERT_TRUE(press_until(r, name + "\r", name + "\n"));
    ASSERT_TRUE(r.host_send(sent));
    ASSERT_TRUE(r.wait_screen("#", 10000)) << r.dump();  // the last byte sent
    r.mark();
    end_session(r);
    EXPECT_BYTES(r.new_screen(), "");
    EXPECT_BYTES(file_bytes(name), captured);
}

// A capture that cannot be written is reported and closed, whether the
// failure comes while the session runs or when F2 closes it.
TEST(capture, write_failure_is_reported)
{
    const std::string write_error = tty_texts::write_error("/dev/full");
    for (bool while_running : {false, true}) {
        SCOPED_TRACE(while_running ? "more than a buffer while running" : "at F2");
        run r;
        ASSERT_TRUE(start_session(r));
        ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
        ASSERT_TRUE(press_until(r, "/dev/full\r", "/dev/full\n"));
        EXPECT_BYTES(r.new_screen(), "/dev/full\n");
        if (while_running) {
            std::string lots(200000, 'y');
            ASSERT_TRUE(r.host_send(lots));
            EXPECT_TRUE(r.wait_screen(write_error, 10000)) << r.dump();
            // The capture is closed by now: the sentinel is not written.
            ASSERT_TRUE(r.settle_received(10000)) << r.dump();
            std::string shown = r.new_screen();
            size_t at = shown.find(write_error);
            ASSERT_NE(at, std::string::npos);
            EXPECT_EQ(shown.find(write_error, at + 1), std::string::npos) << "reported twice";
            shown.erase(at, write_error.size());
            EXPECT_BYTES(shown, "/dev/full\n" + lots);
            // The capture is closed: F2 asks for a new one.
            ASSERT_TRUE(press_until(r, e2e::key_f2, capture_prompt));
            EXPECT_BYTES(r.new_screen(), capture_prompt);
            ASSERT_TRUE(press_until(r, "\r", texts::capture_blank));
        } else {
            ASSERT_TRUE(press_until(r, "abc", "abc"));
            ASSERT_TRUE(press_until(r, e2e::key_f2, write_error));
            EXPECT_BYTES(r.new_screen(), write_error);
        }
        expect_raw_terminal(r, false);
        end_session(r);
    }
}
