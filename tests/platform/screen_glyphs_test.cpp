#include "platform/screen_glyphs.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

const std::string repl = "\xEF\xBF\xBD";  // U+FFFD

class screen_glyphs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        glyph_reset();
    }
    void TearDown() override
    {
        setlocale(LC_CTYPE, "C");
        glyph_reset();
    }
};

// What each byte of `in` draws, one string per byte.
std::vector<std::string> render_each(const std::string& in)
{
    glyph_reset();
    std::vector<std::string> out;
    for (unsigned char c : in) {
        char buf[32];
        size_t n = glyph_render(c, buf);
        out.emplace_back(buf, n);
    }
    return out;
}

struct glyph_case {
    const char* what;
    std::string in;
    std::vector<std::string> drawn;  // one entry per input byte
};

TEST_F(screen_glyphs, draws_each_byte_visibly)
{
    const std::vector<glyph_case> cases = {
        {"ASCII", "a~", {"a", "~"}},
        {"LF and BEL pass", "\n\a", {"\n", "\a"}},
        {"NUL is blank", std::string(1, '\0'), {" "}},
        {"smileys", "\x01\x02", {"\u263A", "\u263B"}},
        {"BS TAB VT FF CR", "\b\t\v\f\r", {"\u25D8", "\u25CB", "\u2642", "\u2640", "\u266A"}},
        {"ESC is an arrow", "\x1B[A", {"\u2190", "[", "A"}},
        {"arrows and triangles", "\x18\x19\x1A\x1E\x1F", {"\u2191", "\u2193", "\u2192", "\u25B2", "\u25BC"}},
        {"DEL is a house", "\x7F", {"\u2302"}},
        {"two-byte char", "\xC3\xA9", {"", "\xC3\xA9"}},
        {"three-byte char", "\xE4\xB8\xAD", {"", "", "\xE4\xB8\xAD"}},
        {"four-byte char", "\xF0\x9F\x98\x80", {"", "", "", "\xF0\x9F\x98\x80"}},
        {"stray continuation", "\x80" "a", {repl, "a"}},
        {"never valid", "\xFF\xC0", {repl, repl}},
        {"broken by ASCII", "\xE4\xB8" "a", {"", "", repl + "a"}},
        {"broken by LF", "\xC3\n", {"", repl + "\n"}},
        {"broken by ESC", "\xC3\x1B", {"", repl + "\u2190"}},
        {"broken by a new lead", "\xC3\xC3\xA9", {"", repl, "\xC3\xA9"}},
        {"C1 CSI", "\xC2\x9B", {"", repl}},
        {"C1 NEL", "\xC2\x85", {"", repl}},
    };
    for (const glyph_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render_each(c.in), c.drawn);
    }
}

TEST_F(screen_glyphs, reset_forgets_a_held_byte)
{
    char buf[32];
    EXPECT_EQ(glyph_render(0xC3, buf), 0u);
    glyph_reset();
    ASSERT_EQ(glyph_render('a', buf), 1u);
    EXPECT_EQ(buf[0], 'a');
}

TEST(screen_glyphs_c_locale, ascii_only_with_question_marks)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(render_each("a\x01\n\x7F\x80\xC3\xA9\xFF"),
              (std::vector<std::string>{"a", "?", "\n", "?", "?", "?", "?", "?"}));
    glyph_reset();
}

struct last_case {
    const char* what;
    std::string text;
    size_t bytes;
    int cells;
};

TEST_F(screen_glyphs, last_char_is_the_last_drawn_group)
{
    const std::vector<last_case> cases = {
        {"empty", "", 0, 0},
        {"ASCII", "ab", 1, 1},
        {"two-byte", "a\xC3\xA9", 2, 1},
        {"CJK is wide", "a\xE4\xB8\xAD", 3, 2},
        {"emoji is wide", "\xF0\x9F\x98\x80", 4, 2},
        {"control glyph", "a\x01", 1, 1},
        {"NUL blank", std::string("a\0", 2), 1, 1},
        {"LF", "a\n", 1, 0},
        {"BEL", "a\a", 1, 0},
        {"invalid byte", "a\xFF", 1, 1},
        {"C1 control", "a\xC2\x9B", 2, 1},
        {"broken char then ASCII", "\xE4\xB8" "a", 1, 1},
        {"broken char before a new one", "\xE4\xB8\xC3", 1, 0},
        {"held part", "a\xE4\xB8", 2, 0},
        {"combining mark", "e\xCC\x81", 2, 0},
    };
    for (const last_case& c : cases) {
        SCOPED_TRACE(c.what);
        int cells = -1;
        EXPECT_EQ(glyph_last_char(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &cells),
                  c.bytes);
        EXPECT_EQ(cells, c.cells);
    }
}

TEST_F(screen_glyphs, last_char_leaves_the_echo_alone)
{
    char buf[32];
    EXPECT_EQ(glyph_render(0xC3, buf), 0u);
    int cells = 0;
    glyph_last_char(reinterpret_cast<const uint8_t*>("\xE4\xB8"), 2, &cells);
    ASSERT_EQ(glyph_render(0xA9, buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "\xC3\xA9");
}

}  // namespace
