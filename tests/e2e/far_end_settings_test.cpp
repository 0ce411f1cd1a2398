// What the far end speaks, as a user meets it: for each row, an entry's
// lf=, enter= or charset=, what the host sends (read by read) and what is
// typed, and the bytes that then reach the line, the screen and the
// capture file. Each row ends with a typed '#' (on the line) and a
// received '%' (on the screen), so that nothing the row caused can still
// be on its way; the harness's own sentinel byte would be text in these
// character sets.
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

struct row {
    const char* name;
    const char* settings;
    std::vector<std::string> host;  // each sent once what came before shows
    std::string typed;
    std::string line, screen, capture;
};

const std::string fffd = "\xef\xbf\xbd";

const row rows[] = {
    {"bare lf lines",
     "lf=crlf",
     {"one\ntwo\nthree\n"},
     "",
     "",
     "one\r\ntwo\r\nthree\r\n",
     "one\r\ntwo\r\nthree\r\n"},
    // An LF that follows a CR is the CR's line end; cr=crlf still adds its own.
    {"cr lf with lf=crlf", "lf=crlf", {"a\r\nb\n"}, "", "", "a\r\n\nb\r\n", "a\r\n\nb\r\n"},
    {"cr lf with lf=crlf,cr=cr",
     "lf=crlf,cr=cr",
     {"a\r\nb\nc\r"},
     "",
     "",
     "a\r\nb\r\nc\r",
     "a\r\nb\r\nc\r"},
    {"cr and its lf in two reads",
     "lf=crlf,cr=cr",
     {"x\r", "\ny\n"},
     "",
     "",
     "x\r\ny\r\n",
     "x\r\ny\r\n"},
    {"lf shown as is without lf=crlf", "cr=cr", {"p\nq\n"}, "", "", "p\nq\n", "p\nq\n"},
    {"enter=crlf", "enter=crlf", {}, "ab\r", "ab\r\n", "ab\r\n", "ab\r\n"},
    {"enter=lf", "enter=lf", {}, "ab\r", "ab\n", "ab\r\n", "ab\r\n"},
    {"enter=lf with the host's echo", "enter=lf,echo=off", {}, "ab\r", "ab\n", "", ""},
    {"shift_jis received",
     "charset=sjis",
     {"\x93\xfa\x96\x7b\x8c\xea \xb1\xb2\r"},
     "",
     "",
     "日本語 ｱｲ\r\n",
     "\x93\xfa\x96\x7b\x8c\xea \xb1\xb2\r\n"},
    {"shift_jis split across reads",
     "charset=shift_jis",
     {"x\x93", "\xfay"},
     "",
     "",
     "x日y",
     "x\x93\xfay"},
    {"shift_jis typed",
     "charset=sjis",
     {},
     "日本ｱ",
     "\x93\xfa\x96\x7b\xb1",
     "日本ｱ",
     "\x93\xfa\x96\x7b\xb1"},
    {"euc-jp both ways",
     "charset=euc-jp",
     {"\xa4\xa2"},
     "い",
     "\xa4\xa4",
     "あい",
     "\xa4\xa2\xa4\xa4"},
    {"cp437 box",
     "charset=cp437",
     {"\xc9\xcd\xcd\xbb\r\n\xba\xba"},
     "",
     "",
     "╔══╗\r\n\n║║",
     "\xc9\xcd\xcd\xbb\r\n\n\xba\xba"},
    {"latin1 both ways",
     "charset=latin1",
     {"Gr\xfc\xdf"
      "e "},
     "ü",
     "\xfc",
     "Grüße ü",
     "Gr\xfc\xdf"
     "e \xfc"},
    {"a byte that cannot be converted",
     "charset=sjis",
     {"a\xfd"
      "b"},
     "",
     "",
     "a" + fffd + "b",
     "a\xfd"
     "b"},
    {"escape sequences inside converted text",
     "charset=sjis",
     {"\x93\xfa\x1b[1;31m\x96\x7b\x1b[0m\x1b]0;\x5c\x07"},
     "",
     "",
     "日\x1b[1;31m本\x1b[0m\x1b]0;\x5c\x07",
     "\x93\xfa\x1b[1;31m\x96\x7b\x1b[0m\x1b]0;\x5c\x07"},
    {"charset with lf=crlf",
     "charset=sjis,lf=crlf",
     {"\x93\xfa\n"},
     "",
     "",
     "日\r\n",
     "\x93\xfa\r\n"},
};

TEST(far_end_settings, line_screen_and_capture_for_each_row)
{
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        scratch_dir dir;
        std::string name = dir.at("session.log");
        run r;
        ASSERT_TRUE(start_session(r, r.serial_path() + "," + rw.settings));
        ASSERT_TRUE(r.type(e2e::key_f2));
        ASSERT_TRUE(r.wait_screen(tty_texts::capture_prompt)) << r.dump();
        r.mark();
        ASSERT_TRUE(r.type(name + "\r"));
        ASSERT_TRUE(r.wait_screen(name + "\n")) << r.dump();

        r.mark();
        // Each read after what came before it has been taken and shown.
        size_t shown = 0;
        for (const std::string& part : rw.host) {
            ASSERT_TRUE(r.host_send(part));
            ASSERT_TRUE(r.wait_screen_bytes(shown + 1)) << r.dump();
            shown = r.new_screen().size();
        }
        ASSERT_TRUE(r.type(rw.typed + "#"));
        ASSERT_TRUE(r.wait_line("#")) << r.dump();
        ASSERT_TRUE(r.host_send("%"));
        ASSERT_TRUE(r.wait_screen("%")) << r.dump();
        bool echo = std::string(rw.settings).find("echo=off") == std::string::npos;
        EXPECT_BYTES(r.new_line(), rw.line + "#");
        EXPECT_BYTES(r.new_screen(), rw.screen + (echo ? "#" : "") + "%");

        r.mark();
        ASSERT_TRUE(r.type(e2e::key_f2));
        ASSERT_TRUE(r.wait_screen(tty_texts::closed(name))) << r.dump();
        EXPECT_BYTES(file_bytes(name), rw.capture + (echo ? "#" : "") + "%");
        end_session(r);
    }
}

}  // namespace
