/*
 * Feeds bytes one at a time to glyph_render and checks what each one draws, then how
 * glyph_last_char and glyph_incomplete_tail judge the end of a buffer. The bytes of an unfinished
 * character draw nothing and are held until a later byte completes or breaks it, so rendering
 * depends on earlier calls until glyph_reset. The character set chosen with glyph_select outlasts
 * a test as well, so the tests finish by selecting glyph_charset::environment. The parameterized
 * suite expects the same results from the built-in UTF-8 decoder and from the C library.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "console/screen_glyphs.h"

// The character sets the tests run under, by the names of their cases.
static const char* charset_name(glyph_charset charset)
{
    // The result becomes part of a test name, where gtest accepts only letters, digits and
    // underscores.
    return charset == glyph_charset::utf8 ? "utf8" : "c_library";
}

// gtest finds PrintTo through the namespace of the argument's type, so it has to stand outside the
// unnamed namespace below.
static void PrintTo(glyph_charset charset, std::ostream* os)
{
    *os << charset_name(charset);
}

namespace {

const std::string repl = "\xEF\xBF\xBD";  // U+FFFD

// UTF-8 both as decoded here and as the C library decodes it in C.UTF-8:
// the two must draw alike.
class screen_glyphs : public ::testing::TestWithParam<glyph_charset> {
  protected:
    void SetUp() override
    {
        // glyph_charset::locale draws by the LC_CTYPE in force, so C.UTF-8 is loaded before it is
        // selected. The built-in decoder runs without it.
        if (GetParam() == glyph_charset::locale) {
            ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
        }
        glyph_select(GetParam());
    }
    void TearDown() override
    {
        setlocale(LC_CTYPE, "C");
        glyph_select(glyph_charset::environment);
    }
};

// What each byte of `in` draws, one string per byte.
std::vector<std::string> render_each(const std::string& in)
{
    // Without this, a part held from the previous case would be broken off by the first byte of
    // the next one and add a U+FFFD to it.
    glyph_reset();
    std::vector<std::string> out;
    // Taken as unsigned char, so that bytes from 0x80 up are not negative where char is signed.
    for (unsigned char c : in) {
        char buf[32];
        size_t n = glyph_render(c, buf);
        // The length comes from the return value, not from a terminator; 0 gives the empty string
        // of a byte that is held.
        out.emplace_back(buf, n);
    }
    return out;
}

struct glyph_case {
    const char* what;
    std::string in;
    std::vector<std::string> drawn;  // one entry per input byte
};

TEST_P(screen_glyphs, draws_each_byte_visibly)
{
    // Held bytes that get broken off draw one U+FFFD together, in front of what the breaking byte
    // draws: E4 B8 'a' gives "", "", then U+FFFD and "a". In C3 C3 A9 the second C3 breaks the
    // first, is held itself and is completed by A9. Literals are split before an "a" because
    // "\xB8a" would read as a single hex escape.
    const std::vector<glyph_case> cases = {
        {"ASCII", "a~", {"a", "~"}},
        {"LF and BEL pass", "\n\a", {"\n", "\a"}},
        {"NUL is blank", std::string(1, '\0'), {" "}},
        {"smileys", "\x01\x02", {"\u263A", "\u263B"}},
        {"BS TAB VT FF CR", "\b\t\v\f\r", {"\u25D8", "\u25CB", "\u2642", "\u2640", "\u266A"}},
        {"ESC is an arrow", "\x1B[A", {"\u2190", "[", "A"}},
        {"arrows and triangles",
         "\x18\x19\x1A\x1E\x1F",
         {"\u2191", "\u2193", "\u2192", "\u25B2", "\u25BC"}},
        {"DEL is a house", "\x7F", {"\u2302"}},
        {"two-byte char", "\xC3\xA9", {"", "\xC3\xA9"}},
        {"three-byte char", "\xE4\xB8\xAD", {"", "", "\xE4\xB8\xAD"}},
        {"four-byte char", "\xF0\x9F\x98\x80", {"", "", "", "\xF0\x9F\x98\x80"}},
        {"stray continuation",
         "\x80"
         "a",
         {repl, "a"}},
        {"never valid", "\xFF\xC0", {repl, repl}},
        {"broken by ASCII",
         "\xE4\xB8"
         "a",
         {"", "", repl + "a"}},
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

TEST_P(screen_glyphs, reset_forgets_a_held_byte)
{
    char buf[32];
    EXPECT_EQ(glyph_render(0xC3, buf), 0u);
    glyph_reset();
    // Had the 0xC3 still been held, this call would return 4 bytes: the 3 of U+FFFD and the "a".
    ASSERT_EQ(glyph_render('a', buf), 1u);
    EXPECT_EQ(buf[0], 'a');
}

TEST(screen_glyphs_c_locale, ascii_only_with_question_marks)
{
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    glyph_select(glyph_charset::locale);
    // In the C locale C3 A9 is not a character, so nothing is held and each of its bytes draws its
    // own question mark. LF still passes through.
    EXPECT_EQ(render_each("a\x01\n\x7F\x80\xC3\xA9\xFF"),
              (std::vector<std::string>{"a", "?", "\n", "?", "?", "?", "?", "?"}));
    glyph_select(glyph_charset::environment);
}

struct env_case {
    const char* what;
    // In order of precedence: the first one that is set and not empty decides, so "C" in LC_CTYPE
    // beats a UTF-8 LANG.
    std::optional<std::string> lc_all, lc_ctype, lang;  // nullopt: unset
    bool utf8;
};

// The environment names the character set as the C library's locale would
// read it. UTF-8 is drawn without the locale ever being loaded (it stays
// "C", even for a UTF-8 locale that is not installed); anything else is
// left to the locale the environment names, here C: ASCII.
TEST(screen_glyphs_environment, utf8_is_drawn_without_the_locale)
{
    const std::vector<env_case> cases = {
        {"LANG", std::nullopt, std::nullopt, "C.UTF-8", true},
        {"not installed", std::nullopt, std::nullopt, "xx_YY.UTF-8", true},
        {"lower-case utf8", std::nullopt, "de_DE.utf8", std::nullopt, true},
        {"empty ones skipped", "", "", "en_US.Utf-8", true},
        {"LC_CTYPE before LANG", std::nullopt, "C", "C.UTF-8", false},
        {"LC_ALL first", "POSIX", "C.UTF-8", "C.UTF-8", false},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, false},
        {"all empty", "", "", "", false},
    };
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; i++)
        if (const char* v = getenv(names[i]))
            saved[i] = v;
    for (const env_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Same order as `names`, so one index serves the variable, its value and its saved copy.
        const std::optional<std::string>* values[] = {&c.lc_all, &c.lc_ctype, &c.lang};
        for (int i = 0; i < 3; i++) {
            if (*values[i])
                setenv(names[i], (*values[i])->c_str(), 1);
            else
                unsetenv(names[i]);
        }
        // Starts from a known locale, so that the check at the end of the round can tell whether
        // glyph_select loaded another.
        ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
        glyph_select(glyph_charset::environment);
        // In UTF-8 the first byte is held, the second draws the whole character and 0x01 draws its
        // smiley; otherwise each of the three bytes is a question mark.
        EXPECT_EQ(render_each("\xC3\xA9\x01"),
                  c.utf8 ? (std::vector<std::string>{"", "\xC3\xA9", "\u263A"})
                         : (std::vector<std::string>{"?", "?", "?"}));
        // A null second argument only asks for the current locale and changes nothing.
        EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
    }
    for (int i = 0; i < 3; i++) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
    setlocale(LC_CTYPE, "C");
    glyph_select(glyph_charset::environment);
}

// What the end of `text` amounts to: `bytes` is how much of the buffer the last group takes up,
// `cells` how many screen columns it covers.
struct last_case {
    const char* what;
    std::string text;
    size_t bytes;
    int cells;
};

TEST_P(screen_glyphs, last_char_is_the_last_drawn_group)
{
    // Bytes and cells vary apart. A held E4 B8 is 2 bytes but covers no cell yet, while C2 9B is 2
    // bytes drawn as one U+FFFD. A combining mark counts alone, without the "e" before it. After
    // E4 B8 C3 only the C3 is the last group, since it broke off the other two.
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
        {"broken char then ASCII",
         "\xE4\xB8"
         "a",
         1, 1},
        {"broken char before a new one", "\xE4\xB8\xC3", 1, 0},
        {"held part", "a\xE4\xB8", 2, 0},
        {"combining mark", "e\xCC\x81", 2, 0},
    };
    for (const last_case& c : cases) {
        SCOPED_TRACE(c.what);
        // No case expects -1, so a call that fails to store the width is caught.
        int cells = -1;
        EXPECT_EQ(
            glyph_last_char(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &cells),
            c.bytes);
        EXPECT_EQ(cells, c.cells);
    }
}

TEST_P(screen_glyphs, last_char_leaves_the_echo_alone)
{
    char buf[32];
    EXPECT_EQ(glyph_render(0xC3, buf), 0u);
    int cells = 0;
    glyph_last_char(reinterpret_cast<const uint8_t*>("\xE4\xB8"), 2, &cells);
    // glyph_last_char must not touch what glyph_render holds. If it had dropped the C3, A9 would
    // draw U+FFFD; if its E4 B8 had taken the place of the C3, A9 would complete that character.
    // Either way the result would be 3 bytes, not 2.
    ASSERT_EQ(glyph_render(0xA9, buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "\xC3\xA9");
}

// Runs on the built-in decoder alone, without loading a locale.
class screen_glyphs_utf8 : public ::testing::Test {
  protected:
    void SetUp() override { glyph_select(glyph_charset::utf8); }
    void TearDown() override { glyph_select(glyph_charset::environment); }
};

// Strict decoding: a byte that no valid character can continue with breaks
// off the held ones at once, and is then taken afresh.
TEST_F(screen_glyphs_utf8, refuses_overlongs_surrogates_and_beyond_unicode)
{
    // The second byte settles it. After E0 it must be at least A0, so in E0 80 AF the 80 breaks
    // off the E0 and, being a stray continuation, draws a second U+FFFD in the same call. ED
    // allows at most 9F, F0 at least 90 and F4 at most 8F. C0 and F5 can start nothing and are
    // replaced at once.
    const std::vector<glyph_case> cases = {
        {"overlong 2-byte", "\xC0\xAF", {repl, repl}},
        {"overlong 3-byte", "\xE0\x80\xAF", {"", repl + repl, repl}},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", {"", repl + repl, repl, repl}},
        {"surrogate", "\xED\xA0\x80", {"", repl + repl, repl}},
        {"past U+10FFFF", "\xF4\x90\x80\x80", {"", repl + repl, repl, repl}},
        {"no such lead", "\xF5\xF8\x80", {repl, repl, repl}},
        {"lowest 3-byte", "\xE0\xA0\x80", {"", "", "\xE0\xA0\x80"}},
        {"last before surrogates", "\xED\x9F\xBF", {"", "", "\xED\x9F\xBF"}},
        {"lowest 4-byte", "\xF0\x90\x80\x80", {"", "", "", "\xF0\x90\x80\x80"}},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", {"", "", "", "\xF4\x8F\xBF\xBF"}},
    };
    for (const glyph_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(render_each(c.in), c.drawn);
    }
}

TEST_F(screen_glyphs_utf8, columns_of_marks_and_wide_characters)
{
    // A character of zero width still reports its bytes: E1 85 A0 is 3 bytes and 0 cells.
    // Neighbours can differ, as U+3000 takes two columns and U+303F one.
    const std::vector<last_case> cases = {
        {"ideographic space", "\xE3\x80\x80", 3, 2},
        {"U+303F is narrow", "\xE3\x80\xBF", 3, 1},
        {"Hangul syllable", "\xEA\xB0\x80", 3, 2},
        {"Hangul medial vowel joins", "\xE1\x85\xA0", 3, 0},
        {"fullwidth !", "\xEF\xBC\x81", 3, 2},
        {"halfwidth katakana", "\xEF\xBD\xA1", 3, 1},
        {"plane 2 ideograph", "\xF0\xA0\x80\x80", 4, 2},
        {"emoji", "\xF0\x9F\xA4\x94", 4, 2},
        {"zero width space", "\xE2\x80\x8B", 3, 0},
        {"soft hyphen is drawn", "\xC2\xAD", 2, 1},
        {"variation selector", "\xEF\xB8\x8F", 3, 0},
        {"supplementary variation selector", "\xF3\xA0\x84\x80", 4, 0},
        {"Latin", "\xC3\xBF", 2, 1},
    };
    for (const last_case& c : cases) {
        SCOPED_TRACE(c.what);
        int cells = -1;
        EXPECT_EQ(
            glyph_last_char(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), &cells),
            c.bytes);
        EXPECT_EQ(cells, c.cells);
    }
}

// Counts only bytes still waiting for the rest of their character. E4 B8 C3 gives 1, because the
// C3 has already broken off the two before it, and a complete character gives 0. The `cells` of
// the cases are not looked at.
TEST_P(screen_glyphs, incomplete_tail_is_what_the_echo_would_hold)
{
    const std::vector<last_case> cases = {
        {"empty", "", 0, 0},
        {"whole", "a\xC3\xA9", 0, 0},
        {"held lead", "a\xE4", 1, 0},
        {"held two", "\xE4\xB8", 2, 0},
        {"broken, then a new lead", "\xE4\xB8\xC3", 1, 0},
        {"broken by ASCII",
         "\xE4\xB8"
         "a",
         0, 0},
        {"stray continuation", "\xC3\xA9\xA9", 0, 0},
    };
    for (const last_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            glyph_incomplete_tail(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
            c.bytes);
    }
}

// Runs each TEST_P of the suite once per character set, with names that end in /utf8 or
// /c_library.
INSTANTIATE_TEST_SUITE_P(charsets, screen_glyphs,
                         ::testing::Values(glyph_charset::utf8, glyph_charset::locale),
                         [](const ::testing::TestParamInfo<glyph_charset>& info) {
                             return charset_name(info.param);
                         });

}  // namespace
