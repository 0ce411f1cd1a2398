// Prompt echo in the terminal's character set. Whatever is typed at a
// prompt is drawn as a visible glyph: no byte of it may reach the terminal
// as a control, since even a decoded character such as U+009B is a CSI to
// some terminals.
//
// A UTF-8 terminal, by far the usual one, is served here without the C
// library's locale: loading LC_CTYPE costs the process some 150 KiB of
// resident tables and code. Any other character set is left to the locale.
#include "console/screen_glyphs.h"

#include <langinfo.h>

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

constexpr uint8_t bel = 0x07;
constexpr uint8_t lf = 0x0A;
constexpr uint8_t del = 0x7F;

// How code page 437 draws the control characters, as the PC screen shows
// them when they are written into it.
constexpr char32_t cp437_controls[32] = {
    U' ',      U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
};
constexpr char32_t cp437_del = U'\u2302';
constexpr char32_t replacement = U'\uFFFD';

// Decoding outcomes, as mbrtowc reports them.
constexpr size_t broken = static_cast<size_t>(-1);
constexpr size_t incomplete = static_cast<size_t>(-2);

glyph_charset selected = glyph_charset::environment;
bool in_utf8 = false;  // the decision taken for `selected`
bool decided = false;

// The character set the locale would take from the environment: that of
// the first of LC_ALL, LC_CTYPE, LANG that is set and not empty.
bool environment_is_utf8()
{
    const char* name = nullptr;
    static const char* const vars[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* var : vars) {
        name = std::getenv(var);
        if (name && *name)
            break;
        name = nullptr;
    }
    if (!name)
        return false;  // the C locale: ASCII
    for (const char* p = name; *p; p++) {
        auto at = [p](const char* s) {
            for (size_t i = 0; s[i]; i++)
                if (std::tolower(static_cast<unsigned char>(p[i])) != s[i])
                    return false;
            return true;
        };
        if (at("utf-8") || at("utf8"))
            return true;
    }
    return false;
}

void decide()
{
    if (decided)
        return;
    decided = true;
    switch (selected) {
    case glyph_charset::utf8: in_utf8 = true; break;
    case glyph_charset::locale: in_utf8 = false; break;
    case glyph_charset::environment:
        in_utf8 = environment_is_utf8();
        if (!in_utf8)
            std::setlocale(LC_CTYPE, "");
        break;
    }
}

}  // namespace

const char* glyph_codeset()
{
    decide();
    return in_utf8 ? "UTF-8" : nl_langinfo(CODESET);
}

namespace {

// Strict UTF-8: no overlong form, no surrogate, nothing past U+10FFFF. A
// byte is refused as soon as no valid character can begin with the bytes
// so far, so that a character cut short is broken off by the first byte
// that cannot continue it, and that byte is then taken afresh.
size_t utf8_decode(const uint8_t* s, size_t n, char32_t* cp)
{
    uint8_t b = s[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t need = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
    if (need == 0)
        return broken;
    uint8_t lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
    char32_t c = b & (0x7F >> need);
    for (size_t i = 1; i < n && i < need; i++) {
        if (s[i] < lo || s[i] > hi)
            return broken;
        lo = 0x80;
        hi = 0xBF;
        c = c << 6 | (s[i] & 0x3F);
    }
    if (n < need)
        return incomplete;
    *cp = c;
    return need;
}

size_t utf8_encode(char32_t c, char* out)
{
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | c >> 6);
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | c >> 12);
        out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

struct code_range {
    char32_t first, last;
};

// Characters that take no column of their own: the nonspacing and
// enclosing marks and the format characters of Unicode 14 (but SOFT
// HYPHEN, which terminals draw), the Hangul medial vowels and final
// consonants that join the syllable before them, and ZERO WIDTH SPACE.
constexpr code_range zero_width[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DD},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
    {0x070F, 0x070F},   {0x0711, 0x0711},   {0x0730, 0x074A},   {0x07A6, 0x07B0},
    {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},   {0x081B, 0x0823},
    {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x0890, 0x0891},
    {0x0898, 0x089F},   {0x08CA, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},
    {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},
    {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09E2, 0x09E3},   {0x09FE, 0x09FE},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A42},   {0x0A47, 0x0A48},   {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},
    {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC5},   {0x0AC7, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},
    {0x0AFA, 0x0AFF},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},
    {0x0B41, 0x0B44},   {0x0B4D, 0x0B4D},   {0x0B55, 0x0B56},   {0x0B62, 0x0B63},
    {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},   {0x0C00, 0x0C00},
    {0x0C04, 0x0C04},   {0x0C3C, 0x0C3C},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D},   {0x0C55, 0x0C56},   {0x0C62, 0x0C63},   {0x0C81, 0x0C81},
    {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},   {0x0CC6, 0x0CC6},   {0x0CCC, 0x0CCD},
    {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D3B, 0x0D3C},   {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},   {0x0D81, 0x0D81},   {0x0DCA, 0x0DCA},
    {0x0DD2, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0F97},
    {0x0F99, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},   {0x1032, 0x1037},
    {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},
    {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},
    {0x109D, 0x109D},   {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},
    {0x1732, 0x1733},   {0x1752, 0x1753},   {0x1772, 0x1773},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180F},   {0x1885, 0x1886},   {0x18A9, 0x18A9},   {0x1920, 0x1922},
    {0x1927, 0x1928},   {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},
    {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},   {0x1A58, 0x1A5E},   {0x1A60, 0x1A60},
    {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7C},   {0x1A7F, 0x1A7F},
    {0x1AB0, 0x1ACE},   {0x1B00, 0x1B03},   {0x1B34, 0x1B34},   {0x1B36, 0x1B3A},
    {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},   {0x1B6B, 0x1B73},   {0x1B80, 0x1B81},
    {0x1BA2, 0x1BA5},   {0x1BA8, 0x1BA9},   {0x1BAB, 0x1BAD},   {0x1BE6, 0x1BE6},
    {0x1BE8, 0x1BE9},   {0x1BED, 0x1BED},   {0x1BEF, 0x1BF1},   {0x1C2C, 0x1C33},
    {0x1C36, 0x1C37},   {0x1CD0, 0x1CD2},   {0x1CD4, 0x1CE0},   {0x1CE2, 0x1CE8},
    {0x1CED, 0x1CED},   {0x1CF4, 0x1CF4},   {0x1CF8, 0x1CF9},   {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},
    {0x302A, 0x302D},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xA802, 0xA802},   {0xA806, 0xA806},
    {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA82C, 0xA82C},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA8FF, 0xA8FF},   {0xA926, 0xA92D},   {0xA947, 0xA951},
    {0xA980, 0xA982},   {0xA9B3, 0xA9B3},   {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BD},
    {0xA9E5, 0xA9E5},   {0xAA29, 0xAA2E},   {0xAA31, 0xAA32},   {0xAA35, 0xAA36},
    {0xAA43, 0xAA43},   {0xAA4C, 0xAA4C},   {0xAA7C, 0xAA7C},   {0xAAB0, 0xAAB0},
    {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},   {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},
    {0xAAEC, 0xAAED},   {0xAAF6, 0xAAF6},   {0xABE5, 0xABE5},   {0xABE8, 0xABE8},
    {0xABED, 0xABED},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x101FD, 0x101FD}, {0x102E0, 0x102E0},
    {0x10376, 0x1037A}, {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F},
    {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x11001, 0x11001},
    {0x11038, 0x11046}, {0x11070, 0x11070}, {0x11073, 0x11074}, {0x1107F, 0x11081},
    {0x110B3, 0x110B6}, {0x110B9, 0x110BA}, {0x110BD, 0x110BD}, {0x110C2, 0x110C2},
    {0x110CD, 0x110CD}, {0x11100, 0x11102}, {0x11127, 0x1112B}, {0x1112D, 0x11134},
    {0x11173, 0x11173}, {0x11180, 0x11181}, {0x111B6, 0x111BE}, {0x111C9, 0x111CC},
    {0x111CF, 0x111CF}, {0x1122F, 0x11231}, {0x11234, 0x11234}, {0x11236, 0x11237},
    {0x1123E, 0x1123E}, {0x112DF, 0x112DF}, {0x112E3, 0x112EA}, {0x11300, 0x11301},
    {0x1133B, 0x1133C}, {0x11340, 0x11340}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11438, 0x1143F}, {0x11442, 0x11444}, {0x11446, 0x11446}, {0x1145E, 0x1145E},
    {0x114B3, 0x114B8}, {0x114BA, 0x114BA}, {0x114BF, 0x114C0}, {0x114C2, 0x114C3},
    {0x115B2, 0x115B5}, {0x115BC, 0x115BD}, {0x115BF, 0x115C0}, {0x115DC, 0x115DD},
    {0x11633, 0x1163A}, {0x1163D, 0x1163D}, {0x1163F, 0x11640}, {0x116AB, 0x116AB},
    {0x116AD, 0x116AD}, {0x116B0, 0x116B5}, {0x116B7, 0x116B7}, {0x1171D, 0x1171F},
    {0x11722, 0x11725}, {0x11727, 0x1172B}, {0x1182F, 0x11837}, {0x11839, 0x1183A},
    {0x1193B, 0x1193C}, {0x1193E, 0x1193E}, {0x11943, 0x11943}, {0x119D4, 0x119D7},
    {0x119DA, 0x119DB}, {0x119E0, 0x119E0}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A38},
    {0x11A3B, 0x11A3E}, {0x11A47, 0x11A47}, {0x11A51, 0x11A56}, {0x11A59, 0x11A5B},
    {0x11A8A, 0x11A96}, {0x11A98, 0x11A99}, {0x11C30, 0x11C36}, {0x11C38, 0x11C3D},
    {0x11C3F, 0x11C3F}, {0x11C92, 0x11CA7}, {0x11CAA, 0x11CB0}, {0x11CB2, 0x11CB3},
    {0x11CB5, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D},
    {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D90, 0x11D91}, {0x11D95, 0x11D95},
    {0x11D97, 0x11D97}, {0x11EF3, 0x11EF4}, {0x13430, 0x13438}, {0x16AF0, 0x16AF4},
    {0x16B30, 0x16B36}, {0x16F4F, 0x16F4F}, {0x16F8F, 0x16F92}, {0x16FE4, 0x16FE4},
    {0x1BC9D, 0x1BC9E}, {0x1BCA0, 0x1BCA3}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46},
    {0x1D167, 0x1D169}, {0x1D173, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD},
    {0x1D242, 0x1D244}, {0x1DA00, 0x1DA36}, {0x1DA3B, 0x1DA6C}, {0x1DA75, 0x1DA75},
    {0x1DA84, 0x1DA84}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006},
    {0x1E008, 0x1E018}, {0x1E01B, 0x1E021}, {0x1E023, 0x1E024}, {0x1E026, 0x1E02A},
    {0x1E130, 0x1E136}, {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E8D0, 0x1E8D6},
    {0x1E944, 0x1E94A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// Characters that take two columns: the East Asian Wide and Fullwidth
// blocks, and the emoji blocks terminals draw wide.
constexpr code_range double_width[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3040, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <size_t n>
bool in_table(char32_t c, const code_range (&table)[n])
{
    if (c < table[0].first || c > table[n - 1].last)
        return false;
    size_t lo = 0, hi = n;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c > table[mid].last)
            lo = mid + 1;
        else if (c < table[mid].first)
            hi = mid;
        else
            return true;
    }
    return false;
}

// The columns a character takes on a UTF-8 terminal; -1 for a control.
int utf8_width(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return -1;
    if (in_table(c, zero_width))
        return 0;
    return in_table(c, double_width) ? 2 : 1;
}

size_t decode(const uint8_t* s, size_t n, char32_t* cp)
{
    if (in_utf8)
        return utf8_decode(s, n, cp);
    wchar_t wc = 0;
    mbstate_t st{};
    size_t r = mbrtowc(&wc, reinterpret_cast<const char*>(s), n, &st);
    *cp = static_cast<char32_t>(wc);
    return r;
}

// A glyph the locale's charset cannot hold is drawn as '?'.
size_t put_glyph(char32_t c, char* out)
{
    if (in_utf8)
        return utf8_encode(c, out);
    char buf[MB_LEN_MAX];
    mbstate_t st{};
    size_t n = wcrtomb(buf, static_cast<wchar_t>(c), &st);
    if (n == static_cast<size_t>(-1) || n == 0 || n > MB_LEN_MAX) {
        out[0] = '?';
        return 1;
    }
    std::memcpy(out, buf, n);
    return n;
}

bool is_control_char(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c < 0xA0);
}

int width_of(char32_t c)
{
    if (is_control_char(c))
        return -1;
    return in_utf8 ? utf8_width(c) : wcwidth(static_cast<wchar_t>(c));
}

// The bytes of a character not yet complete. They are decoded afresh from
// the initial shift state each time, so no mbstate_t is carried along.
struct glyph_state {
    uint8_t held[MB_LEN_MAX];
    size_t held_len;
};

// One drawn character: the input bytes it took and the columns it filled.
struct glyph_group {
    size_t bytes;
    int cells;
};

glyph_state echo_state;

// Draws the byte `ch` arriving in state `s`; fills up to two groups (a held
// character broken by `ch` and `ch` itself) and returns the output length.
size_t step(glyph_state& s, uint8_t ch, char* out, glyph_group* groups, int* n_groups)
{
    *n_groups = 0;
    size_t len = 0;

    if (s.held_len == 0) {
        if (ch == lf || ch == bel) {
            out[0] = static_cast<char>(ch);
            groups[(*n_groups)++] = {1, 0};
            return 1;
        }
        if (ch < 0x20 || ch == del) {
            len = put_glyph(ch == del ? cp437_del : cp437_controls[ch], out);
            groups[(*n_groups)++] = {1, 1};
            return len;
        }
    }

    s.held[s.held_len++] = ch;
    char32_t c = 0;
    size_t r = decode(s.held, s.held_len, &c);

    if (r == incomplete && s.held_len < MB_LEN_MAX)
        return 0;
    if (r == broken && s.held_len > 1) {
        // The held bytes were a character cut short; `ch` may start the next.
        size_t cut = s.held_len - 1;
        s.held_len = 0;
        len = put_glyph(replacement, out);
        groups[(*n_groups)++] = {cut, 1};
        int more = 0;
        len += step(s, ch, out + len, groups + 1, &more);
        *n_groups += more;
        return len;
    }

    size_t took = s.held_len;
    s.held_len = 0;
    int width = -1;
    if (r != broken && r != incomplete && r != 0)
        width = width_of(c);
    if (width < 0) {
        len = put_glyph(replacement, out);
        groups[(*n_groups)++] = {took, 1};
        return len;
    }
    std::memcpy(out, s.held, took);
    groups[(*n_groups)++] = {took, width};
    return took;
}

// Runs the bytes through a fresh echo; returns the last group drawn and
// leaves in `s` what is still held.
glyph_group replay(const uint8_t* text, size_t n, glyph_state& s)
{
    glyph_group groups[2];
    glyph_group last{0, 0};
    char out[2 * MB_LEN_MAX + MB_LEN_MAX];
    for (size_t i = 0; i < n; i++) {
        int n_groups = 0;
        step(s, text[i], out, groups, &n_groups);
        if (n_groups > 0)
            last = groups[n_groups - 1];
    }
    return last;
}

}  // namespace

void glyph_select(glyph_charset charset)
{
    selected = charset;
    decided = false;
    echo_state.held_len = 0;
}

void glyph_reset()
{
    echo_state.held_len = 0;
}

size_t glyph_held()
{
    return echo_state.held_len;
}

size_t glyph_render(uint8_t ch, char* out)
{
    decide();
    glyph_group groups[2];
    int n_groups = 0;
    return step(echo_state, ch, out, groups, &n_groups);
}

size_t glyph_last_char(const uint8_t* text, size_t n, int* cells)
{
    decide();
    glyph_state s{};
    glyph_group last = replay(text, n, s);
    if (s.held_len > 0)
        last = {s.held_len, 0};
    *cells = last.cells;
    return last.bytes;
}

size_t glyph_incomplete_tail(const uint8_t* text, size_t n)
{
    decide();
    glyph_state s{};
    replay(text, n, s);
    return s.held_len;
}
