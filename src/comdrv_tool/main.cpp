// comdrv: the communications driver's port listing, and line control of a
// running session (client_requests.cpp).
//
// The terminal's own command line takes nothing but a port number, so the
// question "which number is my adapter?" is answered here: the table the
// driver would use, one row per port, with what the system knows of each.
// The listing only looks: a port is opened without waiting for carrier and
// closed again with its settings untouched, and a network port is not
// connected to.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comdrv/driver.h"
#include "comdrv/kinds/sysfs_paths.h"
#include "comdrv/kinds/tty_lock.h"
#include "comdrv/kinds/usb_form.h"
#include "comdrv/table/control_verbs.h"
#include "comdrv/table/line_controls.h"
#include "comdrv/table/port_table.h"
#include "comdrv_tool/client_requests.h"
#include "comdrv_tool/hold.h"
#include "comdrv_tool/port_info.h"

namespace {

// SOLKAV_VERSION is joined to the text by the preprocessor and compiler, so it has to expand to a
// string literal. The line end is part of the text because fputs adds none.
const char* const version_text = "comdrv (solkav " SOLKAV_VERSION ")\n";

// One literal, printed by fputs and not as a printf format, so a percent sign in it would need no
// doubling; a backslash does. The defaults and limits it quotes are typed out here and not taken
// from the constants the commands use, so a change to one of those has to be repeated by hand. The
// same goes for the exit status paragraph, which describes the returns of main below.
const char* const usage_text =
    "Usage: comdrv [--help | --version | --commands]\n"
    "       comdrv [N | NAME] break [MS] | set SETTING[,SETTING...] | lines | dtr on|off\n"
    "              | rts on|off | pulse dtr|rts [MS] | flush | stats | log\n"
    "       comdrv [N | NAME] send [--file F | -] [TEXT]\n"
    "       comdrv [N | NAME] expect [--timeout S] [--backlog] [--quiet MS] [--print N]\n"
    "              [--through-loss] PATTERN | -e PATTERN [-e PATTERN...]\n"
    "       comdrv [N | NAME] watch [--both] [--hex] [--stamp[=FORM]] [--backlog]\n"
    "       comdrv watch N|NAME... [--prefix] [--both] [--hex] [--stamp[=FORM]] [--backlog]\n"
    "       comdrv [N | NAME] attach [--read-only] [--typed] [--replay N]\n"
    "       comdrv sessions\n"
    "       comdrv hold [--background] [PORT | NAME]...\n"
    "       comdrv release [--force] [PORT | NAME]...\n"
    "\n"
    "Lists the serial ports of the communications driver: the port numbers that\n"
    "solkav takes (solkav 0 opens port 0), what each one is, and its state.\n"
    "\n"
    "With a command, asks a running solkav session to act on its line: from an F5\n"
    "command the session's own port (SOLKAV_CONTROL names it); with N, from any\n"
    "terminal of the same user, only the session that holds the device that port\n"
    "N here names (a tty by what it is, a server by its address; loop is only a\n"
    "session's own), or with nothing at N here the session on its port N; NAME\n"
    "is the port of that name in the port file.\n"
    "  break [MS]     a BREAK of MS milliseconds (default 250, at most 10000); the\n"
    "                 Linux magic SysRq key is a BREAK, then the letter within 5 s\n"
    "  set SETTINGS   entry settings (below) for the rest of the session, reopens\n"
    "                 included; an rfc2217 server's answers are shown\n"
    "  lines          the modem lines: CTS, DSR, DCD, RI in; DTR, RTS out\n"
    "  dtr on|off     drives DTR (many boards reset on a DTR change)\n"
    "  rts on|off     drives RTS\n"
    "  pulse dtr|rts [MS]  the line at its other level for MS milliseconds and back\n"
    "                 (default 100): a reset\n"
    "  flush          drops what waits in both directions, and says how much\n"
    "  stats          bytes each way, dropped, reconnects, and since when\n"
    "  log            the file the session's record of the line goes to\n"
    "Scripts beside the person in the session:\n"
    "  send TEXT      TEXT down the line as typed keys go (echoed, captured, paced;\n"
    "                 Enter is \\r), with the escapes \\r \\n \\t \\e \\xNN \\\\;\n"
    "                 --file F the bytes of F, - standard input (in whole pieces\n"
    "                 of 64 KiB); typed keys wait while a piece goes out\n"
    "  expect PATTERN waits until what arrives matches PATTERN (a POSIX extended\n"
    "                 regular expression without back-references, over at most\n"
    "                 64 KiB, \\r \\n \\t \\e \\xNN for bytes; ^ at the start and\n"
    "                 after CR or LF, $ before CR or LF or at the end once the\n"
    "                 line was quiet for --quiet MS, default 100), counting from\n"
    "                 the request (or the last send's end or match before it);\n"
    "                 prints the matched text, --print N its Nth group; -e A -e B\n"
    "                 any of several, printed as N<TAB>TEXT; --timeout S (default\n"
    "                 10, 0 none), --backlog also the last 64 KiB before the\n"
    "                 request; status 3 when the port is lost, unless\n"
    "                 --through-loss waits for it to come back\n"
    "  watch          copies what arrives to standard output until the session\n"
    "                 ends; --both also what is sent, lines marked < and >;\n"
    "                 --stamp each line with its time (--stamp=FORM: time,\n"
    "                 delta, start, iso or epoch); --hex 16 bytes a row\n"
    "                 (fewer at a change of direction or a pause over 1 s);\n"
    "                 with these, the port's loss and return as # lines. A\n"
    "                 watch that falls 256 KiB behind is dropped, with a line\n"
    "                 on standard error; --backlog first the last 64 KiB received;\n"
    "                 watch N M... several sessions at once in whole lines (one\n"
    "                 not ended shown after 1 s quiet), --prefix each begun with\n"
    "                 its port: \"0: login:\"\n"
    "  attach         the line on standard input and output, raw (--typed: as\n"
    "                 send goes, line ends as Enter, paced); a terminal is set raw and put\n"
    "                 back; --replay N the last N lines first; one client types\n"
    "                 at a time (--read-only: only looks); status 0 at the end of\n"
    "                 standard input, 3 when the port is lost, 128+N on signal N\n"
    "comdrv hold holds the ports named (all of a COMDRV or port file table when\n"
    "none is: the devices found on this machine are held only by name): each is\n"
    "opened (an absent one waited for), recorded (log=), kept with its backlog\n"
    "and settings while nobody watches, and served to every command above;\n"
    "solkav N on a held port uses it through the hold, shown first what came\n"
    "since the last session (replay=N lines, default 20; replay=off).\n"
    "--background detaches it (its PID in hold.pid of the runtime directory).\n"
    "SIGTERM, SIGINT or SIGHUP end it, every record closed with its end line.\n"
    "A hold run as a service (RUNTIME_DIRECTORY set: comdrv-hold.service, its\n"
    "sockets in /run/comdrv) serves the members of its group, found after the\n"
    "user's own sessions and holds; log=, logsent=, onconnect=, zmodem=DIR and\n"
    "its release are its user's and root's alone.\n"
    "comdrv release ends the holds named (every one of the user's without a\n"
    "name); refused while a client types, unless --force.\n"
    "comdrv sessions lists the running sessions of this user, then the\n"
    "service's holds it may use: port, PID, device.\n"
    "A tty has them all (a pseudo-terminal has no BREAK and no modem lines); an\n"
    "rfc2217 port has them through the server; a telnet port has a BREAK (IAC BRK,\n"
    "as has an rfc2217 server that refuses COM-PORT-CONTROL); a telnet or tcp port\n"
    "and the loopback plug take pauses and terminal settings only.\n"
    "\n"
    "The port table comes from the environment variable COMDRV: entries separated\n"
    "by white space, entry N is port N. With COMDRV set but empty, there is no\n"
    "port. With COMDRV unset, it comes from the first of these files that exists:\n"
    "$XDG_CONFIG_HOME/comdrv/ports (~/.config/comdrv/ports), /etc/comdrv/ports;\n"
    "one entry a line, entry N is port N, blank lines and # comments left out, a\n"
    "name and = before an entry naming the port (rpi3 = /dev/ttyUSB0,115200,vt), so\n"
    "that comdrv NAME ... reaches it. A file that others can write (it or a\n"
    "directory above it), or with an error on any line, gives no port at all.\n"
    "Without a file, the table is the serial devices found on this machine: USB\n"
    "adapters (ttyUSB*, then ttyACM*), then on-board UARTs with hardware behind\n"
    "them.\n"
    "\n"
    "An entry is DEVICE[,SETTING...]. DEVICE is one of\n"
    "  /dev/...        a tty: /dev/ttyUSB0, /dev/ttyS0, /dev/serial/by-id/..., /dev/pts/7\n"
    "  usb:VID:PID[:SERIAL][:IFACE][@USB-PORT]  the tty of the USB adapter with\n"
    "                  these ids, serial number, interface and USB port\n"
    "                  (usb:0403:6001:A1B2C3, usb:1a86:7523@1-2.3), wherever it is\n"
    "                  plugged in; the listing shows each USB tty's form\n"
    "  loop            a loopback plug: every byte sent comes back\n"
    "  tcp:HOST:PORT   a raw TCP connection (ser2net raw, socat)\n"
    "  telnet:HOST:PORT  a telnet console server (qemu -serial telnet:, a terminal\n"
    "                  server), without COM-PORT-CONTROL\n"
    "  rfc2217:HOST:PORT  telnet with COM-PORT-CONTROL (ser2net telnet(rfc2217))\n"
    "A SETTING is a speed (9600, 115200, or any the device takes: 74880), a frame\n"
    "(8N1, 7E1: data bits 5-8, parity N/E/O/M/S, stop bits 1-2), a flow control\n"
    "(rtscts, xonxoff, none), a pause in milliseconds after each byte\n"
    "(cdelay=MS) or each line end (ldelay=MS), pacing by the far end's answer\n"
    "(pace=echo: each byte sent waits for a byte received, at most pacewait=MS,\n"
    "default 100; lwait=REGEX: each line waits for an answer that matches, such as\n"
    "a prompt, lwait=>\\x20$, at most lwaittime=MS, default 10000), or wait (a\n"
    "device or server not there at start is waited for), or zmodem=auto (a ZMODEM\n"
    "send the far end begins starts rz on the line, into solkav-received;\n"
    "zmodem=DIR into DIR; zmodemmax=SIZE, default 1G, bounds what rz is handed).\n"
    "What an entry does not set stays as the system has the port (stty).\n"
    "For a host that echoes and ends its lines itself, terminal settings: echo=off\n"
    "(no local echo), cr=cr (no LF added to a received CR), bs=del (Backspace\n"
    "sends DEL), keys=vt (cursor and function keys as a VT220/xterm sends them),\n"
    "or vt for all four: a Linux console is /dev/ttyUSB0,115200,vt.\n"
    "What the far end speaks: lf=crlf (a received bare LF shown as CR LF),\n"
    "enter=crlf or enter=lf (what Enter sends; cr when left out), charset=NAME\n"
    "(its character set as iconv names it: sjis, euc-jp, cp437, latin1; empty for\n"
    "none); and its modem lines as the port opens, dtr=on|off, rts=on|off.\n"
    "The line's own controls: rs485 (the RS-485 mode at every open, RTS on while\n"
    "sending) or rs485=FLAGS, a list of rts_on_send, rts_after_send,\n"
    "delay_before=MS, delay_after=MS, rx_during_tx (its commas written \\x2c);\n"
    "rs485=off. Events that call you: onconnect=CMD (run through $SHELL -c in the\n"
    "background at every open and reopen, with SOLKAV_CONTROL set and standard\n"
    "input from /dev/null; its output shown between received lines and kept in\n"
    "the record; ended with the session; a blank in CMD written \\x20),\n"
    "alert=bell (the terminal's bell when the port is lost and when it is back).\n"
    "A record of the line: log=PATH (a file, appended to, or a directory for a\n"
    "file a port and day; log=off: none), logformat=text (stamped lines, the\n"
    "default), hex or raw (the bytes only), logecho=MS and logsent=all (with\n"
    "echo=off, sent bytes not echoed within MS are logged as a count; all keeps\n"
    "them), logstamp=FORM (its stamps: time, the default, delta since the line\n"
    "before, start since the record began, iso or epoch); stamp=on begins each\n"
    "received line on the screen with the time it arrived (stamp=FORM in a form\n"
    "of logstamp=); input=line (typed keys edited on a line of the session's own\n"
    "and sent at Enter, Up and Down for the last 100) or input=hex (two hex digits\n"
    "a byte); show=hex or show=hexN (received bytes as hex and characters, N a\n"
    "row, 16 by default); replay=N (default 20, off: none) the\n"
    "lines a session on a held port is shown first.\n"
    "\n"
    "Columns: PORT, the number to give solkav; NAME, its name in the port file\n"
    "(shown when a port has one); STATE, present, absent (the device cannot be\n"
    "opened, and why), held (another program has it locked, and which; solkav\n"
    "refuses it), network (not tried: the listing does not connect) or\n"
    "malformed (why); SETTINGS, the port's current speed, frame and flow control\n"
    "as the system reports them, then the entry's terminal settings, what the far\n"
    "end speaks, its modem lines and its own controls; ENTRY, the\n"
    "table entry, followed by the device it resolves to, its /dev/serial/by-id\n"
    "name, the usb: entry that names its adapter and the adapter where known,\n"
    "and a program that has the port open without a lock.\n"
    "\n"
    "Exit status: 0 when the table was listed; 2 when COMDRV has a malformed entry\n"
    "or the port file is refused or has an error (each is named on standard\n"
    "error), or the command line is wrong. For a command: 0 done, 1 done but the\n"
    "far end did not take everything as asked (send: the line took nothing for\n"
    "3 s; expect: the time-out; watch: dropped), 2 not done (no session on the\n"
    "port, or one on another device than N here names; a port without it, a\n"
    "wrong request or pattern, a session busy with 128 requests); watch: 0 at the\n"
    "session's end; attach: 3 when the port is lost or its hold ends.\n";

// One port of the listing as finished text: the describe functions fill it, and print_table only
// measures and prints. A "-" in settings means that nothing is known or asked, and
// add_terminal_settings looks for exactly that string. The header row is built by position in
// print_table, so a change to the order of the fields has to be made there too.
struct row {
    std::string port;
    std::string name;
    std::string state;
    std::string settings;
    std::string entry;
    std::vector<std::string> details;  // shown under the entry, one a line
};

// Entry text from the environment, fit for the terminal: printable ASCII
// as is, every other byte as \xHH.
std::string printable(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (char ch : text) {
        // Plain char may be signed, and a byte such as 0xe9 would then be negative: it would fail
        // the range test correctly but give a negative index into hex. As unsigned it is 233,
        // whose halves 14 and 9 give \xe9.
        unsigned char c = static_cast<unsigned char>(ch);
        // The range takes in the blank (0x20) and leaves out DEL (0x7f). A backslash is printable
        // and passes as it is, so the result is for reading and cannot be turned back into the
        // bytes with certainty.
        if (c >= 0x20 && c < 0x7f) {
            out += ch;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

// Fills in the state, the settings and the details of a tty. `named` keeps the device as the entry
// wrote it, while the copy `entry` may have it replaced by the node found. The lookups use the
// copy, and the comparisons use `named`, so that a detail does not repeat what the ENTRY column
// already shows. Details are printed in the order they are added here: what the device is, then
// who holds it or why it is absent.
void describe_tty(const port_entry& named, row& r)
{
    // An adapter named by what it is: the node it is now, or why none.
    port_entry entry = named;
    if (tty_is_usb_form(named.device)) {
        std::string error;
        // An empty result means that no node was found, and error then says why. There is nothing
        // to probe in that case, so the row ends here as absent; describe still adds the entry's
        // own terminal settings after the return.
        entry.device = tty_usb_resolve(named.device, error);
        if (entry.device.empty()) {
            r.state = "absent";
            r.settings = "-";
            r.details.push_back(error);
            return;
        }
    }
    // An empty path is kept as a sign for later: the searches for a lock holder and for a program
    // using the port are both skipped without a resolved node.
    std::string resolved = kinds::real_path(entry.device);
    // An entry that names the node directly gets no device line, while one that goes through a
    // link or a usb: form shows where it ended up.
    if (!resolved.empty() && resolved != named.device)
        r.details.push_back("device: " + resolved);
    std::string by_id = port_by_id_name(entry.device);
    if (!by_id.empty() && by_id != named.device)
        r.details.push_back("by-id: " + by_id);
    // The entry that names the adapter itself, whatever node it is given.
    int others = 0;
    // `others` comes back as the number of further adapters the same form fits, this one not
    // counted. With others at 1 the text says "matches 2 adapters", a warning that the form does
    // not pick out this adapter alone.
    std::string usb_form = tty_usb_form_of(entry.device, others);
    if (!usb_form.empty() && usb_form != named.device)
        r.details.push_back("usb entry: " + printable(usb_form) +
                            (others == 0 ? ""
                                         : " (matches " + std::to_string(others + 1) +
                                               " adapters: no serial number tells them apart)"));
    usb_adapter adapter;
    if (port_usb_adapter(entry.device, adapter)) {
        std::string text = "usb: " + usb_adapter_text(adapter);
        // An adapter may have no serial number; the words for it are then left out and not printed
        // with nothing after them.
        if (!adapter.serial.empty())
            text += ", serial " + adapter.serial;
        r.details.push_back(text);
    }

    // Zeroed at the start, and to be read only when the probe below succeeds.
    struct termios settings {};
    bool locked = false;
    long rate = 0;
    // The probe gives its answer in two ways: the returned text is empty on success and otherwise
    // the reason for the failure, and `locked` tells that another program's lock was met. Both can
    // be set at once, which is why the state is not decided from the reason alone.
    std::string reason = port_probe(entry.device, settings, locked, &rate);
    // Settings are shown only after a probe without a failure. The "-" is what
    // add_terminal_settings replaces later if the entry has settings of its own.
    r.settings = reason.empty() ? port_settings_text(settings, rate) : "-";

    // Held is what solkav refuses: a live lock file, a flock, exclusive
    // mode. A program that merely has the device open holds nothing.
    std::string lock_holder = resolved.empty() ? std::string() : port_lock_holder(entry.device);
    // Either sign is enough: a holder found through its lock, or the probe's flag. This test has
    // to come before the one on the reason, since a locked port may also fail the probe and would
    // otherwise be listed as absent.
    if (!lock_holder.empty() || locked) {
        // The lock's own holder is preferred. When only the probe's flag is set, the holder is
        // looked up from the device, and that may find nothing; the row then says "another
        // program", with the probe's reason when there is one.
        std::string holder = lock_holder.empty() ? kinds::port_holder(entry.device) : lock_holder;
        r.state = "held";
        if (!holder.empty())
            r.details.push_back("held by " + holder);
        else
            r.details.push_back(reason.empty() ? "held by another program"
                                               : "held by another program (" + reason + ")");
    } else if (!reason.empty()) {
        // Reached only when no lock was seen, so the reason is the whole explanation of why the
        // port cannot be used.
        r.state = "absent";
        r.details.push_back(reason);
    } else {
        r.state = "present";
        // A program found here is only mentioned in the details: the state stays present, because
        // having the device open without a lock does not make the port held.
        std::string user = resolved.empty() ? std::string() : kinds::port_user(entry.device);
        if (!user.empty())
            r.details.push_back("open by " + user + ", without a lock");
    }
}

// What the entry asks of the far end's port; the listing cannot know what
// the port has now without connecting.
std::string requested_settings(const port_entry& entry)
{
    std::string text;
    // Puts a blank before every part but the first, so the settings can be tested one by one
    // without knowing which came before.
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (entry.speed != 0)
        add(std::to_string(entry.speed));
    // Zero data bits mean that the entry sets no frame; parity and stop bits are read only
    // together with them. Each number becomes one character by adding it to '0', which works for
    // single digits: 8, N and 1 give "8N1".
    if (entry.data_bits != 0)
        add(std::string{char('0' + entry.data_bits), entry.parity, char('0' + entry.stop_bits)});
    // Here none is a flow control the entry asks for, and it is shown as a word. An entry whose
    // value is none of the three tested adds nothing, which keeps "not set" apart from "none".
    if (entry.flow == flow_control::none)
        add("none");
    if (entry.flow == flow_control::rtscts)
        add("rtscts");
    if (entry.flow == flow_control::xonxoff)
        add("xonxoff");
    // The mark tells these from settings read from a device: a speed of 9600 with 8N1 and rtscts
    // gives "9600 8N1 rtscts (asked)". With nothing asked the result is the bare "-", without the
    // mark, so that add_terminal_settings can recognise it.
    return text.empty() ? "-" : text + " (asked)";
}

// Builds the row from the entry alone, with no lookup and no connection, so a server that is down
// looks the same as one that is up. `what` is the protocol as the detail line names it.
void describe_network(const port_entry& entry, row& r, const char* what)
{
    r.state = "network";
    r.settings = requested_settings(entry);
    // A colon in the host means an IPv6 address, which is put in brackets as is usual before a
    // port: ::1 is shown as [::1], and a host name or an IPv4 address stays as it is.
    std::string host =
        entry.host.find(':') != std::string::npos ? "[" + entry.host + "]" : entry.host;
    r.details.push_back(std::string(what) + " to " + printable(host) + " port " +
                        printable(entry.service) + " (not tried: the listing does not connect)");
}

// The entry's terminal settings, what the far end speaks and the modem
// lines it sets at the open, after what the port has.
void add_terminal_settings(const port_entry& entry, row& r)
{
    // The order of this list is the order on the screen. The first text that is not empty takes
    // the place of a "-", and each later one is appended after a blank, so "-" with texts A and B
    // becomes "A B". An absent tty therefore still shows what its entry asks for.
    for (const std::string& text : {entry_terminal_text(entry), far_end_settings_text(entry),
                                    modem_settings_text(entry), line_controls_text(entry)})
        if (!text.empty())
            r.settings = r.settings == "-" ? text : r.settings + " " + text;
}

// Makes the row for one entry, whatever its condition: a malformed or absent port gets a row too,
// so the listing has one for each number of the table. `number` is the entry's index, which is its
// port number.
row describe(std::size_t number, const port_entry& entry)
{
    row r;
    r.port = std::to_string(number);
    r.name = entry.name;
    r.entry = printable(entry.text);
    // Tested before the kind is looked at, because the other fields of an entry that did not parse
    // are not to be relied on. The return also skips add_terminal_settings, so "-" stays in the
    // settings column.
    if (!entry.error.empty()) {
        r.state = "malformed";
        r.settings = "-";
        r.details.push_back(entry.error);
        return r;
    }
    // There is no default case: a new kind of port needs its own line here, or its row is printed
    // with an empty state and empty settings.
    switch (entry.kind) {
    case port_kind::tty: describe_tty(entry, r); break;
    case port_kind::loop:
        // The plug has no device behind it that could be missing or locked, so it is present
        // without a probe.
        r.state = "present";
        r.settings = "-";
        r.details.push_back("loopback plug: every byte sent comes back");
        break;
    case port_kind::tcp: describe_network(entry, r, "raw TCP"); break;
    case port_kind::rfc2217: describe_network(entry, r, "telnet (RFC 2217)"); break;
    case port_kind::telnet: describe_network(entry, r, "telnet"); break;
    }
    add_terminal_settings(entry, r);
    return r;
}

// With `names`, a NAME column after PORT.
void print_table(const std::vector<row>& rows, bool names)
{
    // The titles are a row like the others, so the same code prints them, and their lengths are
    // the starting widths: a column is never narrower than its title, even when every value under
    // it is shorter.
    row header{"PORT", "NAME", "STATE", "SETTINGS", "ENTRY", {}};
    std::size_t port_width = header.port.size();
    std::size_t name_width = names ? header.name.size() : 0;
    std::size_t state_width = header.state.size();
    std::size_t settings_width = header.settings.size();
    for (const row& r : rows) {
        port_width = std::max(port_width, r.port.size());
        if (names)
            name_width = std::max(name_width, r.name.size());
        state_width = std::max(state_width, r.state.size());
        settings_width = std::max(settings_width, r.settings.size());
    }
    // Prints a row and then its details. The widths are captured by reference and must be final
    // before the first call, which is why all rows are measured in a loop of their own.
    auto line = [&](const row& r) {
        // The * takes its width from an int argument, hence the casts from size_t. The entry comes
        // last and is not padded, so long entries do not widen the table and no line ends in
        // filler.
        std::printf("%-*s  ", int(port_width), r.port.c_str());
        if (names)
            std::printf("%-*s  ", int(name_width), r.name.c_str());
        std::printf("%-*s  %-*s  %s\n", int(state_width), r.state.c_str(), int(settings_width),
                    r.settings.c_str(), r.entry.c_str());
        // The column where ENTRY begins: the widths plus two blanks after each of the port, state
        // and settings columns, which make the 6, and the name column with its own two when shown.
        // Widths of 4, 7 and 15 without names give 4 + 7 + 15 + 6 = 32. A change to the gaps in
        // the formats above has to be made here as well.
        int indent =
            int(port_width + (names ? name_width + 2 : 0) + state_width + settings_width + 6);
        for (const std::string& d : r.details)
            std::printf("%*s%s\n", indent, "", d.c_str());
    };
    line(header);
    for (const row& r : rows)
        line(r);
}

// --commands: the commands said of a port, one a line with what they
// take, for the shell's completion.
int list_commands()
{
    for (const control_verb& verb : control_verbs()) {
        // Verbs that are not said of a port, and those marked as not built, are left out, so the
        // shell does not offer them.
        if (!verb.of_port || !verb.built)
            continue;
        // The first match wins, so the order counts: ports_after is tested before pulse and
        // script, and a verb of either sort that also has ports after it is given as "PORTS
        // OPTIONS". A verb that fits nothing here gets an empty string.
        const char* takes = verb.takes == verb_takes::length     ? "MS"
                            : verb.takes == verb_takes::settings ? "SETTINGS"
                            : verb.takes == verb_takes::on_off   ? "on|off"
                            : verb.ports_after                   ? "PORTS OPTIONS"
                            : verb.takes == verb_takes::pulse    ? "dtr|rts [MS]"
                            : verb.takes == verb_takes::script   ? "OPTIONS"
                                                                 : "";
        // The tab is the separator for the completion to split at, and it is printed only when
        // something follows: a verb that takes a length gives its name, a tab and MS, and one that
        // takes nothing gives its bare name.
        std::printf("%s%s%s\n", verb.name, *takes ? "\t" : "", takes);
    }
    return 0;
}

// Returns the exit status for a wrong command line, so that main can return the call itself. The
// argument goes through printable, since it may hold control bytes that would act on the terminal.
int usage_error(const char* arg)
{
    std::fprintf(stderr, "comdrv: unknown argument '%s'\nTry 'comdrv --help'.\n",
                 printable(arg).c_str());
    return 2;
}

}  // namespace

// Offers the arguments to the hold commands first, then to the commands for a running session;
// what neither claims is an option of the listing or a mistake. Without arguments it fetches the
// table, says where it came from, describes every entry and prints them together, since the widths
// depend on all rows. What is listed goes to standard output and complaints to standard error, so
// a script can read the one without the other.
int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (hold_wanted(args))
        return hold_run(args);
    if (control_wanted(args))
        return control_run(args);
    // The listing takes one argument at most, so the second is the one reported: "comdrv --help x"
    // complains of x and does not print the help.
    if (argc > 2)
        return usage_error(argv[2]);
    if (argc == 2) {
        std::string word = argv[1];
        if (word == "--help" || word == "-h" || word == "help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (word == "--version" || word == "-V" || word == "version") {
            std::fputs(version_text, stdout);
            return 0;
        }
        if (word == "--commands")
            return list_commands();
        return usage_error(argv[1]);
    }

    // Filled by comdrv_table along with the table: where the entries came from, the file if there
    // was one, and two lists of messages. Notes are only passed on, while errors mean that the
    // file is not used at all.
    table_origin origin;
    std::vector<port_entry> table = comdrv_table(&origin);
    switch (origin.source) {
    case table_source::comdrv:
        // This case relies on COMDRV being set, as the source says: getenv returns a null pointer
        // for an unset variable, and a string cannot be made from that.
        std::printf("COMDRV=%s\n", printable(std::getenv("COMDRV")).c_str());
        break;
    case table_source::file:
        std::printf("COMDRV is not set: the ports of %s\n", printable(origin.file).c_str());
        break;
    case table_source::discovery:
        std::printf("COMDRV is not set: the ports found on this machine\n");
        break;
    }

    // Notes do not change the exit status, and the listing goes on after them.
    for (const std::string& note : origin.notes)
        std::fprintf(stderr, "comdrv: %s\n", printable(note).c_str());
    if (!origin.errors.empty()) {
        std::printf("no serial ports: %s is not used (standard error says why)\n",
                    printable(origin.file).c_str());
        // Standard output is buffered when it goes to a file or a pipe, and standard error is not.
        // Without the flush, the errors could come out ahead of the line that announces them when
        // both go to the same place.
        std::fflush(stdout);
        for (const std::string& error : origin.errors)
            std::fprintf(stderr, "comdrv: %s\n", printable(error).c_str());
        return 2;
    }
    // An empty table without errors is a valid answer, so the status is 0. The text depends on the
    // source: only after a search of the machine does it help to suggest naming a port, while an
    // empty variable or file is named as the reason.
    if (table.empty()) {
        if (origin.source == table_source::discovery)
            std::printf("no serial ports found; name one in COMDRV or in a port file "
                        "(see comdrv --help)\n");
        else
            std::printf("no serial ports: %s has no entry\n", origin.source == table_source::comdrv
                                                                  ? "COMDRV"
                                                                  : printable(origin.file).c_str());
        return 0;
    }

    std::vector<row> rows;
    bool names = false;
    // The index is the port number, so entries with errors are kept in their place; leaving one
    // out would shift the number of every port after it. Port 127 is the last without the remark
    // below, and 128 the first with it.
    for (std::size_t i = 0; i < table.size(); ++i) {
        // One named entry is enough to show the NAME column for the whole table; ports without a
        // name have a blank there.
        names = names || !table[i].name.empty();
        rows.push_back(describe(i, table[i]));
        // solkav takes its port number as a signed byte.
        if (i > 127)
            rows.back().details.push_back(
                "solkav cannot reach it: its port numbers go up to 127 (COMDRV=DEVICE solkav)");
    }
    print_table(rows, names);
    // Puts the whole table out before the errors below, for the same reason as the flush above.
    std::fflush(stdout);

    int status = 0;
    // A second pass, after the table is out, names each malformed entry on standard error with its
    // port and text. One bad entry does not hide the others: all rows have been listed, every
    // error is reported, and only the exit status turns to 2.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].error.empty())
            continue;
        std::fprintf(stderr, "%s: %s: %s\n", comdrv_port_prefix(i).c_str(),
                     printable(table[i].text).c_str(), table[i].error.c_str());
        status = 2;
    }
    return status;
}
