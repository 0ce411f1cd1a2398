// A serial port behind a telnet server that speaks COM-PORT-CONTROL
// (RFC 2217), such as ser2net's telnet(rfc2217) accepter.
//
// Telnet needs are kept to the least that carries every byte value: binary
// mode both ways, suppress go-ahead, and the COM-PORT option itself; every
// other option is refused.
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <vector>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/kinds/telnet_link.h"

namespace {

// COM-PORT-OPTION commands as the client sends them; the server's answers
// and notifications carry the code plus 100.
constexpr uint8_t set_baudrate = 1, set_datasize = 2, set_parity = 3, set_stopsize = 4,
                  set_control = 5, notify_modemstate = 7, set_modemstate_mask = 11;
constexpr uint8_t server_code = 100;
// NOTIFY-MODEMSTATE bits: the lines, and (low nibble) their changes.
constexpr uint8_t modem_cd = 0x80, modem_ri = 0x40, modem_dsr = 0x20, modem_cts = 0x10;
// Every line and every change is asked for, so that the last notification
// tells the state of all four inputs.
constexpr uint8_t modem_mask_all = 0xff;
// SET-CONTROL values.
constexpr uint32_t control_break_on = 5, control_break_off = 6, control_dtr_on = 8,
                   control_dtr_off = 9, control_rts_on = 11, control_rts_off = 12;

using q = telnet_q;

struct setting {
    uint8_t command;
    uint32_t requested;
    bool answered = false;
    uint32_t actual = 0;
};

struct rfc2217_port {
    telnet_link link;

    const port_entry* entry = nullptr;      // while opening
    const open_context* context = nullptr;  // while opening
    bool settings_sent = false;
    std::vector<setting> settings;  // those of the last batch sent
    int cts = 1;                    // high until the server tells otherwise
    int modem_state = -1;           // the last NOTIFY-MODEMSTATE; -1 none yet
    int dtr = -1, rts = -1;         // as the server last answered; -1 not known
};

void owe(rfc2217_port& p, std::initializer_list<uint8_t> bytes)
{
    p.link.owed.insert(p.link.owed.end(), bytes);
}

// A subnegotiation with its value bytes escaped.
void owe_sb(rfc2217_port& p, uint8_t command, const uint8_t* value, size_t n)
{
    owe(p, {IAC, SB, opt_com_port, command});
    for (size_t i = 0; i < n; ++i) {
        p.link.owed.push_back(value[i]);
        if (value[i] == IAC)
            p.link.owed.push_back(IAC);
    }
    owe(p, {IAC, SE});
}

// A command whose answer is waited for unless `answered` is false.
void ask(rfc2217_port& p, uint8_t command, uint32_t value, size_t width, bool answered = true)
{
    uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
                        uint8_t(value)};
    owe_sb(p, command, bytes + 4 - width, width);
    if (answered)
        p.settings.push_back(setting{command, value});
}

// SET-CONTROL carries several things, told apart by the value's range:
// outbound flow control, BREAK, DTR, RTS, inbound flow control. An answer
// belongs to the request of its own range.
int control_group(uint32_t value)
{
    return value <= 3 ? 0 : value <= 6 ? 1 : value <= 9 ? 2 : value <= 12 ? 3 : 4;
}

uint32_t parity_code(char parity)
{
    switch (parity) {
    case 'O': return 2;
    case 'E': return 3;
    case 'M': return 4;
    case 'S': return 5;
    default: return 1;
    }
}

uint32_t control_code(flow_control flow)
{
    switch (flow) {
    case flow_control::xonxoff: return 2;
    case flow_control::rtscts: return 3;
    default: return 1;
    }
}

void ask_line_settings(rfc2217_port& p, const port_entry& e)
{
    if (e.speed != 0)
        ask(p, set_baudrate, static_cast<uint32_t>(e.speed), 4);
    if (e.data_bits != 0) {
        ask(p, set_datasize, static_cast<uint32_t>(e.data_bits), 1);
        ask(p, set_parity, parity_code(e.parity), 1);
        ask(p, set_stopsize, static_cast<uint32_t>(e.stop_bits), 1);
    }
    if (e.flow != flow_control::unset)
        ask(p, set_control, control_code(e.flow), 1);
    // The modem lines the entry sets, before any data: at the open this
    // follows the negotiation at once.
    if (e.dtr != line_level::unset)
        ask(p, set_control, e.dtr == line_level::on ? control_dtr_on : control_dtr_off, 1);
    if (e.rts != line_level::unset)
        ask(p, set_control, e.rts == line_level::on ? control_rts_on : control_rts_off, 1);
}

// What the entry sets, and the modem-state notifications.
void send_settings(rfc2217_port& p)
{
    p.settings_sent = true;
    if (p.entry != nullptr)
        ask_line_settings(p, *p.entry);
    ask(p, set_modemstate_mask, modem_mask_all, 1, false);
}

void on_enabled(void* user, uint8_t opt)
{
    auto& p = *static_cast<rfc2217_port*>(user);
    if (opt == opt_com_port && !p.settings_sent)
        send_settings(p);
}

void on_subnegotiation(void* user, const uint8_t* sb, size_t sb_len)
{
    auto& p = *static_cast<rfc2217_port*>(user);
    if (sb_len < 2 || sb[0] != opt_com_port)
        return;
    uint8_t code = sb[1];
    const uint8_t* value = sb + 2;
    size_t n = sb_len - 2;
    if (code == server_code + notify_modemstate && n == 1) {
        p.modem_state = value[0];
        p.cts = (value[0] & modem_cts) != 0;
        return;
    }
    if (code == server_code + set_control && n == 1) {
        if (value[0] == control_dtr_on || value[0] == control_dtr_off)
            p.dtr = value[0] == control_dtr_on;
        if (value[0] == control_rts_on || value[0] == control_rts_off)
            p.rts = value[0] == control_rts_on;
    }
    for (setting& s : p.settings) {
        if (code != server_code + s.command || s.answered)
            continue;
        size_t width = s.command == set_baudrate ? 4 : 1;
        if (n != width)
            return;
        uint32_t actual = 0;
        for (size_t i = 0; i < n; ++i)
            actual = actual << 8 | value[i];
        if (s.command == set_control && control_group(actual) != control_group(s.requested))
            continue;
        s.answered = true;
        s.actual = actual;
        return;
    }
}

// The options and the settings have their answers.
bool negotiated(void* pp)
{
    const rfc2217_port& p = *static_cast<const rfc2217_port*>(pp);
    if (!telnet_link_basics_settled(p.link) || !telnet_settled(p.link.telnet.us[opt_com_port]))
        return false;
    for (const setting& s : p.settings)
        if (!s.answered)
            return false;
    return true;
}

std::string shown(uint8_t command, uint32_t value)
{
    static const char* const parities[] = {"?", "N", "O", "E", "M", "S"};
    static const char* const stops[] = {"?", "1", "2", "1.5"};
    static const char* const flows[] = {"?", "none", "xonxoff", "rtscts"};
    // BREAK, DTR and RTS: the request for the state, on, off.
    static const char* const states[] = {"?", "on", "off"};
    if (command == set_parity && value < 6)
        return parities[value];
    if (command == set_stopsize && value < 4)
        return stops[value];
    if (command == set_control && value < 4)
        return flows[value];
    if (command == set_control && value <= 12)
        return states[(value - 4) % 3];
    return std::to_string(value);
}

const char* setting_name(uint8_t command, uint32_t value)
{
    switch (command) {
    case set_baudrate: return "speed";
    case set_datasize: return "data bits";
    case set_parity: return "parity";
    case set_stopsize: return "stop bits";
    default: break;
    }
    static const char* const controls[] = {"flow control", "BREAK", "DTR", "RTS",
                                           "inbound flow control"};
    return controls[control_group(value)];
}

// "speed 115200 requested (actual 9600)"
std::string answer_line(const setting& s)
{
    std::string line = std::string(setting_name(s.command, s.requested)) + " " +
                       shown(s.command, s.requested) + " requested (";
    return line + (s.answered ? "actual " + shown(s.command, s.actual) : "no answer") + ")";
}

// After the wait at open: the settings the server did not take as asked.
void report_settings(const rfc2217_port& p)
{
    const port_entry& e = *p.entry;
    bool has_settings = comdrv_has_line_settings(e);
    if (p.link.telnet.us[opt_com_port] != q::yes) {
        if (has_settings)
            open_warn(*p.context, p.link.telnet.us[opt_com_port] == q::no
                                      ? "the server refused COM-PORT-CONTROL: settings not sent"
                                      : "no answer to COM-PORT-CONTROL: settings not sent");
        return;
    }
    for (const setting& s : p.settings)
        if (!s.answered || s.actual != s.requested)
            open_warn(*p.context, answer_line(s));
}

void* rfc2217_open(const port_entry& entry, const open_context& context, std::string& error,
                   int timeout_ms)
{
    auto* port = new (std::nothrow) rfc2217_port;
    if (port == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    telnet_link& l = port->link;
    long long start = 0, watched = 0;
    if (!telnet_link_connect(l, entry, context, timeout_ms, error, start, watched)) {
        delete port;
        return nullptr;
    }
    // A refusal seen late before is watched for even past the time given.
    long long deadline = std::max(start + timeout_ms, watched);
    port->entry = &entry;
    port->context = &context;
    telnet_codec& t = l.telnet;
    t.offer_us[opt_binary] = t.offer_us[opt_sga] = t.offer_us[opt_com_port] = true;
    t.accept_him[opt_binary] = t.accept_him[opt_sga] = true;
    t.on_subnegotiation = on_subnegotiation;
    t.on_enabled = on_enabled;
    t.user = port;
    // Until the options and the settings have their answers, or the time
    // is up; the answers still behind data past what the receive buffer
    // takes count as missing.
    telnet_link_request_basics(l);
    telnet_request_us(t, opt_com_port);
    bool ok = telnet_link_negotiate(l, watched, deadline, negotiated, port, error);
    if (ok)
        report_settings(*port);
    port->entry = nullptr;
    port->context = nullptr;
    if (!ok) {
        telnet_link_close(l);
        delete port;
        return nullptr;
    }
    return port;
}

long rfc2217_read(void* p, uint8_t* buf, size_t n)
{
    return telnet_link_read(static_cast<rfc2217_port*>(p)->link, buf, n);
}

long rfc2217_write(void* p, const uint8_t* buf, size_t n)
{
    return telnet_link_write(static_cast<rfc2217_port*>(p)->link, buf, n);
}

int rfc2217_cts(void* p)
{
    return static_cast<rfc2217_port*>(p)->cts;
}

int rfc2217_fd(void* p)
{
    return static_cast<rfc2217_port*>(p)->link.fd;
}

// Half of a doubled IAC the socket did not take yet.
int rfc2217_holding(void* p)
{
    return telnet_link_holding(static_cast<rfc2217_port*>(p)->link);
}

// TCP's own flow control holds the server back.
int rfc2217_pauses_sender(void*)
{
    return 1;
}

int rfc2217_not_reading(void* p)
{
    return telnet_link_owes_too_much(static_cast<rfc2217_port*>(p)->link);
}

void rfc2217_close(void* pp)
{
    auto* p = static_cast<rfc2217_port*>(pp);
    telnet_link_close(p->link);
    delete p;
}

// Line control: COM-PORT-CONTROL commands, sent at once; the driver's
// reads take the answers in.

std::string com_port_refused(const rfc2217_port& p)
{
    if (p.link.telnet.us[opt_com_port] != q::yes)
        return "the server does not take COM-PORT-CONTROL";
    return {};
}

// Sends what is owed now; the reason when the connection failed.
std::string send_now(rfc2217_port& p)
{
    return telnet_link_pay(p.link) ? std::string() : std::strerror(errno);
}

std::string rfc2217_set_break(void* pp, bool on)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    std::string refused = com_port_refused(p);
    if (!refused.empty())
        return refused;
    ask(p, set_control, on ? control_break_on : control_break_off, 1, false);
    return send_now(p);
}

// A server that refused COM-PORT-CONTROL still takes telnet's own BREAK;
// one that took it is asked through RFC 2217 (set_break).
std::string rfc2217_break_signal(void* pp, long, bool& used, std::string& note)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    used = !com_port_refused(p).empty();
    if (!used)
        return {};
    telnet_break(p.link.telnet);
    std::string error = send_now(p);
    if (error.empty())
        note = "BREAK sent as telnet IAC BRK, not asked through RFC 2217: the server does not "
               "take COM-PORT-CONTROL";
    return error;
}

std::string rfc2217_configure(void* pp, const port_entry& change, std::string&)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    std::string refused = com_port_refused(p);
    if (!refused.empty())
        return refused;
    p.settings.clear();
    ask_line_settings(p, change);
    return send_now(p);
}

std::string rfc2217_set_line(void* pp, unsigned line, bool on)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    std::string refused = com_port_refused(p);
    if (!refused.empty())
        return refused;
    p.settings.clear();
    uint32_t value = line == TIOCM_DTR ? (on ? control_dtr_on : control_dtr_off)
                                       : (on ? control_rts_on : control_rts_off);
    ask(p, set_control, value, 1);
    return send_now(p);
}

// The inputs as the last notification gave them; the outputs as the
// server last answered for them.
std::string rfc2217_modem_lines(void* pp, unsigned& lines, unsigned& known)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    std::string refused = com_port_refused(p);
    if (!refused.empty())
        return refused;
    lines = known = 0;
    if (p.modem_state >= 0) {
        known |= TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;
        if (p.modem_state & modem_cts)
            lines |= TIOCM_CTS;
        if (p.modem_state & modem_dsr)
            lines |= TIOCM_DSR;
        if (p.modem_state & modem_cd)
            lines |= TIOCM_CD;
        if (p.modem_state & modem_ri)
            lines |= TIOCM_RI;
    }
    if (p.dtr >= 0)
        known |= TIOCM_DTR;
    if (p.dtr > 0)
        lines |= TIOCM_DTR;
    if (p.rts >= 0)
        known |= TIOCM_RTS;
    if (p.rts > 0)
        lines |= TIOCM_RTS;
    return {};
}

int rfc2217_answers(void* pp, bool last_call, std::string& text)
{
    auto& p = *static_cast<rfc2217_port*>(pp);
    bool all = std::all_of(p.settings.begin(), p.settings.end(),
                           [](const setting& s) { return s.answered; });
    if (!all && !last_call)
        return 0;
    text.clear();
    bool as_asked = true;
    for (const setting& s : p.settings) {
        text += answer_line(s) + "\n";
        as_asked &= s.answered && s.actual == s.requested;
    }
    return as_asked ? 1 : 2;
}

}  // namespace

const port_ops rfc2217_port_ops = {"rfc2217",         rfc2217_open,      rfc2217_read,
                                   rfc2217_write,     rfc2217_cts,       rfc2217_fd,
                                   rfc2217_close,     rfc2217_holding,   rfc2217_pauses_sender,
                                   rfc2217_set_break, rfc2217_configure, rfc2217_modem_lines,
                                   rfc2217_set_line,  rfc2217_answers,   rfc2217_not_reading,
                                   nullptr,           nullptr,           rfc2217_break_signal};
