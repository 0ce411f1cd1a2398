// The settings of a port's entry: speed, frame and flow control, transmit
// pacing, the terminal settings, what the far end speaks, the modem lines
// at the open and the line's record; each parsed and given back as text.
// Like the rest of the table, they trust nothing they are given.
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comdrv/table/answer_settings.h"
#include "comdrv/table/entry_text.h"
#include "comdrv/table/line_controls.h"
#include "comdrv/table/port_table.h"
#include "comdrv/table/view_settings.h"
#include "os/stamp_text.h"

using namespace entry_text;

namespace {

// Any rate up to 9 digits: a tty takes what its device accepts, an RFC
// 2217 server gets it as it is (32 bits). Anything longer is refused
// before it is converted, so no value can overflow.
constexpr std::size_t max_speed_digits = 9;

const char* flow_name(flow_control flow)
{
    switch (flow) {
    case flow_control::none: return "none";
    case flow_control::rtscts: return "rtscts";
    case flow_control::xonxoff: return "xonxoff";
    case flow_control::unset: break;
    }
    return "unset";
}

// Adding to '0' gives a proper digit for 0 to 9 only, which the ranges in apply_frame ensure: 8,
// 'N' and 1 become "8N1".
std::string frame_name(int data_bits, char parity, int stop_bits)
{
    return std::string{char('0' + data_bits), parity, char('0' + stop_bits)};
}

// Each apply_* returns an empty string on success, else the reason. With
// `replace`, a value the entry already has gives way to the new one.

std::string apply_speed(port_entry& entry, std::string_view setting, bool replace)
{
    long speed = 0;
    // The caller passes digits only and at least one, so setting[0] exists. Nine digits reach
    // 999999999, which fits a 32-bit long. A leading zero is refused, and with it the speed 0,
    // which in the entry means that none is set.
    bool canonical = setting.size() <= max_speed_digits && setting[0] != '0';
    if (canonical) {
        for (char c : setting)
            speed = speed * 10 + (c - '0');
    }
    if (!canonical) {
        // Shows ten characters at most, so a very long run of digits does not fill the message:
        // twelve digits appear as the first ten and "...".
        std::string shown(setting.substr(0, max_speed_digits + 1));
        if (setting.size() > shown.size())
            shown += "...";
        return "unsupported speed " + shown;
    }
    // Repeating the same speed is no conflict; without `replace` only a different one is refused.
    if (!replace && entry.speed != 0 && entry.speed != speed)
        return "conflicting speeds " + std::to_string(entry.speed) + " and " +
               std::to_string(speed);
    entry.speed = speed;
    return {};
}

// Takes three characters, as in "8n1": data bits, parity in either case, stop bits. The entry is
// written after the last check, so a refused frame leaves no half of itself behind.
std::string apply_frame(port_entry& entry, std::string_view setting, bool replace)
{
    std::string bad = "bad frame " + quoted(setting);
    if (setting.size() != 3)
        return bad;
    // A character that is not a digit needs no test of its own: 'x' gives 72 and '/' gives -1,
    // both outside the ranges checked below.
    int data_bits = setting[0] - '0';
    char parity = setting[1];
    if (parity >= 'a' && parity <= 'z')
        parity = char(parity - 'a' + 'A');
    int stop_bits = setting[2] - '0';
    if (data_bits < 5 || data_bits > 8)
        return bad;
    if (std::string_view("NEOMS").find(parity) == std::string_view::npos)
        return bad;
    if (stop_bits < 1 || stop_bits > 2)
        return bad;
    // data_bits of 0 means no frame was given yet, since an accepted one has at least 5.
    if (!replace && entry.data_bits != 0 &&
        (entry.data_bits != data_bits || entry.parity != parity || entry.stop_bits != stop_bits))
        return "conflicting frames " + frame_name(entry.data_bits, entry.parity, entry.stop_bits) +
               " and " + frame_name(data_bits, parity, stop_bits);
    entry.data_bits = data_bits;
    entry.parity = parity;
    entry.stop_bits = stop_bits;
    return {};
}

std::string apply_flow(port_entry& entry, flow_control flow, bool replace)
{
    if (!replace && entry.flow != flow_control::unset && entry.flow != flow)
        return std::string("conflicting flow control ") + flow_name(entry.flow) + " and " +
               flow_name(flow);
    entry.flow = flow;
    return {};
}

// A transmit pause: NAME=MS, whole milliseconds up to max_delay_ms.
std::string apply_delay(port_entry& entry, std::string_view setting, bool replace)
{
    std::size_t eq = setting.find('=');
    std::string_view name = setting.substr(0, eq);
    std::string_view value = setting.substr(eq + 1);
    // A single "0" is allowed but "05" is not. The limit of five digits comes before the
    // conversion, so the value is at most 99999 when it is compared with max_delay_ms.
    bool canonical = !value.empty() && value.size() <= 5 &&
                     std::all_of(value.begin(), value.end(), is_digit) &&
                     (value.size() == 1 || value[0] != '0');
    long ms = 0;
    if (canonical) {
        for (char c : value)
            ms = ms * 10 + (c - '0');
        canonical = ms <= max_delay_ms;
    }
    if (!canonical)
        return "bad pause " + quoted(setting) + " (milliseconds, 0 to " +
               std::to_string(max_delay_ms) + ")";
    // The caller has already matched the name, so anything but cdelay is ldelay here.
    long& field = equals_lower(name, "cdelay") ? entry.char_delay_ms : entry.line_delay_ms;
    // A stored 0 counts as no pause given: cdelay=0 and then cdelay=5 takes 5, while 5 and then 0
    // is a conflict unless `replace` is set.
    if (!replace && field != 0 && field != ms)
        return "conflicting pauses " + quoted(setting);
    field = ms;
    return {};
}

// replay=N|off: the lines a session on a held port is shown first.
std::string apply_replay(port_entry& entry, std::string_view value)
{
    // "off" and "0" store the same value, so the entry does not tell them apart.
    if (equals_lower(value, "off")) {
        entry.replay_lines = 0;
        return {};
    }
    // Five digits are the whole range check: the largest that passes is 99999, the limit the
    // message names.
    bool canonical = !value.empty() && value.size() <= 5 &&
                     std::all_of(value.begin(), value.end(), is_digit) &&
                     (value.size() == 1 || value[0] != '0');
    if (!canonical)
        return "bad replay " + quoted(value) + " (lines, 0 to 99999, or off)";
    long lines = 0;
    for (char c : value)
        lines = lines * 10 + (c - '0');
    entry.replay_lines = lines;
    return {};
}

// The terminal settings: each NAME=VALUE sets or clears one bit, the first
// value being the plain teletype's.
struct terminal_setting {
    const char* name;
    const char* plain;
    const char* other;
    // Set for `other`, clear for `plain`, so a terminal value of 0 means the plain choice
    // throughout.
    uint16_t bit;
};

// One row serves parsing and printing alike, and the order of the rows is the order in which
// terminal_settings_text writes them.
const terminal_setting terminal_settings[] = {
    {"echo", "on", "off", term_echo_off},
    {"cr", "crlf", "cr", term_cr_only},
    {"bs", "bs", "del", term_bs_del},
    {"keys", "pc", "vt", term_vt_keys},
    {"zmodem", "off", "auto", term_zmodem_auto},
};

const terminal_setting* find_terminal_setting(std::string_view name)
{
    for (const terminal_setting& t : terminal_settings)
        if (equals_lower(name, t.name))
            return &t;
    return nullptr;
}

std::string apply_terminal(port_entry& entry, const terminal_setting& t, std::string_view setting)
{
    std::string_view value = setting.substr(setting.find('=') + 1);
    if (equals_lower(value, t.plain)) {
        // ~ works on an int after promotion; the cast brings the mask back to the 16 bits of the
        // field.
        entry.terminal &= static_cast<uint16_t>(~t.bit);
        return {};
    }
    if (equals_lower(value, t.other)) {
        entry.terminal |= t.bit;
        return {};
    }
    return "bad setting " + quoted(setting) + " (" + t.name + "=" + t.plain + " or " + t.name +
           "=" + t.other + ")";
}

// zmodem=DIR (any value holding a slash): autostart, into DIR; ~/ is the
// home directory, as for log=. zmodem=auto and zmodem=off forget it.
std::string apply_zmodem(port_entry& entry, const terminal_setting& t, std::string_view setting)
{
    std::string_view value = setting.substr(setting.find('=') + 1);
    if (value.find('/') == std::string_view::npos) {
        // apply_terminal does the work for auto and off, but its message is replaced because it
        // would not mention that a directory is possible too.
        if (!apply_terminal(entry, t, setting).empty())
            return "bad setting " + quoted(setting) + " (zmodem=off, zmodem=auto or zmodem=DIR)";
        // Reached only once the value was taken, so a bad zmodem= does not lose a directory given
        // earlier.
        entry.zmodem_dir.clear();
        return {};
    }
    if (has_control_byte(value))
        return "zmodem directory " + quoted(value) + " has a control character";
    entry.zmodem_dir = std::string(value);
    // A directory implies autostart; entry_terminal_text looks at this bit before it writes the
    // directory.
    entry.terminal |= term_zmodem_auto;
    return {};
}

// The order matters: the position of a letter gives its power of 1024, both when a size is read
// and when it is written.
constexpr const char* size_units = "KMG";

// zmodemmax=SIZE: bytes, or with K, M or G for KiB, MiB, GiB; 1 byte to
// 1024 GiB.
std::string apply_zmodem_max(port_entry& entry, std::string_view setting)
{
    std::string_view value = setting.substr(setting.find('=') + 1);
    int shift = 0;
    if (!value.empty()) {
        // Clearing bit 0x20 turns 'k' into 'K', while a digit such as '5' becomes 0x15 and matches
        // nothing. A trailing space becomes 0, for which strchr finds the string's own end; the
        // test of *unit below rules that out.
        const char* unit = std::strchr(size_units, value.back() & ~0x20);
        if (unit != nullptr && *unit != '\0') {
            // K is at position 0 and shifts by 10, M by 20, G by 30.
            shift = 10 * static_cast<int>(unit - size_units + 1);
            value.remove_suffix(1);
        }
    }
    // 1024 GiB is 1099511627776 bytes, 13 digits, so a longer number is out of range anyway and
    // the conversion cannot overflow.
    bool canonical = !value.empty() && value.size() <= 13 &&
                     std::all_of(value.begin(), value.end(), is_digit) &&
                     (value.size() == 1 || value[0] != '0');
    uint64_t n = 0;
    if (canonical) {
        for (char c : value)
            n = n * 10 + static_cast<uint64_t>(c - '0');
        // The limit is scaled down instead of the number being scaled up, so the shift below
        // cannot overflow: with G the shift is 30 and n may be at most 1 << 10, which is 1024.
        canonical = n > 0 && n <= (uint64_t{1} << (40 - shift));
    }
    if (!canonical)
        return "bad setting " + quoted(setting) + " (zmodemmax=BYTES, with K, M or G for KiB, " +
               "MiB or GiB; at most 1024G)";
    entry.zmodem_max = n << shift;
    return {};
}

// Writes a size so that apply_zmodem_max reads back the same number. It divides only while nothing
// is lost: 1048576 becomes "1M", 1536 stays "1536". It stops at G, so the largest size is "1024G".
std::string zmodem_max_text(uint64_t n)
{
    int unit = 0;
    while (unit < 3 && n >= 1024 && n % 1024 == 0) {
        n /= 1024;
        ++unit;
    }
    return std::to_string(n) + (unit > 0 ? std::string(1, size_units[unit - 1]) : "");
}

// log=PATH (log=off: none), kept as written: the log opens it, with ~/
// for the home directory, when the port opens.
std::string apply_log(port_entry& entry, std::string_view setting, bool replace)
{
    std::string_view path = setting.substr(setting.find('=') + 1);
    if (path.empty())
        return "empty log path (log=PATH or log=off)";
    if (has_control_byte(path))
        return "log path " + quoted(path) + " has a control character";
    // off is stored as an empty path, the same as an entry that never named a log.
    std::string value = equals_lower(path, "off") ? std::string() : std::string(path);
    // Compared after off became empty: without `replace`, log=off is refused once a path is set,
    // while the same path again is taken.
    if (!replace && !entry.log.empty() && entry.log != value)
        return "a second log " + quoted(path) + " (one log=PATH an entry)";
    entry.log = value;
    return {};
}

std::string apply_log_format(port_entry& entry, std::string_view setting)
{
    std::string_view value = setting.substr(setting.find('=') + 1);
    if (equals_lower(value, "text"))
        entry.log_form = log_format::text;
    else if (equals_lower(value, "hex"))
        entry.log_form = log_format::hex;
    else if (equals_lower(value, "raw"))
        entry.log_form = log_format::raw;
    else
        return "bad setting " + quoted(setting) + " (logformat=text, hex or raw)";
    return {};
}

// logecho=MS: 1 to max_log_echo_ms; logsent=echoed or all.
std::string apply_log_sent(port_entry& entry, std::string_view setting)
{
    std::string_view name = setting.substr(0, setting.find('='));
    std::string_view value = setting.substr(setting.find('=') + 1);
    if (equals_lower(name, "logsent")) {
        if (!equals_lower(value, "all") && !equals_lower(value, "echoed"))
            return "bad setting " + quoted(setting) + " (logsent=echoed or logsent=all)";
        entry.log_sent_all = equals_lower(value, "all");
        return {};
    }
    long ms = 0;
    bool good = !value.empty() && value.size() <= 5 && value[0] != '0' &&
                std::all_of(value.begin(), value.end(), is_digit);
    // Loops over nothing when the value is bad, so text that is not digits is never converted. The
    // leading zero test has already refused 0, so 1 is the least.
    for (char c : good ? value : std::string_view())
        ms = ms * 10 + (c - '0');
    if (!good || ms > max_log_echo_ms)
        return "bad setting " + quoted(setting) + " (logecho=MS, 1 to " +
               std::to_string(max_log_echo_ms) + ")";
    entry.log_echo_ms = ms;
    return {};
}

// ---- what the far end speaks, and its modem lines at the open ----
//
// lf=, enter=, dtr= and rts= replace what was said before them, as the
// terminal settings do.

struct far_end_value {
    const char* name;
    const char* value;
    uint16_t bits;  // in the mask below
    uint16_t mask;
};

// The bits of a row lie within its mask, and rows of one name share that mask. Taking one value
// therefore clears the others: enter=lf after enter=crlf leaves only the lf choice.
const far_end_value far_end_values[] = {
    {"lf", "lf", 0, term_lf_crlf},
    {"lf", "crlf", term_lf_crlf, term_lf_crlf},
    {"enter", "cr", 0, term_enter_mask},
    {"enter", "crlf", term_enter_crlf, term_enter_mask},
    {"enter", "lf", term_enter_lf, term_enter_mask},
};

// False when the setting is none of lf=, enter=, dtr=, rts=; else true,
// with `why` empty when it was taken.
bool apply_far_end(port_entry& entry, std::string_view setting, std::string& why)
{
    std::size_t eq = setting.find('=');
    std::string_view name = setting.substr(0, eq);
    std::string_view value = setting.substr(eq + 1);
    if (equals_lower(name, "dtr") || equals_lower(name, "rts")) {
        bool dtr = equals_lower(name, "dtr");
        // A bad value sets `why` and leaves the level untouched, yet the function still returns
        // true, so the caller reports it as a bad dtr= or rts= and not as an unknown setting.
        line_level& level = dtr ? entry.dtr : entry.rts;
        if (equals_lower(value, "on"))
            level = line_level::on;
        else if (equals_lower(value, "off"))
            level = line_level::off;
        else
            why = "bad setting " + quoted(setting) +
                  (dtr ? " (dtr=on or dtr=off)" : " (rts=on or rts=off)");
        return true;
    }
    bool known = false;
    for (const far_end_value& v : far_end_values) {
        if (!equals_lower(name, v.name))
            continue;
        // Remembers that the name exists even if no row has this value, which separates a bad
        // value from a name that belongs elsewhere.
        known = true;
        if (equals_lower(value, v.value)) {
            entry.terminal = static_cast<uint16_t>((entry.terminal & ~v.mask) | v.bits);
            return true;
        }
    }
    if (known)
        why = "bad setting " + quoted(setting) +
              (equals_lower(name, "lf") ? " (lf=lf or lf=crlf)"
                                        : " (enter=cr, enter=crlf or enter=lf)");
    return known;
}

// charset=NAME: any set the C library's iconv converts to and from UTF-8;
// charset= (empty) takes a set back off.
std::string apply_charset(port_entry& entry, std::string_view name)
{
    // A slash is not among the characters allowed, so suffixes that iconv implementations
    // understand, such as //TRANSLIT, cannot be passed on. An empty name gets through this test
    // and is handled below as taking the set off.
    bool plain =
        name.size() <= max_charset_name && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' ||
                   c == '_' || c == '.' || c == ':';
        });
    if (!plain)
        return "bad character set " + quoted(name);
    if (name.empty()) {
        entry.charset.clear();
        entry.terminal &= static_cast<uint16_t>(~term_charset);
        return {};
    }
    std::string text(name);
    // Two rounds, as a set may convert in one direction only: the empty string tries from the set
    // to UTF-8, "x" from UTF-8 to the set. The descriptors are closed at once, as they serve only
    // to learn whether the set is known.
    for (const char* from_utf8 : {"", "x"}) {
        iconv_t cd =
            *from_utf8 ? iconv_open(text.c_str(), "UTF-8") : iconv_open("UTF-8", text.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1))
            return "unknown character set " + quoted(name) + " (iconv -l lists them)";
        iconv_close(cd);
    }
    // The name and the term_charset bit are set together here and cleared together above, and both
    // change only after the two conversions opened.
    entry.charset = text;
    entry.terminal |= term_charset;
    return {};
}

}  // namespace

// Hands one setting to the parser that owns it and returns an empty string when it was taken, else
// the reason. NAME=VALUE forms are tried first, then bare digits as a speed, then a leading digit
// as a frame, then the single words. `replace` matters to speed, frame, flow control, the pauses
// and log=; the others handled here always replace.
std::string comdrv_apply_setting(port_entry& entry, std::string_view setting, bool replace)
{
    if (setting.empty())
        return "empty setting";
    std::size_t eq = setting.find('=');
    // A value's escapes are undone here, once, for every setting.
    std::string decoded;
    // Only a backslash after the '=' counts. `decoded` is declared outside this block because
    // `setting` becomes a view of it, and `eq` stays right since the name is copied unchanged.
    if (eq != std::string_view::npos && setting.find('\\', eq) != std::string_view::npos) {
        std::string error;
        decoded =
            std::string(setting.substr(0, eq + 1)) + decode_value(setting.substr(eq + 1), error);
        if (!error.empty())
            return error;
        setting = decoded;
    }
    bool view = false;
    // An empty reason could mean either taken or not concerned, so the flag decides: when it is
    // set the reason is final, otherwise the search goes on.
    if (std::string why = comdrv_apply_view_setting(entry, setting, view); view)
        return why;
    bool line_control = false;
    if (std::string why = comdrv_apply_line_control(entry, setting, line_control); line_control)
        return why;
    if (eq != std::string_view::npos) {
        std::string_view name = setting.substr(0, eq);
        if (equals_lower(name, "cdelay") || equals_lower(name, "ldelay"))
            return apply_delay(entry, setting, replace);
        if (comdrv_is_answer_setting(setting))
            return apply_answer_setting(entry, setting);
        if (equals_lower(name, "log"))
            return apply_log(entry, setting, replace);
        if (equals_lower(name, "logformat"))
            return apply_log_format(entry, setting);
        if (equals_lower(name, "logecho") || equals_lower(name, "logsent"))
            return apply_log_sent(entry, setting);
        if (equals_lower(name, "replay"))
            return apply_replay(entry, setting.substr(eq + 1));
        if (equals_lower(name, "zmodemmax"))
            return apply_zmodem_max(entry, setting);
        // A terminal setting always replaces what was said before it.
        if (const terminal_setting* t = find_terminal_setting(name))
            return t->bit == term_zmodem_auto ? apply_zmodem(entry, *t, setting)
                                              : apply_terminal(entry, *t, setting);
        std::string why;
        // True with an empty `why` means the setting was taken, so returning it reports success.
        if (apply_far_end(entry, setting, why))
            return why;
        if (equals_lower(name, "charset"))
            return apply_charset(entry, setting.substr(eq + 1));
    }
    // all_of is true for an empty range, but an empty setting was turned away at the top, so
    // apply_speed gets at least one digit.
    bool all_digits = std::all_of(setting.begin(), setting.end(), is_digit);
    if (all_digits)
        return apply_speed(entry, setting, replace);
    // Must come after the test for digits only, or "9600" would be taken for a bad frame.
    if (is_digit(setting[0]))
        return apply_frame(entry, setting, replace);
    if (equals_lower(setting, "rtscts"))
        return apply_flow(entry, flow_control::rtscts, replace);
    if (equals_lower(setting, "xonxoff"))
        return apply_flow(entry, flow_control::xonxoff, replace);
    if (equals_lower(setting, "none"))
        return apply_flow(entry, flow_control::none, replace);
    if (equals_lower(setting, "vt")) {
        entry.terminal = static_cast<uint16_t>((entry.terminal & ~term_vt) | term_vt);
        return {};
    }
    if (equals_lower(setting, "wait")) {
        entry.wait = true;
        return {};
    }
    return "unknown setting " + quoted(setting);
}

std::string terminal_settings_text(uint16_t terminal, bool every)
{
    // When all the bits of term_vt are set, the one word stands for them, and the loop skips the
    // rows it covers. With `every` each row is spelled out instead.
    bool vt = !every && (terminal & term_vt) == term_vt;
    std::string text = vt ? "vt" : "";
    for (const terminal_setting& t : terminal_settings) {
        if ((!every && !(terminal & t.bit)) || (vt && (t.bit & term_vt)))
            continue;
        if (!text.empty())
            text += ' ';
        text += t.name;
        text += '=';
        text += terminal & t.bit ? t.other : t.plain;
    }
    // The stamp has no row in the table, so it is added here, and only when it is on, even with
    // `every`.
    if (terminal & term_stamp) {
        if (!text.empty())
            text += ' ';
        text += "stamp=on";
    }
    return text;
}

std::string entry_terminal_text(const port_entry& entry, bool every)
{
    // The stamp bit is masked off, so the call adds no stamp=on of its own; what
    // view_settings_text returns is appended at the end.
    std::string text = terminal_settings_text(entry.terminal & ~term_stamp, every);
    if ((entry.terminal & term_zmodem_auto) && !entry.zmodem_dir.empty()) {
        // The table knows only zmodem=auto, so a directory is put in its place afterwards: "cr=cr
        // zmodem=auto" with /srv/in becomes "cr=cr zmodem=/srv/in".
        size_t at = text.find("zmodem=auto");
        if (at != std::string::npos)
            text.replace(at, std::strlen("zmodem=auto"), "zmodem=" + entry.zmodem_dir);
    }
    if (entry.zmodem_max != default_zmodem_max)
        text += (text.empty() ? "" : " ") + std::string("zmodemmax=") +
                zmodem_max_text(entry.zmodem_max);
    std::string view = view_settings_text(entry);
    if (!view.empty())
        text += (text.empty() ? "" : " ") + view;
    return text;
}

// dtr= and rts= are not counted here although apply_far_end parses them; modem_settings_text gives
// them as text.
bool comdrv_is_far_end_setting(std::string_view setting)
{
    std::string_view name = setting.substr(0, setting.find('='));
    return setting.find('=') != std::string_view::npos &&
           (equals_lower(name, "lf") || equals_lower(name, "enter") ||
            equals_lower(name, "charset"));
}

std::string far_end_settings_text(const port_entry& entry, bool every)
{
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (every || (entry.terminal & term_lf_crlf))
        add(entry.terminal & term_lf_crlf ? "lf=crlf" : "lf=lf");
    // enter= is a field of several bits, so it is compared as a whole; 0 is the plain "enter=cr",
    // written only with `every`.
    uint16_t enter = entry.terminal & term_enter_mask;
    if (every || enter != 0)
        add(enter == term_enter_crlf ? "enter=crlf"
            : enter == term_enter_lf ? "enter=lf"
                                     : "enter=cr");
    // With `every` and no set this writes "charset=", which apply_charset reads as taking the set
    // off.
    if (every || !entry.charset.empty())
        add("charset=" + entry.charset);
    return text;
}

// An unset level writes nothing, so on, off and not said stay distinct; the space is added only
// when dtr= came before.
std::string modem_settings_text(const port_entry& entry)
{
    std::string text;
    if (entry.dtr != line_level::unset)
        text += entry.dtr == line_level::on ? "dtr=on" : "dtr=off";
    if (entry.rts != line_level::unset)
        text += std::string(text.empty() ? "" : " ") +
                (entry.rts == line_level::on ? "rts=on" : "rts=off");
    return text;
}

bool comdrv_is_terminal_setting(std::string_view setting)
{
    std::size_t eq = setting.find('=');
    // "vt" is the one terminal setting without a value, so nothing else passes without an '='.
    if (eq == std::string_view::npos)
        return equals_lower(setting, "vt");
    return find_terminal_setting(setting.substr(0, eq)) != nullptr ||
           comdrv_is_view_setting(setting) || equals_lower(setting.substr(0, eq), "zmodemmax");
}

bool comdrv_is_log_setting(std::string_view setting)
{
    // Without an '=' the find gives npos and substr takes the whole text, so a bare "log" counts
    // as well.
    std::string_view name = setting.substr(0, setting.find('='));
    return equals_lower(name, "log") || equals_lower(name, "logformat") ||
           equals_lower(name, "logecho") || equals_lower(name, "logsent") ||
           equals_lower(name, "logstamp");
}

bool comdrv_names_path_or_command(std::string_view setting)
{
    std::string_view name = setting.substr(0, setting.find('='));
    if (equals_lower(name, "log") || equals_lower(name, "onconnect") ||
        equals_lower(name, "logsent"))
        return true;
    // zmodem= is tried on a throwaway entry, so the answer follows the real parsing, escapes
    // included: zmodem=auto leaves the directory empty and gives false, zmodem=/tmp gives true,
    // and a value that is refused gives false.
    port_entry probe;
    return equals_lower(name, "zmodem") && comdrv_apply_setting(probe, setting).empty() &&
           !probe.zmodem_dir.empty();
}

std::string log_settings_text(const port_entry& entry)
{
    // Without a log path the other log settings are not mentioned, even when they were changed.
    if (entry.log.empty())
        return {};
    // Indexed by the value of log_format, so the order must follow the enum's. The form is written
    // even when it is text, while the settings below appear only when they differ from their
    // defaults.
    static const char* const forms[] = {"text", "hex", "raw"};
    std::string text = "log=" + entry.log + " logformat=" + forms[static_cast<int>(entry.log_form)];
    if (entry.log_echo_ms != default_log_echo_ms)
        text += " logecho=" + std::to_string(entry.log_echo_ms);
    if (entry.log_sent_all)
        text += " logsent=all";
    if (entry.log_stamp != stamp_form::time)
        text += std::string(" logstamp=") + stamp_form_name(entry.log_stamp);
    return text;
}
