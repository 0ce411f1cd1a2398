// stamp=on: each received line shown begins with the time its first byte
// arrived, read where the driver read the block, whatever ends the line
// before it and whatever held the screen meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"

using e2e::run;

namespace {

// "[HH:MM:SS.mmm] " as milliseconds of the day; -1 when `at` holds none.
long stamp_ms(const std::string& text, size_t at)
{
    if (text.size() < at + 15 || text[at] != '[' || text[at + 13] != ']' || text[at + 14] != ' ')
        return -1;
    int h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(text.c_str() + at, "[%2d:%2d:%2d.%3d]", &h, &m, &s, &ms) != 4)
        return -1;
    return ((h * 60L + m) * 60 + s) * 1000 + ms;
}

long now_ms_of_day()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local {};
    localtime_r(&ts.tv_sec, &local);
    return ((local.tm_hour * 60L + local.tm_min) * 60 + local.tm_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Each received line shown begins with the time its first byte arrived
// (bytes that came while a prompt held the screen keep theirs), never
// inside an escape sequence and never in the capture; typed keys are not
// stamped.
TEST(line_stamps, begin_each_received_line_with_its_arrival)
{
    scratch_dir dir;
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",stamp=on,log=" + dir.at("log")));
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, tty_texts::capture_prompt));
    ASSERT_TRUE(e2e::press_until(r, dir.at("cap") + "\r", dir.at("cap") + "\n"));

    r.mark();
    ASSERT_TRUE(r.host_send("one\r\ntw"));
    ASSERT_TRUE(r.wait_screen("tw"));
    ASSERT_TRUE(r.host_send("o\r\n\x1b[1mthree\x1b[0m\r\n\r\n"));
    ASSERT_TRUE(r.wait_screen("\x1b[0m\r\n\n\r\n\n"));
    ASSERT_TRUE(r.type("k"));
    ASSERT_TRUE(r.wait_line("k"));
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    std::string screen = r.new_screen();
    for (size_t at = screen.find('['); at != std::string::npos; at = screen.find('[', at + 1))
        if (stamp_ms(screen, at) >= 0)
            screen.replace(at, 15, "[T] ");
    EXPECT_BYTES(screen, "[T] one\r\n\n[T] two\r\n\n[T] \x1b[1mthree\x1b[0m\r\n\n\r\n\nk");

    // Arrived while the upload prompt is open, shown after it at once:
    // each line with its own arrival.
    ASSERT_TRUE(e2e::press_until(r, e2e::key_f1, tty_texts::upload_prompt));
    long sent = now_ms_of_day();
    ASSERT_TRUE(r.host_send("early\r\n"));
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes(dir.at("log")).find("< early") != std::string::npos;
    })) << e2e::visible(e2e::file_bytes(dir.at("log")));
    e2e::poll_pause_ms(50);
    long later_sent = now_ms_of_day();
    ASSERT_TRUE(r.host_send("later\r\n"));
    ASSERT_TRUE(e2e::eventually([&] {
        return e2e::file_bytes(dir.at("log")).find("< later") != std::string::npos;
    })) << e2e::visible(e2e::file_bytes(dir.at("log")));
    e2e::poll_pause_ms(50);
    long enter = now_ms_of_day();
    ASSERT_TRUE(r.type("\r"));
    ASSERT_TRUE(r.wait_screen("later\r\n")) << r.dump();
    long stamped = stamp_ms(r.screen, r.screen.rfind("early") - 15);
    EXPECT_GE(stamped, sent - 1) << r.dump();
    EXPECT_LT(stamped, later_sent) << r.dump();
    long later_stamped = stamp_ms(r.screen, r.screen.rfind("later") - 15);
    EXPECT_GE(later_stamped, later_sent - 1) << r.dump();
    EXPECT_LT(later_stamped, enter) << "stamped when shown, not when it came";

    ASSERT_TRUE(e2e::press_until(r, e2e::key_f2, "Closed"));
    EXPECT_BYTES(dir.read("cap"), "one\r\n\ntwo\r\n\n\x1b[1mthree\x1b[0m\r\n\n\r\n\nk\xa4"
                                  "early\r\n\nlater\r\n\n");
    e2e::end_session(r);
}

// A host that ends its lines with LF alone (lf=crlf) and pauses between
// them, an unterminated prompt, and a line after a locally echoed Enter:
// each shown line begins with the arrival of its own first byte.
TEST(line_stamps, take_each_line_s_own_arrival_whatever_ends_the_line_before)
{
    run r;
    ASSERT_TRUE(e2e::start_session(r, r.serial_path() + ",lf=crlf,stamp=on"));
    struct shown_line {
        std::string text;
        long before, after;
    };
    std::vector<shown_line> lines;
    auto host_line = [&](const std::string& text, const std::string& shown) {
        e2e::poll_pause_ms(120);
        long before = now_ms_of_day();
        EXPECT_TRUE(r.host_send(text));
        EXPECT_TRUE(r.wait_screen(shown)) << r.dump();
        lines.push_back({shown, before, now_ms_of_day()});
    };
    host_line("one\n", "one\r\n");
    host_line("two\n", "two\r\n");
    host_line("prompt> ", "prompt> ");
    ASSERT_TRUE(r.type("\r"));
    ASSERT_TRUE(r.wait_line("\r"));
    ASSERT_TRUE(r.wait_screen("prompt> \r\n")) << r.dump();
    host_line("three\n", "three\r\n");

    for (const shown_line& l : lines) {
        size_t at = r.screen.rfind(l.text);
        ASSERT_NE(at, std::string::npos);
        ASSERT_GE(at, 15u) << l.text << " has no stamp: " << r.dump();
        long stamped = stamp_ms(r.screen, at - 15);
        ASSERT_GE(stamped, 0) << l.text << " has no stamp: " << r.dump();
        EXPECT_GE(stamped, l.before - 1) << l.text << ": " << r.dump();
        EXPECT_LE(stamped, l.after + 1) << l.text << ": " << r.dump();
    }
    e2e::end_session(r);
}

}  // namespace
