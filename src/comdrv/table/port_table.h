// The communications driver's port table: the COMDRV setting, else the
// port file (ports_file.h), else the serial devices found on the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pc/serial_service.h"

enum class port_kind { tty, loop, tcp, rfc2217, telnet };

enum class flow_control { unset, none, rtscts, xonxoff };

// An output modem line at the open: as the system leaves it, or set.
enum class line_level { unset, on, off };

// logformat=: how the line's record is written.
enum class log_format { text, hex, raw };

// rs485, rs485=FLAGS: the RS-485 mode asked for at every open; unset, the
// device's mode is not touched.
struct rs485_mode {
    enum class state { unset, off, on } set = state::unset;
    bool rts_on_send = false;
    bool rts_after_send = false;
    bool rx_during_tx = false;
    long delay_before_ms = 0;
    long delay_after_ms = 0;
};

// The longest transmit pause an entry may ask for.
constexpr long max_delay_ms = 10000;

// pacewait= and lwaittime=: how long a byte waits for the far end's
// answer, and a line for the answer lwait= asks for, by default and at most.
constexpr long default_pace_wait_ms = 100;
constexpr long max_pace_wait_ms = 10000;
constexpr long default_line_wait_ms = 10000;
constexpr long max_line_wait_ms = 600000;

// logecho=: how long the log waits for a sent byte's echo, by default and
// at most.
constexpr long default_log_echo_ms = 500;
constexpr long max_log_echo_ms = 60000;

// The longest character set name an entry may give.
constexpr size_t max_charset_name = 40;

// zmodemmax=: the most an autostarted rz is handed of the line, unless the
// entry says otherwise.
constexpr uint64_t default_zmodem_max = uint64_t{1} << 30;

struct port_entry {
    std::string text;  // the entry as written, for messages
    std::string name;  // the port file's name for the port; empty: none
    port_kind kind = port_kind::tty;
    std::string device;   // tty path or usb: form (tty_identity.h); empty for loop and network
    std::string host;     // tcp, rfc2217, telnet: name or address, without brackets
    std::string service;  // tcp, rfc2217, telnet: port number, 1..65535
    long speed = 0;       // bits per second; 0: as the system has it
    int data_bits = 0;    // 5..8; 0: unset
    char parity = 0;      // 'N','E','O','M','S'; 0: unset
    int stop_bits = 0;    // 1..2; 0: unset
    flow_control flow = flow_control::unset;
    uint16_t terminal =
        0;  // echo=, cr=, bs=, keys=, vt, zmodem=, lf=, enter=, charset=: term_* bits
    long char_delay_ms = 0;  // cdelay=MS: pause after each byte sent
    long line_delay_ms = 0;  // ldelay=MS: pause after each CR sent
    // Pacing by the far end's answer: pace=echo, each byte sent waits for
    // a byte received after the last one (at most pacewait=MS); lwait=REGEX
    // (escapes undone; empty: none), each line waits for an answer that
    // matches (at most lwaittime=MS).
    bool pace_echo = false;
    long pace_wait_ms = default_pace_wait_ms;
    std::string line_wait;
    long line_wait_ms = default_line_wait_ms;
    bool wait = false;  // wait: a device or server absent at start is waited for
    std::string log;    // log=PATH: the line's record, as written; empty: none
    log_format log_form = log_format::text;
    // echo=off, text and hex: typed or sent bytes not echoed back within
    // log_echo_ms are logged as a count (logecho=MS), unless logsent=all.
    long log_echo_ms = default_log_echo_ms;
    bool log_sent_all = false;
    // The far end's line: its character set (charset=NAME, as iconv names
    // it; empty: bytes pass as they are, and term_charset is clear) and the
    // modem lines set as the port opens (dtr=, rts=).
    std::string charset;
    line_level dtr = line_level::unset;
    line_level rts = line_level::unset;
    // zmodem=auto and zmodem=DIR: where an autostarted receive puts its
    // files (as written; empty: solkav-received in the session's
    // directory), and the most it is handed of the line (zmodemmax=).
    std::string zmodem_dir;
    uint64_t zmodem_max = default_zmodem_max;
    // The forms of the screen's stamps (stamp=, with term_stamp) and the
    // record's (logstamp=), and show=hexN's bytes a line (term_show_hex).
    stamp_form stamp = stamp_form::time;
    stamp_form log_stamp = stamp_form::time;
    int hex_width = 16;
    // The line's own controls and what calls the user (line_controls.h):
    // the RS-485 mode set at every open, a command run at every open
    // (onconnect=, empty: none) and the bell at a loss and a return.
    rs485_mode rs485;
    std::string onconnect;
    bool alert_bell = false;
    long replay_lines = 20;  // replay=N: lines shown first on a held port; 0: off
    std::string error;       // non-empty: the entry is malformed, and why;
                             // the other fields are then not to be used
};

// Terminal settings as an entry writes them: "vt" for its four, else each
// one that differs from the plain teletype; empty for none. With `every`,
// all of them by name and value ("echo=off cr=crlf bs=bs keys=pc
// zmodem=off"). Either way "stamp=on" after them when the screen's lines
// are stamped.
std::string terminal_settings_text(uint16_t terminal, bool every = false);

// The terminal settings of an entry as terminal_settings_text writes them,
// with zmodem=DIR in place of zmodem=auto when the entry names a directory,
// and zmodemmax= after them when it is not the default.
std::string entry_terminal_text(const port_entry& entry, bool every = false);

// 1 when SETTING is a terminal setting (echo=, cr=, bs=, keys=, vt, zmodem=,
// zmodemmax=, stamp=, input=, show=).
bool comdrv_is_terminal_setting(std::string_view setting);

// 1 when SETTING says what the far end speaks (lf=, enter=, charset=), and
// those settings of an entry as it writes them: each one that differs from
// the plain teletype, or with `every` all three ("lf=lf enter=cr charset=").
bool comdrv_is_far_end_setting(std::string_view setting);
std::string far_end_settings_text(const port_entry& entry, bool every = false);

// The modem lines an entry sets at the open: "dtr=off rts=on", empty for
// none.
std::string modem_settings_text(const port_entry& entry);

// Parses a COMDRV value: entries separated by white space, entry N is
// port N. A malformed entry keeps its place in the table with `error` set.
std::vector<port_entry> comdrv_parse(const std::string& value);

// Applies one SETTING of an entry (a speed, a frame, a flow control, a
// pause, a terminal setting) to `entry`: "" when taken, else why not. A
// value the entry has already is a conflict, unless `replace` says the new
// one takes its place (a setting changed while the port is open); a
// terminal setting always replaces what was said before it (vt,echo=on).
std::string comdrv_apply_setting(port_entry& entry, std::string_view setting, bool replace = false);

// 1 when SETTING paces by the far end's answer (pace=, pacewait=, lwait=,
// lwaittime=), and those settings of an entry as it writes them: the ones
// in force, or with `every` all four; lwait='s pattern with its escapes.
bool comdrv_is_answer_setting(std::string_view setting);
std::string answer_settings_text(const port_entry& entry, bool every = false);

// 1 when SETTING is one of the line's record (log=, logformat=, logecho=,
// logsent=, logstamp=).
bool comdrv_is_log_setting(std::string_view setting);

// 1 when SETTING names a file, a directory or a command that the program
// would open or run with its own rights: log= (off included), onconnect=
// (off included) and zmodem=DIR; or logsent=, which decides whether
// typed bytes the far end does not echo (a password) are recorded.
bool comdrv_names_path_or_command(std::string_view setting);

// The record's settings as an entry writes them ("log=PATH logformat=hex"),
// empty without a log.
std::string log_settings_text(const port_entry& entry);

// 1 when the entry sets the line itself: a speed, a frame, flow control or
// a modem line.
bool comdrv_has_line_settings(const port_entry& entry);

// Text from an entry or a file, fit for a message: in double quotes,
// printable ASCII as is, every other byte as \xHH, cut short after 32.
std::string comdrv_quoted(std::string_view text);

// Where the table in force comes from.
enum class table_source { comdrv, file, discovery };

struct table_origin {
    table_source source = table_source::discovery;
    std::string file;                 // file: the port file, as messages name it
    std::vector<std::string> errors;  // file: why it gives no table, one a line
    std::vector<std::string> notes;   // file: a name not taken (the entry is), one a line
};

// The table in force: COMDRV when it is set (even empty), else the first
// port file that exists (a file that is refused or has an error gives no
// table, so that no entry takes another's number), else the serial
// devices found on this machine. Where it came from goes to `origin`.
std::vector<port_entry> comdrv_table(table_origin* origin = nullptr);

// While COMDRV is set the port file is not read for the table: the file
// (as messages name it) when it has a port named `name`, else "".
std::string comdrv_name_hidden(const std::string& name);

// "comdrv: port N": how every line about port N begins.
std::string comdrv_port_prefix(size_t number);

// Why the table that comdrv_table gave last has no port: "COMDRV has no
// entry", the port file's first error, ...
std::string comdrv_table_empty_reason();
