/*
 * Checks how text entries turn into port_entry records, how settings are written back as text, and
 * how serial devices are listed when COMDRV is unset. Most tests walk a table of cases: each text
 * goes through comdrv_parse, must give exactly one entry, and that entry's fields or its error are
 * compared with the case. A refused entry is reported in its own error field, so the same loop
 * shape serves good and bad input. The discovery tests build a small dev and sys tree in a scratch
 * directory and hand its paths to comdrv_discover_in. The last test works on the process
 * environment and the real machine, so it must not run beside another thread that reads those
 * variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "comdrv/table/discovery.h"
#include "comdrv/table/line_controls.h"
#include "comdrv/table/port_table.h"
#include "fake/scratch_dir.h"

namespace {

// What one tty or loop entry must parse to. A 0 in speed, data_bits, parity or stop_bits means the
// entry named none, as flow_control::unset does for flow; it is not a setting in its own right.
struct good_case {
    const char* text;
    port_kind kind;
    const char* device;
    long speed;
    int data_bits;
    char parity;
    int stop_bits;
    flow_control flow;
};

// Settings after the device may come in either order ("none,2400" gives flow none and speed 2400),
// and a frame's letter is stored in upper case: "7e2" becomes 7, 'E', 2 with the speed left at 0.
// Speeds of up to nine digits pass here; the ten-digit 1000000000 is refused in bad_cases.
const good_case good_cases[] = {
    {"/dev/ttyUSB0", port_kind::tty, "/dev/ttyUSB0", 0, 0, 0, 0, flow_control::unset},
    {"loop", port_kind::loop, "", 0, 0, 0, 0, flow_control::unset},
    {"/dev/ttyS0,9600", port_kind::tty, "/dev/ttyS0", 9600, 0, 0, 0, flow_control::unset},
    {"/dev/ttyS0,50", port_kind::tty, "/dev/ttyS0", 50, 0, 0, 0, flow_control::unset},
    {"/dev/ttyS0,4000000", port_kind::tty, "/dev/ttyS0", 4000000, 0, 0, 0, flow_control::unset},
    // Any rate: what the device makes of it is its own affair.
    {"/dev/ttyUSB0,74880", port_kind::tty, "/dev/ttyUSB0", 74880, 0, 0, 0, flow_control::unset},
    {"/dev/ttyS0,12345", port_kind::tty, "/dev/ttyS0", 12345, 0, 0, 0, flow_control::unset},
    {"/dev/ttyS0,999999999", port_kind::tty, "/dev/ttyS0", 999999999, 0, 0, 0, flow_control::unset},
    {"/dev/ttyUSB1,115200,8N1,rtscts", port_kind::tty, "/dev/ttyUSB1", 115200, 8, 'N', 1,
     flow_control::rtscts},
    {"/dev/ttyS1,7e2,xonxoff", port_kind::tty, "/dev/ttyS1", 0, 7, 'E', 2, flow_control::xonxoff},
    {"/dev/ttyS1,5o1", port_kind::tty, "/dev/ttyS1", 0, 5, 'O', 1, flow_control::unset},
    {"/dev/ttyS1,8M1", port_kind::tty, "/dev/ttyS1", 0, 8, 'M', 1, flow_control::unset},
    {"/dev/ttyS1,8s1,none", port_kind::tty, "/dev/ttyS1", 0, 8, 'S', 1, flow_control::none},
    {"/dev/pts/7,none,2400", port_kind::tty, "/dev/pts/7", 2400, 0, 0, 0, flow_control::none},
    {"usb:0403:6001:A1B2C3,115200", port_kind::tty, "usb:0403:6001:A1B2C3", 115200, 0, 0, 0,
     flow_control::unset},
    {"usb:0403:6010::1,wait", port_kind::tty, "usb:0403:6010::1", 0, 0, 0, 0, flow_control::unset},
    {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0,19200", port_kind::tty,
     "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", 19200, 0, 0, 0, flow_control::unset},
    {"loop,9600,8N1", port_kind::loop, "", 9600, 8, 'N', 1, flow_control::unset},
    // The same setting twice is not a conflict.
    {"/dev/ttyS0,9600,9600,8n1,8N1,rtscts,RTSCTS", port_kind::tty, "/dev/ttyS0", 9600, 8, 'N', 1,
     flow_control::rtscts},
};

// A pause that is not named is 0, and names match in either case, as LDELAY=250 shows. 10000 is
// the highest value taken: ldelay=10000 passes here and cdelay=10001 is refused in bad_cases.
// Pauses are also taken on a tcp entry, which refuses line settings such as a speed.
TEST(comdrv_parse, transmit_pauses)
{
    // The two delays are the expected milliseconds, so a value that landed in the wrong field
    // shows as two mismatches in one case.
    struct {
        const char* text;
        long char_delay, line_delay;
    } cases[] = {
        {"/dev/ttyS0", 0, 0},
        {"/dev/ttyS0,cdelay=5", 5, 0},
        {"/dev/ttyS0,115200,LDELAY=250", 0, 250},
        {"loop,cdelay=0,ldelay=10000", 0, 10000},
        {"tcp:host:23,cdelay=2,ldelay=100", 2, 100},
    };
    // The cases share the same check lines, so a failure's line number alone does not tell which
    // case it was.
    for (const auto& c : cases) {
        // Adds the entry's text to each failure reported until the end of this pass of the loop.
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        // An ASSERT, since the checks below index table[0], which must exist. When it fails it
        // leaves the whole test, and the cases after this one are not tried.
        ASSERT_EQ(table.size(), 1u);
        // An EXPECT lets the checks below go on, so one run shows both the error text and the
        // fields that came out wrong.
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(table[0].char_delay_ms, c.char_delay);
        EXPECT_EQ(table[0].line_delay_ms, c.line_delay);
    }
}

// The terminal settings: none named is the plain teletype; a later one
// replaces an earlier one, so vt can be taken with an exception.
TEST(comdrv_parse, terminal_settings)
{
    // terminal holds the expected bits and shown what terminal_settings_text makes of them. When
    // the four single settings are all present the bits equal term_vt and the text shrinks to
    // "vt". With "vt,echo=on" one bit is cleared, so the remaining three are spelled out: "cr=cr
    // bs=del keys=vt".
    struct {
        const char* text;
        uint16_t terminal;
        const char* shown;
    } cases[] = {
        {"/dev/ttyUSB0,115200,8N1,none", 0, ""},
        {"/dev/ttyUSB0,115200,vt", term_vt, "vt"},
        {"loop,VT", term_vt, "vt"},
        {"loop,echo=off", term_echo_off, "echo=off"},
        {"loop,cr=cr", term_cr_only, "cr=cr"},
        {"loop,bs=del", term_bs_del, "bs=del"},
        {"loop,keys=vt", term_vt_keys, "keys=vt"},
        {"loop,ECHO=OFF,Keys=VT", term_echo_off | term_vt_keys, "echo=off keys=vt"},
        {"loop,echo=off,cr=cr,bs=del,keys=vt", term_vt, "vt"},
        {"loop,vt,echo=on", term_vt & ~term_echo_off, "cr=cr bs=del keys=vt"},
        {"loop,vt,cr=crlf,bs=bs,keys=pc,echo=on", 0, ""},
        {"loop,echo=on,vt", term_vt, "vt"},
        {"tcp:host:23,vt", term_vt, "vt"},
        {"rfc2217:host:23,9600,cr=cr", term_cr_only, "cr=cr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(table[0].terminal, c.terminal);
        // Checks the way back from bits to text. Settings at their plain value leave no text, so a
        // terminal of 0 gives an empty string.
        EXPECT_EQ(terminal_settings_text(table[0].terminal), c.shown);
    }
}

// zmodem=auto receives into the session's download directory, zmodem=DIR
// (a value with a slash) into DIR; zmodemmax= bounds what rz is handed,
// in bytes or K, M, G; each is written back as the entry wrote it.
TEST(comdrv_parse, zmodem_directory_and_bound)
{
    // dir is empty for zmodem=auto and for zmodem=off alike, so only shown tells the two apart:
    // "zmodem=auto" against nothing. A later zmodem= also clears an earlier directory, as
    // "/srv/in" followed by auto shows.
    struct {
        const char* text;
        std::string dir;
        // In bytes. Without zmodemmax= it is 1 << 30, and writing that same bound as 1G shows
        // nothing. The written form uses a unit only when it divides evenly: 2048 comes back as
        // 2K, 1500 stays 1500. The highest bound, 1024G, is 1 << 40 and needs the 64-bit type.
        uint64_t most;
        const char* shown;
    } cases[] = {
        {"loop,zmodem=auto", "", uint64_t{1} << 30, "zmodem=auto"},
        {"loop,zmodem=~/in/", "~/in/", uint64_t{1} << 30, "zmodem=~/in/"},
        {"loop,zmodem=/srv/in,zmodem=auto", "", uint64_t{1} << 30, "zmodem=auto"},
        {"loop,zmodem=./in,zmodem=off", "", uint64_t{1} << 30, ""},
        {"loop,zmodem=auto,zmodemmax=64K", "", 64 << 10, "zmodem=auto zmodemmax=64K"},
        {"loop,zmodemmax=3m", "", uint64_t{3} << 20, "zmodemmax=3M"},
        {"loop,zmodemmax=1500", "", 1500, "zmodemmax=1500"},
        {"loop,zmodemmax=2048", "", 2048, "zmodemmax=2K"},
        {"loop,zmodemmax=1G", "", uint64_t{1} << 30, ""},
        {"loop,zmodemmax=1024G", "", uint64_t{1} << 40, "zmodemmax=1024G"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(table[0].zmodem_dir, c.dir);
        EXPECT_EQ(table[0].zmodem_max, c.most);
        // The text covers the bound even when no zmodem= was given: "zmodemmax=3m" alone comes
        // back as "zmodemmax=3M", with the unit in upper case.
        EXPECT_EQ(entry_terminal_text(table[0]), c.shown);
    }
}

// Pacing by the far end's answer: pace=, pacewait=, lwait= (its value's
// escapes undone, a pattern the matcher takes) and lwaittime=, each
// replacing what was said before it, written back with the escapes.
TEST(comdrv_parse, answer_pacing_settings)
{
    // pace_ms and line_ms are 100 and 10000 when not named, and at those values they are left out
    // of shown. pace=off puts echo back to false, and an empty lwait= removes an earlier pattern
    // instead of being an error.
    struct {
        const char* text;
        bool echo;
        long pace_ms;
        // The pattern after one round of undoing escapes. The C++ literal "a\\x2cb\\\\." is the
        // entry text a\x2cb\\. and gives the pattern a,b\. in which the backslash is left for the
        // matcher to read.
        std::string pattern;
        long line_ms;
        const char* shown;
    } cases[] = {
        {"loop", false, 100, "", 10000, ""},
        {"loop,pace=echo", true, 100, "", 10000, "pace=echo"},
        {"loop,pace=echo,pacewait=2000", true, 2000, "", 10000, "pace=echo pacewait=2000"},
        {"loop,pace=echo,pace=off", false, 100, "", 10000, ""},
        {"loop,lwait=>\\x20$", false, 100, "> $", 10000, "lwait=>\\x20$"},
        {"loop,lwait=a\\x2cb\\\\.,lwaittime=500", false, 100, "a,b\\.", 500,
         "lwait=a\\x2cb\\\\. lwaittime=500"},
        {"loop,lwait=x,lwait=", false, 100, "", 10000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(table[0].pace_echo, c.echo);
        EXPECT_EQ(table[0].pace_wait_ms, c.pace_ms);
        EXPECT_EQ(table[0].line_wait, c.pattern);
        EXPECT_EQ(table[0].line_wait_ms, c.line_ms);
        // Writing back must restore the escapes, because a bare comma or blank in the pattern
        // would end the setting or the entry when the text is parsed again.
        EXPECT_EQ(answer_settings_text(table[0]), c.shown);
    }
}

// What the far end speaks and its modem lines at the open: each replaces
// what was said before it, and vt leaves them alone.
TEST(comdrv_parse, far_end_and_modem_line_settings)
{
    // terminal is the same bit word that vt works on. "lf=crlf,vt,echo=on" keeps term_lf_crlf
    // beside the vt bits, and shown is still only "lf=crlf", so far_end_settings_text passes over
    // the vt bits as well as dtr and rts.
    struct {
        const char* text;
        // The bits of one setting exclude each other: after "enter=crlf,enter=lf" only
        // term_enter_lf remains, and enter=cr leaves neither.
        uint16_t terminal;
        // The name goes together with the term_charset bit. An empty charset= must clear both, so
        // that the bit does not stand without a name.
        const char* charset;
        // Three states: unset means the entry said nothing about the line, which is not the same
        // as off. DTR=OFF alone gives dtr off and leaves rts unset.
        line_level dtr, rts;
        const char* shown;
    } cases[] = {
        {"/dev/ttyUSB0", 0, "", line_level::unset, line_level::unset, ""},
        {"/dev/ttyUSB0,lf=crlf", term_lf_crlf, "", line_level::unset, line_level::unset, "lf=crlf"},
        {"/dev/ttyUSB0,LF=CRLF,lf=lf", 0, "", line_level::unset, line_level::unset, ""},
        {"/dev/ttyUSB0,enter=crlf", term_enter_crlf, "", line_level::unset, line_level::unset,
         "enter=crlf"},
        {"/dev/ttyUSB0,enter=crlf,enter=lf", term_enter_lf, "", line_level::unset,
         line_level::unset, "enter=lf"},
        {"/dev/ttyUSB0,enter=lf,enter=cr", 0, "", line_level::unset, line_level::unset, ""},
        {"/dev/ttyUSB0,charset=sjis", term_charset, "sjis", line_level::unset, line_level::unset,
         "charset=sjis"},
        {"/dev/ttyUSB0,charset=cp437,charset=", 0, "", line_level::unset, line_level::unset, ""},
        {"/dev/ttyUSB0,lf=crlf,vt,echo=on", term_lf_crlf | (term_vt & ~term_echo_off), "",
         line_level::unset, line_level::unset, "lf=crlf"},
        {"/dev/ttyUSB0,dtr=off,rts=on,dtr=on,rts=off", 0, "", line_level::on, line_level::off, ""},
        {"rfc2217:host:23,DTR=OFF", 0, "", line_level::off, line_level::unset, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(table[0].terminal, c.terminal);
        EXPECT_EQ(table[0].charset, c.charset);
        EXPECT_EQ(table[0].dtr, c.dtr);
        EXPECT_EQ(table[0].rts, c.rts);
        EXPECT_EQ(far_end_settings_text(table[0]), c.shown);
    }
}

// The line's own controls and the events that call the user: each
// replaces what was said before it, a value's blanks and commas come
// written as escapes, and each is written back as an entry writes it.
TEST(comdrv_parse, line_controls_and_events)
{
    // rs485=off is kept and shown, unlike alert=off and onconnect=off, which leave no text; an
    // entry that turns rs485 off can thus be told from one that does not mention it. Plain "rs485"
    // and "rs485=on" come out the same.
    struct {
        const char* text;
        const char* shown;  // as the listing shows them, "" none
        // The command with its escapes undone, while shown holds them again: "touch\x20/tmp/up" in
        // the entry is stored as "touch /tmp/up". Empty when there is no command, or when
        // onconnect=off took it away.
        const char* command;
    } cases[] = {
        {"/dev/ttyUSB0", "", ""},
        {"/dev/ttyUSB0,rs485", "rs485", ""},
        {"/dev/ttyUSB0,RS485=on", "rs485", ""},
        {"/dev/ttyUSB0,rs485,rs485=off", "rs485=off", ""},
        {"/dev/ttyUSB0,rs485=rts_after_send\\x2cdelay_before=5\\x2cdelay_after=10\\x2crx_during_tx",
         "rs485=rts_after_send\\x2cdelay_before=5\\x2cdelay_after=10\\x2crx_during_tx", ""},
        {"/dev/ttyUSB0,rs485=rts_on_send\\x2cdelay_after=1000",
         "rs485=rts_on_send\\x2cdelay_after=1000", ""},
        {"/dev/ttyUSB0,onconnect=touch\\x20/tmp/up", "onconnect=touch\\x20/tmp/up",
         "touch /tmp/up"},
        {"/dev/ttyUSB0,onconnect=a\\x2cb\\\\c", "onconnect=a\\x2cb\\\\c", "a,b\\c"},
        {"/dev/ttyUSB0,onconnect=date,onconnect=off", "", ""},
        {"loop,alert=bell", "alert=bell", ""},
        {"loop,alert=bell,alert=off", "", ""},
        {"loop,rs485,onconnect=true,alert=bell", "rs485 onconnect=true alert=bell", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, "");
        EXPECT_EQ(line_controls_text(table[0]), c.shown);
        EXPECT_EQ(table[0].onconnect, c.command);
    }
    // Looks at the parsed flags themselves, which the text comparison above does not reach. The
    // escaped comma keeps both flags inside one rs485 value; at(0) throws if no entry came back,
    // where indexing an empty vector would be undefined.
    port_entry e = comdrv_parse("loop,rs485=rts_after_send\\x2cdelay_before=7").at(0);
    EXPECT_EQ(e.rs485.set, rs485_mode::state::on);
    // Naming rts_after_send alone must leave rts_on_send false; the two are separate flags.
    EXPECT_FALSE(e.rs485.rts_on_send);
    EXPECT_TRUE(e.rs485.rts_after_send);
    EXPECT_EQ(e.rs485.delay_before_ms, 7);
}

// A terminal setting applied on its own to an entry that exists, as a
// running port's entry is changed: it replaces, with or without `replace`.
TEST(comdrv_parse, a_terminal_setting_applies_to_an_existing_entry)
{
    // Copies the entry out of the temporary vector, so it outlives this statement. It starts with
    // the bits of vt and the speed 9600, and each call below changes it further, so the order of
    // the steps matters.
    port_entry entry = comdrv_parse("/dev/ttyS0,9600,vt")[0];
    EXPECT_EQ(comdrv_apply_setting(entry, "keys=pc"), "");
    // keys=pc takes only its own bit out of vt; the other three stay.
    EXPECT_EQ(entry.terminal, term_echo_off | term_cr_only | term_bs_del);
    // The third argument asks for replacement outright. The call before left it out and replaced
    // too, so a terminal setting gives the same kind of result either way.
    EXPECT_EQ(comdrv_apply_setting(entry, "echo=on", true), "");
    EXPECT_EQ(entry.terminal, term_cr_only | term_bs_del);
    EXPECT_EQ(comdrv_apply_setting(entry, "bs=xx"), "bad setting \"bs=xx\" (bs=bs or bs=del)");
    // A refused setting returns its message and leaves the entry as it was; the bits are those
    // from before the call.
    EXPECT_EQ(entry.terminal, term_cr_only | term_bs_del);
    EXPECT_EQ(comdrv_apply_setting(entry, "vt"), "");
    EXPECT_EQ(entry.terminal, term_vt);
    // The speed given at the start outlives both the accepted settings and the refused one.
    EXPECT_EQ(entry.speed, 9600);
}

// A value's escapes are undone once, for every setting: blanks, commas
// and colons, which the entry's own syntax takes, written \x20, \x2c and
// \x3a, a backslash \\; an escape that is none is refused.
TEST(comdrv_parse, entry_values_take_the_escapes)
{
    // In a refused case log stays empty, even when the escapes were sound and only the resulting
    // path was refused, as with \x0a. Hex digits are taken in either case: \x2C is a comma like
    // \x2c.
    struct {
        const char* text;
        const char* log;
        // Messages write a backslash from the entry as \x5c, so the bad escape \q is quoted as
        // \x5cq. The explanation after it is fixed text and has plain backslashes.
        std::string error;
    } cases[] = {
        {"loop,log=/tmp/a\\x20b\\x2Cc\\x3ad", "/tmp/a b,c:d", ""},
        {"loop,log=/tmp/back\\\\slash", "/tmp/back\\slash", ""},
        {"loop,log=/tmp/x\\x5cx20", "/tmp/x\\x20", ""},
        {"loop,log=/tmp/a\\q", "",
         "bad escape \"\\x5cq\" (\\xNN for a byte, \\\\ for a backslash)"},
        {"loop,log=/tmp/a\\x2", "",
         "bad escape \"\\x5cx2\" (\\xNN for a byte, \\\\ for a backslash)"},
        {"loop,log=/tmp/a\\x00", "", "a NUL (\\x00) in a value"},
        {"loop,log=/tmp/a\\x0a", "", "log path \"/tmp/a\\x0a\" has a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, c.error);
        // For "/tmp/x\x5cx20" the expected path ends in the four characters \x20. A second round
        // of undoing would turn them into a blank, so this case holds the rule that escapes are
        // undone once.
        EXPECT_EQ(table[0].log, c.log);
    }
}

// Runs good_cases. Besides the parsed fields, text must be the entry exactly as written, including
// the case of its letters and any repeated settings.
TEST(comdrv_parse, good_entries)
{
    for (const good_case& c : good_cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        const port_entry& e = table[0];
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.device, c.device);
        EXPECT_EQ(e.speed, c.speed);
        EXPECT_EQ(e.data_bits, c.data_bits);
        EXPECT_EQ(e.parity, c.parity);
        EXPECT_EQ(e.stop_bits, c.stop_bits);
        EXPECT_EQ(e.flow, c.flow);
    }
}

// Builds the message for a refused rs485 value. The value is quoted with its escapes undone, so
// the entry text "rts_on_send\x2cloud" calls for "rts_on_send,loud" here.
std::string rs485_bad(const std::string& value)
{
    return "bad setting \"rs485=" + value +
           "\" (rs485, rs485=off or rs485= a list of rts_on_send, rts_after_send, "
           "delay_before=MS, delay_after=MS, rx_during_tx; MS 0 to 1000)";
}

// Both members are std::string because some cases are put together at run time, and one text has a
// NUL inside it: a const char* would end there, after "/dev/tty".
struct bad_case {
    std::string text;
    std::string error;
};

// Must stay above bad_cases, which copies it. Objects of one source file are initialized from top
// to bottom, so a table placed before it would copy a string not yet constructed.
const std::string not_a_device = "device must be an absolute path, usb:VID:PID[:SERIAL][:IFACE], "
                                 "loop, tcp:HOST:PORT, telnet:HOST:PORT or rfc2217:HOST:PORT";

// Builds the message for a refused zmodemmax value, quoted as the entry wrote it. 1025G is one
// past the highest bound, 1024G, which zmodem_directory_and_bound accepts.
std::string zmodem_max_bad(const std::string& value)
{
    return "bad setting \"zmodemmax=" + value + "\"" +
           " (zmodemmax=BYTES, with K, M or G for KiB, MiB or GiB; " + "at most 1024G)";
}

// Each text must give exactly this message, so a change of wording in the parser needs a change
// here. Quoted text is cut after 32 characters and gets "...": forty x's come back as 32. A speed
// is cut after ten digits. A conflict needs two different values; good_cases holds the repeats
// that are accepted. For tcp an unknown setting such as "bogus" is still called unknown, not a
// line setting.
const bad_case bad_cases[] = {
    {"/dev/ttyS0,echo=maybe", "bad setting \"echo=maybe\" (echo=on or echo=off)"},
    {"/dev/ttyS0,cr=lf", "bad setting \"cr=lf\" (cr=crlf or cr=cr)"},
    {"/dev/ttyS0,bs=", "bad setting \"bs=\" (bs=bs or bs=del)"},
    {"/dev/ttyS0,keys=ansi", "bad setting \"keys=ansi\" (keys=pc or keys=vt)"},
    {"/dev/ttyS0,vt=on", "unknown setting \"vt=on\""},
    {"/dev/ttyS0,vt100", "unknown setting \"vt100\""},
    {"/dev/ttyS0,cdelay=", "bad pause \"cdelay=\" (milliseconds, 0 to 10000)"},
    {"/dev/ttyS0,cdelay=10001", "bad pause \"cdelay=10001\" (milliseconds, 0 to 10000)"},
    {"/dev/ttyS0,ldelay=-1", "bad pause \"ldelay=-1\" (milliseconds, 0 to 10000)"},
    {"/dev/ttyS0,ldelay=99999999999999999999",
     "bad pause \"ldelay=99999999999999999999\" (milliseconds, 0 to 10000)"},
    {"/dev/ttyS0,cdelay=5,cdelay=6", "conflicting pauses \"cdelay=6\""},
    {"/dev/ttyS0,foo", "unknown setting \"foo\""},
    {"/dev/ttyS0,0", "unsupported speed 0"},
    {"/dev/ttyS0,09600", "unsupported speed 09600"},
    {"/dev/ttyS0,1000000000", "unsupported speed 1000000000"},
    // Far past any integer type: refused without being converted.
    {"/dev/ttyS0,99999999999999999999999999", "unsupported speed 9999999999..."},
    {"/dev/ttyS0,zmodem=on", "bad setting \"zmodem=on\" (zmodem=off, zmodem=auto or zmodem=DIR)"},
    {"/dev/ttyS0,zmodem=/in\x1b", "zmodem directory \"/in\\x1b\" has a control character"},
    {"/dev/ttyS0,rs485=rts_on_send,delay_before=5",
     "rs485's flags are one value, their commas written \\x2c: "
     "rs485=rts_on_send\\x2cdelay_before=5"},
    {"/dev/ttyS0,rs485=delay_before=1001", rs485_bad("delay_before=1001")},
    {"/dev/ttyS0,rs485=delay_before=05", rs485_bad("delay_before=05")},
    {"/dev/ttyS0,rs485=rts_on_send\\x2cloud", rs485_bad("rts_on_send,loud")},
    {"/dev/ttyS0,rs485=", "bad setting \"rs485=\" (rs485 or rs485=FLAGS)"},
    {"/dev/ttyS0,rs485=\\x2", "bad escape \"\\x5cx2\" (\\xNN for a byte, \\\\ for a backslash)"},
    {"/dev/ttyS0,onconnect=", "empty command (onconnect=CMD or onconnect=off)"},
    {"/dev/ttyS0,onconnect", "bad setting \"onconnect\" (onconnect=CMD or onconnect=off)"},
    {"/dev/ttyS0,onconnect=a\\x0ab", "onconnect command \"a\\x0ab\" has a control character"},
    {"/dev/ttyS0,onconnect=a\\x00b", "a NUL (\\x00) in a value"},
    {"/dev/ttyS0,alert=loud", "bad setting \"alert=loud\" (alert=bell or alert=off)"},
    {"/dev/ttyS0,zmodemmax=0", zmodem_max_bad("0")},
    {"/dev/ttyS0,zmodemmax=1025G", zmodem_max_bad("1025G")},
    {"/dev/ttyS0,zmodemmax=1T", zmodem_max_bad("1T")},
    {"/dev/ttyS0,zmodemmax=K", zmodem_max_bad("K")},
    {"/dev/ttyS0,zmodemmax=099", zmodem_max_bad("099")},
    {"/dev/ttyS0,zmodemmax=99999999999999999999", zmodem_max_bad("99999999999999999999")},
    {"/dev/ttyS0,pace=on", "bad setting \"pace=on\" (pace=echo or pace=off)"},
    {"/dev/ttyS0,pacewait=0", "bad setting \"pacewait=0\" (pacewait=MS, 1 to 10000)"},
    {"/dev/ttyS0,pacewait=10001", "bad setting \"pacewait=10001\" (pacewait=MS, 1 to 10000)"},
    {"/dev/ttyS0,lwaittime=", "bad setting \"lwaittime=\" (lwaittime=MS, 1 to 600000)"},
    {"/dev/ttyS0,lwaittime=99999999999",
     "bad setting \"lwaittime=99999999999\" (lwaittime=MS, 1 to 600000)"},
    {"/dev/ttyS0,lwait=a\\.", "bad escape \"\\x5c.\" (\\xNN for a byte, \\\\ for a backslash)"},
    {"/dev/ttyS0,lf=cr", "bad setting \"lf=cr\" (lf=lf or lf=crlf)"},
    {"/dev/ttyS0,enter=", "bad setting \"enter=\" (enter=cr, enter=crlf or enter=lf)"},
    {"/dev/ttyS0,dtr=1", "bad setting \"dtr=1\" (dtr=on or dtr=off)"},
    {"/dev/ttyS0,rts=low", "bad setting \"rts=low\" (rts=on or rts=off)"},
    {"/dev/ttyS0,charset=klingon", "unknown character set \"klingon\" (iconv -l lists them)"},
    // No iconv suffixes (//TRANSLIT) and nothing unprintable reach iconv.
    {"/dev/ttyS0,charset=sjis//TRANSLIT", "bad character set \"sjis//TRANSLIT\""},
    {"/dev/ttyS0,charset=" + std::string(41, 'a'),
     "bad character set \"" + std::string(32, 'a') + "...\""},
    {"/dev/ttyS0,9N1", "bad frame \"9N1\""},
    {"/dev/ttyS0,4N1", "bad frame \"4N1\""},
    {"/dev/ttyS0,8X1", "bad frame \"8X1\""},
    {"/dev/ttyS0,8N3", "bad frame \"8N3\""},
    {"/dev/ttyS0,8N0", "bad frame \"8N0\""},
    {"/dev/ttyS0,8N", "bad frame \"8N\""},
    {"/dev/ttyS0,8N1x", "bad frame \"8N1x\""},
    {",9600", "empty device"},
    {"/dev/ttyS0,", "empty setting"},
    {"/dev/ttyS0,,9600", "empty setting"},
    {"ttyUSB0", not_a_device},
    {"LOOP", not_a_device},
    {"TCP:host:2000", not_a_device},
    {"usb:0403", "the form is usb:VID:PID[:SERIAL][:IFACE][@USB-PORT], not \"usb:0403\""},
    {"usb:403:6001,115200", "vendor and product ids are four hex digits each (usb:0403:6001), "
                            "not \"usb:403:6001\""},
    {"tcp:", "missing port: the form is HOST:PORT"},
    {"tcp:localhost", "missing port: the form is HOST:PORT"},
    {"tcp:localhost:", "missing port: the form is HOST:PORT"},
    {"tcp::2000", "empty host"},
    {"tcp:[]:2000", "empty host"},
    {"tcp:::1:2000", "IPv6 address \"::1\" must be in brackets"},
    {"tcp:[::1:2000", "unclosed [ in host \"[::1:2000\""},
    {"tcp:[::1]2000", "missing port after \"[::1]\""},
    {"tcp:[::1]", "missing port after \"[::1]\""},
    {"tcp:a]b:2000", "bad host \"a]b\""},
    {"tcp:[localhost]:2000", "only an IPv6 address goes in brackets, not \"localhost\""},
    {"tcp:ho\x01st:2000", "bad host \"ho\\x01st\""},
    {"tcp:host:0", "bad port \"0\""},
    {"tcp:host:02000", "bad port \"02000\""},
    {"tcp:host:65536", "bad port \"65536\""},
    {"tcp:host:99999999999999999999", "bad port \"99999999999999999999\""},
    {"tcp:host:telnet", "bad port \"telnet\""},
    {"tcp:host:-1", "bad port \"-1\""},
    {"rfc2217:host:2000x", "bad port \"2000x\""},
    // A raw connection has no line of its own to set.
    {"tcp:host:2000,9600", "tcp ports take no line settings; use rfc2217"},
    {"tcp:host:2000,8N1", "tcp ports take no line settings; use rfc2217"},
    {"tcp:host:2000,rtscts", "tcp ports take no line settings; use rfc2217"},
    {"tcp:host:2000,bogus", "unknown setting \"bogus\""},
    {"telnet:host:2000,9600", "telnet ports take no line settings; use rfc2217"},
    {"telnet:host", "missing port: the form is HOST:PORT"},
    {"rfc2217:host:2000,9600,19200", "conflicting speeds 9600 and 19200"},
    {"/dev/ttyS0,9600,115200", "conflicting speeds 9600 and 115200"},
    {"/dev/ttyS0,8N1,7E1", "conflicting frames 8N1 and 7E1"},
    {"/dev/ttyS0,rtscts,none", "conflicting flow control rtscts and none"},
    // Quoted text comes back printable and short, whatever was written.
    {"/dev/ttyS0,\x1b[2J", "unknown setting \"\\x1b[2J\""},
    {"/dev/ttyS0,\"\\", "unknown setting \"\\x22\\x5c\""},
    {"/dev/ttyS0," + std::string(40, 'x'), "unknown setting \"" + std::string(32, 'x') + "...\""},
    {std::string("/dev/tty\0S0", 11), "device \"/dev/tty\\x00S0\" has a control character"},
};

// What an entry for a network port must parse to. The line fields follow the rule of good_case: 0
// or unset when not named.
struct network_case {
    const char* text;
    port_kind kind;
    // The host without the brackets that an IPv6 address needs in the entry: "[::1]" becomes
    // "::1". A zone such as %eth0 stays part of it.
    const char* host;
    // The port stays text and is not turned into a number.
    const char* service;
    long speed;
    int data_bits;
    char parity;
    int stop_bits;
    flow_control flow;
};

// The ports 1 and 65535 are the ends of the accepted range; 0 and 65536 stand in bad_cases. Line
// settings appear here only with rfc2217, since tcp and telnet refuse them, while wait and vt pass
// on telnet.
const network_case network_cases[] = {
    {"tcp:127.0.0.1:2000", port_kind::tcp, "127.0.0.1", "2000", 0, 0, 0, 0, flow_control::unset},
    {"tcp:console-7.lab.example:65535", port_kind::tcp, "console-7.lab.example", "65535", 0, 0, 0,
     0, flow_control::unset},
    {"tcp:[::1]:2000", port_kind::tcp, "::1", "2000", 0, 0, 0, 0, flow_control::unset},
    {"tcp:[fe80::1%eth0]:1", port_kind::tcp, "fe80::1%eth0", "1", 0, 0, 0, 0, flow_control::unset},
    {"rfc2217:localhost:3001", port_kind::rfc2217, "localhost", "3001", 0, 0, 0, 0,
     flow_control::unset},
    {"rfc2217:[2001:db8::7]:4000,115200,7E2,rtscts", port_kind::rfc2217, "2001:db8::7", "4000",
     115200, 7, 'E', 2, flow_control::rtscts},
    {"rfc2217:10.0.0.5:2217,none,9600", port_kind::rfc2217, "10.0.0.5", "2217", 9600, 0, 0, 0,
     flow_control::none},
    {"telnet:[::1]:4321,wait,vt", port_kind::telnet, "::1", "4321", 0, 0, 0, 0,
     flow_control::unset},
};

// Runs network_cases. The address goes into host and service, and device must stay empty.
TEST(comdrv_parse, network_entries)
{
    for (const network_case& c : network_cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        const port_entry& e = table[0];
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(e.text, c.text);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.device, "");
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.service, c.service);
        EXPECT_EQ(e.speed, c.speed);
        EXPECT_EQ(e.data_bits, c.data_bits);
        EXPECT_EQ(e.parity, c.parity);
        EXPECT_EQ(e.stop_bits, c.stop_bits);
        EXPECT_EQ(e.flow, c.flow);
    }
}

// Runs bad_cases. A refused text still gives one entry, not an empty table, and that entry keeps
// the text it came from.
TEST(comdrv_parse, bad_entries)
{
    for (const bad_case& c : bad_cases) {
        SCOPED_TRACE(c.text);
        std::vector<port_entry> table = comdrv_parse(c.text);
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table[0].error, c.error);
        // The full text, even where the message shows it shortened or escaped.
        EXPECT_EQ(table[0].text, c.text);
    }
}

// Tab, newline, carriage return, vertical tab, form feed and blank all separate entries. A run of
// them counts as one separator, and those at the start or end add no entry.
TEST(comdrv_parse, white_space_separates_entries_and_a_bad_one_keeps_its_place)
{
    std::vector<port_entry> table =
        comdrv_parse("\t /dev/ttyUSB0,9600\n\nbogus \r\vloop\f/dev/ttyS0,8N1  \n");
    // Four and not three: "bogus" holds index 1, so the entries after it keep the positions they
    // were written at. Dropping it would move loop and /dev/ttyS0 up by one.
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[0].device, "/dev/ttyUSB0");
    EXPECT_EQ(table[0].speed, 9600);
    EXPECT_EQ(table[1].text, "bogus");
    EXPECT_NE(table[1].error, "");
    EXPECT_EQ(table[2].kind, port_kind::loop);
    EXPECT_EQ(table[2].error, "");
    EXPECT_EQ(table[3].device, "/dev/ttyS0");
    EXPECT_EQ(table[3].data_bits, 8);
}

// Text without an entry gives an empty table, not one entry with the error "empty device".
TEST(comdrv_parse, empty_or_blank_value_has_no_ports)
{
    EXPECT_TRUE(comdrv_parse("").empty());
    EXPECT_TRUE(comdrv_parse(" \t\n\r ").empty());
}

// A fake machine: nodes under dev/, serial core attributes under sys/.
class fake_machine : public ::testing::Test {
  protected:
    // Runs before each test on a fixture object of its own, so no test sees another's nodes. Both
    // directories must exist before node() is used, because an ofstream does not create missing
    // parents and its failure would go unnoticed here.
    void SetUp() override
    {
        root = scratch.path;
        std::filesystem::create_directories(root / "dev");
        std::filesystem::create_directories(root / "sys/class/tty");
    }

    // Makes a regular file, not a device node, which needs no privileges. The stream is a
    // temporary, so the file is written and closed when the statement ends.
    void node(const std::string& name) { std::ofstream(root / "dev" / name).put('\0'); }
    // Adds a class entry for a serial port. A null type leaves out the type file but still makes
    // device/, the case of a port with a device behind it and no serial core attributes. Creating
    // device/ also creates the directory that type is written into.
    void uart(const std::string& name, const char* type)
    {
        std::filesystem::path dir = root / "sys/class/tty" / name;
        std::filesystem::create_directories(dir / "device");
        if (type)
            std::ofstream(dir / "type") << type << "\n";
    }
    std::string dev() const { return (root / "dev").string(); }
    // Hands over the scratch tree's own dev and sys, so the result does not depend on the ports of
    // the machine that runs the test.
    std::vector<std::string> discover() const
    {
        return comdrv_discover_in(dev(), (root / "sys").string());
    }

    // Removes the tree in its destructor, when the fixture object of the test goes away.
    scratch_dir scratch;
    std::filesystem::path root;
};

// Order goes by kind first and then by number, so ttyUSB2 comes before ttyUSB10, where plain text
// order would put 10 first. A name needs digits alone after its prefix: ttyUSB, ttyUSBx and ttyS1a
// are left out. The USB and ACM nodes are listed without a class entry; a ttyS node needs one.
TEST_F(fake_machine, usb_then_acm_then_present_uarts_each_in_numeric_order)
{
    // Made in mixed order, so a result in the order of creation would not pass.
    for (const char* name :
         {"ttyS10", "ttyUSB10", "ttyACM1", "ttyS2", "ttyUSB2", "ttyACM0", "ttyS0", "ttyS1", "ttyS3",
          "tty0", "tty", "ttyUSB", "ttyUSBx", "ttyS1a", "console", "ttyAMA0"})
        node(name);
    uart("ttyS0", "4");
    uart("ttyS1", "0");      // 8250 placeholder without a chip
    uart("ttyS2", nullptr);  // no serial core attributes, a device behind it
    uart("ttyS10", "16");
    // ttyS3 has no class entry at all.

    std::string d = dev();
    // Full paths under the scratch dev directory. ttyS1 is missing because its type is 0, and
    // ttyS3 because it has no class entry.
    std::vector<std::string> expected = {d + "/ttyUSB2", d + "/ttyUSB10", d + "/ttyACM0",
                                         d + "/ttyACM1", d + "/ttyS0",    d + "/ttyS2",
                                         d + "/ttyS10"};
    EXPECT_EQ(discover(), expected);
}

// Nodes that are not serial ports give an empty list, and so does a dev directory that does not
// exist; the latter must not throw.
TEST_F(fake_machine, nothing_found_on_a_machine_without_serial_devices)
{
    node("tty0");
    node("null");
    EXPECT_TRUE(discover().empty());
    EXPECT_TRUE(comdrv_discover_in((root / "missing").string(), (root / "sys").string()).empty());
}

// Goes through the three states of COMDRV: set with entries, set but blank, and unset. Only the
// unset state falls through to discovery.
TEST(comdrv_table, setting_wins_over_discovery_even_when_blank)
{
    const char* saved = std::getenv("COMDRV");
    // A copy is needed, since the setenv calls below may make the pointer from getenv invalid.
    // After that, saved is only compared with null.
    std::string saved_value = saved ? saved : "";

    setenv("COMDRV", "loop /dev/ttyS5,9600", 1);
    std::vector<port_entry> table = comdrv_table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].kind, port_kind::loop);
    EXPECT_EQ(table[1].device, "/dev/ttyS5");

    // Blank is not the same as unset: it gives a table without ports, whatever devices the machine
    // has.
    setenv("COMDRV", "  ", 1);
    EXPECT_TRUE(comdrv_table().empty());

    // No port file of this machine or its user stands in the way.
    setenv("XDG_CONFIG_HOME", "/nonexistent/solkav-test", 1);
    setenv("SOLKAV_SYSTEM_PORTS", "/nonexistent/solkav-test/ports", 1);
    unsetenv("COMDRV");
    // Asks the real machine, so the expected list is whatever it has at the time; with no serial
    // devices both lists are empty and the loop below does nothing.
    std::vector<std::string> found = comdrv_discover();
    table = comdrv_table();
    // An ASSERT, since the loop indexes table by the positions in found.
    ASSERT_EQ(table.size(), found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        // A discovered device becomes an entry whose text is just its path, with no settings
        // added.
        EXPECT_EQ(table[i].text, found[i]);
        EXPECT_EQ(table[i].device, found[i]);
        EXPECT_EQ(table[i].kind, port_kind::tty);
        EXPECT_EQ(table[i].error, "");
    }

    unsetenv("XDG_CONFIG_HOME");
    unsetenv("SOLKAV_SYSTEM_PORTS");
    // Tells a variable that was set, even to an empty value, from one that was not set; in the
    // second case the unsetenv above has already left it as it was.
    if (saved)
        setenv("COMDRV", saved_value.c_str(), 1);
}

}  // namespace
