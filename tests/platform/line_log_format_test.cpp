// The forms of the line's record: what a bug report reads in the text
// form, the hex form's lines, and the entry settings that choose them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "comdrv/record/line_log_echo.h"
#include "comdrv/record/line_log_files.h"
#include "comdrv/record/line_log_format.h"
#include "comdrv/table/port_table.h"

namespace {

// 2026-12-21 06:51:02.137 UTC
constexpr long long t0 = 1797835862137LL;

// Puts the process in UTC, because the expected stamps and file names are written for that zone.
// tzset makes the C library take up the new TZ.
struct utc_zone {
    utc_zone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// A namespace-scope object, so the zone is set during static initialisation, before main runs a
// test.
const utc_zone utc;

struct block {
    line_direction direction;
    std::string bytes;
    long long at;  // ms after t0
};

struct text_case {
    const char* name;
    std::vector<block> blocks;
    // The last line's newline may be left out here; the test adds it when missing.
    const char* logged;  // what follows the stamp and mark of each line
};

// n bytes of binary data, every other one a control byte.
std::string binary_data(size_t n)
{
    std::string bytes;
    // Even positions give 0x01 and odd ones 0x81 to 0xbf (i = 1 gives 0x81, i = 63 gives 0xbf, i =
    // 65 gives 0x81 again). The high bytes are UTF-8 continuation bytes with no lead byte, so no
    // two of them make a character.
    for (size_t i = 0; i < n; ++i)
        bytes += i % 2 == 0 ? '\x01' : static_cast<char>(0x80 + i % 64);
    return bytes;
}

const auto rx = line_direction::received;
const auto tx = line_direction::sent;
// t0 written out in UTC, 23 characters long; without_stamps uses that length to step over a stamp.
const std::string s0 = "2026-12-21 06:51:02.137";

// Each case feeds its blocks in turn to one state. In the pause case b comes 1000 ms after a and
// stays on its line, while c comes 1001 ms after b and starts a new one. The same bytes differ by
// direction: a sent ESC is shown as \x1b, while a received ESC and the colon after it are dropped
// as a sequence. Literals are split where a following letter or digit would otherwise be read into
// a hex escape.
const text_case text_cases[] = {
    {"line_ends_of_every_kind", {{rx, "a\r\nb\nc\rd\r\n\r\n", 0}}, "< a\n< b\n< c\n< d\n< \n"},
    {"a_cr_lf_split_between_blocks", {{rx, "a\r", 0}, {rx, "\nb", 0}}, "< a\n< b"},
    {"escape_sequences_left_out",
     {{rx,
       "\x1b[1;32mgreen\x1b[0m \x1b]0;title\x07t \x1b(Bx \x1b"
       "7y\x1bP1$r\x1b\\z",
       0}},
     "< green t x yz"},
    {"a_sequence_split_between_blocks", {{rx, "a\x1b[3", 0}, {rx, "1mb", 0}}, "< ab"},
    {"control_bytes_and_non_text_as_hex",
     {{rx, std::string("\x01\x7f\\\t\xff\xc3", 6) + "(" + "\xe2\x82\xac", 0}},
     "< \\x01\\x7f\\\\\t\\xff\\xc3(\xe2\x82\xac"},
    {"a_character_split_between_blocks",
     {{rx, "\xe2\x82", 0}, {rx, "\xac!", 0}},
     "< \xe2\x82\xac!"},
    {"a_lone_esc_before_a_line_end", {{rx, "a\x1b\rb", 0}}, "< a\\x1b\n< b"},
    {"an_unended_string_ends_at_the_line_end", {{rx, "\x1b]0;never\r\nshown", 0}}, "< \n< shown"},
    {"a_change_of_direction_starts_a_line",
     {{rx, "login: ", 0}, {tx, "root\r", 0}},
     "< login: \n> root\n"},
    {"a_pause_of_more_than_a_second_starts_a_line",
     {{rx, "a", 0}, {rx, "b", 1000}, {rx, "c", 2001}},
     "< ab\n< c"},
    {"c1_controls_and_bidi_overrides_as_escapes",
     {{rx,
       "a\xc2\x9b"
       "b\xc2\x9d"
       "c\xe2\x80\xae"
       "d\xe2\x81\xa6"
       "e\xc3\xa9",
       0}},
     "< a\\u009bb\\u009dc\\u202ed\\u2066e\xc3\xa9"},
    {"typed_bytes_as_typed", {{tx, "\x1b:wq\r", 0}, {rx, "\x1b:wq\r", 0}}, "> \\x1b:wq\n< wq\n"},
    {"binary_data_one_line_a_run",
     {{rx, "hi\r\n", 0}, {rx, binary_data(201), 0}, {rx, "bye\r\n", 0}},
     "< hi\n# 201 bytes of binary data received, not shown (logformat=hex or raw keeps them)\n"
     "< bye\n"},
    {"a_few_odd_bytes_are_text",
     {{rx, "a\x01" + std::string(70, 'b') + "\r\n", 0}},
     "< a\\x01"
     "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n"},
};

// The text after each line's stamp, the stamps checked against the times.
std::string without_stamps(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        // Only the first 11 characters, the date and its space, are compared, so lines logged
        // later on the same day pass too. The exact times are checked by the stamp tests.
        EXPECT_EQ(log.compare(at, 11, s0.substr(0, 11)), 0) << log.substr(at);
        // Steps over the 23 characters of the stamp and the space after it, which leaves the
        // direction mark as the first character kept.
        at += s0.size() + 1;
        size_t end = log.find('\n', at);
        // The newline is kept with its line; a last line without one runs to the end of the log.
        end = end == std::string::npos ? log.size() : end + 1;
        out += log.substr(at, end - at);
        at = end;
    }
    return out;
}

// gtest finds this by argument-dependent lookup and prints the case's name in place of the raw
// bytes of the struct.
void PrintTo(const text_case& c, std::ostream* os)
{
    *os << c.name;
}

class text_form : public ::testing::TestWithParam<text_case> {};

TEST_P(text_form, reads_as_text)
{
    // One state serves all blocks of a case: it carries a half-finished escape sequence, character
    // or CR LF from one block to the next.
    log_form_state s;
    std::string out;
    for (const block& b : GetParam().blocks)
        log_form_bytes(s, out, b.direction, reinterpret_cast<const uint8_t*>(b.bytes.data()),
                       b.bytes.size(), t0 + b.at);
    // Ends a line still open. Where the last block has already ended its line, this must add
    // nothing, or the cases that finish in a newline would get an extra line.
    log_form_end_line(s, out);
    std::string logged = GetParam().logged;
    if (logged.empty() || logged.back() != '\n')
        logged += '\n';
    EXPECT_EQ(without_stamps(out), logged) << out;
}

// The case name becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, text_form, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The line "bc" keeps the time of b, t0 + 1500, though c came at 1600. The clock then goes back to
// t0 - 5000, and d is stamped with the latest time seen, t0 + 1600, which is 03.737. The event
// also ends the line that d left open.
TEST(text_form_stamps, are_the_first_bytes_time_and_never_go_back)
{
    log_form_state s;
    std::string out;
    log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>("a\n"), 2, t0);
    log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>("b"), 1, t0 + 1500);
    log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>("c\n"), 2, t0 + 1600);
    log_form_bytes(s, out, tx, reinterpret_cast<const uint8_t*>("d"), 1, t0 - 5000);
    log_form_event(s, out, "BREAK of 250 ms", t0 + 1700);
    EXPECT_EQ(out, s0 + " < a\n"
                        "2026-12-21 06:51:03.637 < bc\n"
                        "2026-12-21 06:51:03.737 > d\n"
                        "2026-12-21 06:51:03.837 # BREAK of 250 ms\n");
}

// logstamp=FORM: the lines of the text and hex forms stamped in the form
// asked for, a delta counted from the line before of either direction.
TEST(log_stamp_forms, stamp_the_text_and_hex_forms)
{
    // The lines start at 0, 1500 and 1600 ms: as deltas +0.000, +1.500 and +0.100, from the start
    // 0, 1.5 and 1.6 s. A hex line is padded by three blanks for each byte short of sixteen, hence
    // 14 * 3 for two bytes and 15 * 3 for one.
    struct {
        log_format form;
        stamp_form stamp;
        std::string out;
    } cases[] = {
        {log_format::text, stamp_form::delta, "+0.000 < a\n+1.500 > b\n+0.100 # BREAK\n"},
        {log_format::text, stamp_form::start,
         "00:00:00.000 < a\n00:00:01.500 > b\n00:00:01.600 # BREAK\n"},
        {log_format::hex, stamp_form::delta,
         "+0.000 < 61 0a" + std::string(14 * 3, ' ') + "  |a.|\n+1.500 > 62" +
             std::string(15 * 3, ' ') + "  |b|\n+0.100 # BREAK\n"},
    };
    for (const auto& c : cases) {
        log_form_state s;
        s.form = c.form;
        s.stamp.form = c.stamp;
        // The zero point of the start form; the delta form measures from the previous line, and
        // its first line shows +0.000.
        s.stamp.start_ms = t0;
        std::string out;
        log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>("a\n"), 2, t0);
        log_form_bytes(s, out, tx, reinterpret_cast<const uint8_t*>("b"), 1, t0 + 1500);
        log_form_event(s, out, "BREAK", t0 + 1600);
        EXPECT_EQ(out, c.out);
    }
}

TEST(hex_form, writes_sixteen_bytes_a_line_and_ends_a_line_at_a_turn)
{
    log_form_state s;
    s.form = log_format::hex;
    std::string out;
    // 18 bytes: one full line of sixteen and a second line of two, left open. The Z is no hex
    // digit, so the \x01 escape ends before it.
    std::string bytes = "0123456789abcdef\x01Z";
    log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), t0);
    // The open line falls due one millisecond past the pause, since only a gap longer than
    // log_pause_ms ends it.
    EXPECT_EQ(log_form_pause_due(s), t0 + log_pause_ms + 1);
    // The turn closes the two-byte line, padded so that its text column stays aligned, and the
    // sent byte gets a line with its own stamp, 137 + 5 = 142 ms.
    log_form_bytes(s, out, tx, reinterpret_cast<const uint8_t*>("\r"), 1, t0 + 5);
    log_form_end_line(s, out);
    EXPECT_EQ(out, s0 + " < 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  |0123456789abcdef|\n" +
                       s0 +
                       " < 01 5a                                            |.Z|\n"
                       "2026-12-21 06:51:02.142 > 0d" +
                       std::string(15 * 3, ' ') + "  |.|\n");
}

TEST(raw_form, is_the_bytes_alone)
{
    log_form_state s;
    s.form = log_format::raw;
    std::string out;
    log_form_bytes(s, out, rx, reinterpret_cast<const uint8_t*>("a\x1b[m\r"), 5, t0);
    // The raw form has no place for events, so this must leave the output as it is; the change of
    // direction below adds nothing either.
    log_form_event(s, out, "port lost", t0);
    log_form_bytes(s, out, tx, reinterpret_cast<const uint8_t*>("b"), 1, t0);
    EXPECT_EQ(out, "a\x1b[m\rb");
}

// A far end that echoes: what it echoes is logged as sent, what it does
// not echo in time is a count in its place.
TEST(echo_hold, logs_what_is_echoed_and_counts_the_rest)
{
    log_form_state s;
    log_echo_state e;
    std::string out;
    auto bytes = [&](line_direction d, const std::string& b, long long at) {
        log_echo_bytes(e, s, out, d, reinterpret_cast<const uint8_t*>(b.data()), b.size(), t0 + at);
    };
    log_echo_set(e, s, out, true, 500);
    bytes(rx, "Password: ", 0);
    bytes(tx, "secret", 10);
    // The bytes sent at 10 ms have 500 ms to be echoed, so they fall due at 510; the settle at 520
    // then turns them into a count.
    EXPECT_EQ(log_echo_due(e), t0 + 510);
    log_echo_settle(e, s, out, t0 + 520, false);
    bytes(tx, "\r", 600);
    bytes(rx, "\r\nok\r\n", 610);
    // An echo that comes a byte at a time is logged a byte at a time.
    bytes(tx, "ls\r", 700);
    bytes(rx, "l", 705);
    bytes(rx, "s\r\nfile\r\n", 706);
    bytes(tx, "x", 800);
    // At 900 ms the x sent at 800 is not yet due. The last argument, true here and false above,
    // has it counted all the same.
    log_echo_settle(e, s, out, t0 + 900, true);
    EXPECT_EQ(without_stamps(out), "< Password: \n"
                                   "> (6 bytes not echoed, not logged)\n"
                                   "> \n"
                                   "< \n"
                                   "< ok\n"
                                   "> l\n"
                                   "< l\n"
                                   "> s\n"
                                   "< s\n"
                                   "< file\n"
                                   "> (1 bytes not echoed, not logged)\n")
        << out;
    // Searched in the whole log, stamps included, because without_stamps cuts out a fixed width
    // without showing all of what it removed.
    EXPECT_EQ(out.find("secret"), std::string::npos);
}

struct setting_case {
    const char* name;
    const char* entry;
    const char* log;
    log_format form;
    bool stamp;
    // An empty string means that the entry parses; otherwise this is the exact message expected.
    const char* error;
};

const setting_case setting_cases[] = {
    {"a_file", "loop,log=/tmp/x.log", "/tmp/x.log", log_format::text, false, ""},
    {"the_home_directory", "loop,log=~/logs,logformat=HEX", "~/logs", log_format::hex, false, ""},
    {"raw_and_stamps", "loop,logformat=raw,stamp=on,log=a", "a", log_format::raw, true, ""},
    {"off", "loop,log=off", "", log_format::text, false, ""},
    {"stamp_survives_vt", "loop,stamp=on,vt", "", log_format::text, true, ""},
    {"empty_path", "loop,log=", "", log_format::text, false,
     "empty log path (log=PATH or log=off)"},
    {"two_paths", "loop,log=a,log=b", "a", log_format::text, false,
     "a second log \"b\" (one log=PATH an entry)"},
    {"bad_form", "loop,logformat=pcap", "", log_format::text, false,
     "bad setting \"logformat=pcap\" (logformat=text, hex or raw)"},
    {"bad_stamp", "loop,stamp=yes", "", log_format::text, false,
     "bad setting \"stamp=yes\" (stamp=off or stamp=FORM: on, time, delta, start, iso or "
     "epoch)"},
};

void PrintTo(const setting_case& c, std::ostream* os)
{
    *os << c.entry;
}

class log_settings : public ::testing::TestWithParam<setting_case> {};

TEST_P(log_settings, parse_from_an_entry)
{
    const setting_case& c = GetParam();
    std::vector<port_entry> table = comdrv_parse(c.entry);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table[0].error, c.error);
    // For a refused entry only the message is compared, so the other columns of those cases are
    // not checked.
    if (*c.error != '\0')
        return;
    EXPECT_EQ(table[0].log, c.log);
    EXPECT_EQ(table[0].log_form, c.form);
    // The stamp setting is one bit among the terminal flags, so a later setting such as vt must
    // leave it in place.
    EXPECT_EQ((table[0].terminal & term_stamp) != 0, c.stamp);
}

INSTANTIATE_TEST_SUITE_P(cases, log_settings, ::testing::ValuesIn(setting_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(log_file_names, name_the_port_and_the_day)
{
    // The /dev/ in front is dropped and the remaining slashes and colons between parts become
    // dashes, so no expected name holds a path separator. The IPv6 address [::1] comes out as __1,
    // and the .. part of a path leaves no trace.
    struct {
        const char* entry;
        const char* name;
    } cases[] = {
        {"/dev/ttyUSB0", "ttyUSB0-2026-12-21.log"},
        {"/dev/pts/7", "pts-7-2026-12-21.log"},
        {"loop", "loop-2026-12-21.log"},
        {"usb:0403:6001:A1B2C3", "usb-0403-6001-A1B2C3-2026-12-21.log"},
        {"telnet:board.lab:23", "telnet-board.lab-23-2026-12-21.log"},
        {"rfc2217:rack1.example.net:3002", "rfc2217-rack1.example.net-3002-2026-12-21.log"},
        {"tcp:[::1]:2000", "tcp-__1-2000-2026-12-21.log"},
        {"/tmp/lab/linux.pty", "tmp-lab-linux.pty-2026-12-21.log"},
        {"/dev/../tmp/x", "tmp-x-2026-12-21.log"},
    };
    // The day is that of t0 in the local zone, which utc fixes: at eight hours behind UTC, 06:51
    // on the 21st would still be the 20th.
    for (const auto& c : cases)
        EXPECT_EQ(line_log_file_name(comdrv_parse(c.entry)[0], t0), c.name) << c.entry;
}

}  // namespace
