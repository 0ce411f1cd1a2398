// keys=vt: the PC's extended keys as a VT220/xterm sends them, so that a
// host's shell and editors get their cursor and function keys. The
// session's own keys (F1, F2, F5, F10, Home) get here only after Ctrl-]
// (host_keys.cpp).
#include <cstdio>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"

namespace {

// How a key is written: CSI code ~ (Insert, PgUp, F5-F12); a cursor key,
// CSI final or SS3 final by the cursor-key mode; F1-F4, SS3 final. With a
// modifier all three become CSI code ; modifier final (xterm's form).
enum class form { tilde, cursor, pf };

// One key of the PC keyboard: a function key by its number, or a cursor
// key by its plain code; its codes with Shift, Ctrl or Alt follow from it.
struct vt_key {
    int function;   // 1..12, or 0 for a cursor key
    uint8_t plain;  // the cursor key's code
    form kind;
    int code;
    char final;
};

const vt_key keys[] = {
    {1, 0, form::pf, 1, 'P'},
    {2, 0, form::pf, 1, 'Q'},
    {3, 0, form::pf, 1, 'R'},
    {4, 0, form::pf, 1, 'S'},
    {5, 0, form::tilde, 15, '~'},
    {6, 0, form::tilde, 17, '~'},
    {7, 0, form::tilde, 18, '~'},
    {8, 0, form::tilde, 19, '~'},
    {9, 0, form::tilde, 20, '~'},
    {10, 0, form::tilde, 21, '~'},
    {11, 0, form::tilde, 23, '~'},
    {12, 0, form::tilde, 24, '~'},
    {0, KEY_UP, form::cursor, 1, 'A'},
    {0, KEY_DOWN, form::cursor, 1, 'B'},
    {0, KEY_RIGHT, form::cursor, 1, 'C'},
    {0, KEY_LEFT, form::cursor, 1, 'D'},
    {0, KEY_HOME, form::cursor, 1, 'H'},
    {0, KEY_END, form::cursor, 1, 'F'},
    {0, KEY_INSERT, form::tilde, 2, '~'},
    {0, KEY_DELETE, form::tilde, 3, '~'},
    {0, KEY_PGUP, form::tilde, 5, '~'},
    {0, KEY_PGDN, form::tilde, 6, '~'},
};

uint8_t scan_of(const vt_key& k, key_modifier mod)
{
    return k.function != 0 ? function_key_scan(k.function, mod) : cursor_key_scan(k.plain, mod);
}

// xterm's modifier parameter (1 + Shift 1, Alt 2, Ctrl 4), by the one
// modifier a PC key code tells; 0 for none.
constexpr int modifier_parameter[] = {0, 2, 5, 3};  // plain, Shift, Ctrl, Alt

int cursor_application;  // the host set DECCKM (CSI ? 1 h)

char sequence[16];

// The received escape sequence being watched: after ESC, or inside a CSI.
constexpr int watch_escape = 1;
constexpr int watch_csi = 2;
char csi_marker;       // a private marker (< = > ?) before the parameters, or 0
bool csi_bang;         // the intermediate '!' (CSI ! p is the soft reset)
int csi_param;         // the parameter being read
bool csi_names_mode1;  // a parameter so far was 1

std::string_view write_key(const vt_key& k, int modifier)
{
    int n;
    if (modifier != 0)
        n = k.kind == form::tilde
                ? std::snprintf(sequence, sizeof sequence, "\x1b[%d;%d~", k.code, modifier)
                : std::snprintf(sequence, sizeof sequence, "\x1b[1;%d%c", modifier, k.final);
    else if (k.kind == form::tilde)
        n = std::snprintf(sequence, sizeof sequence, "\x1b[%d~", k.code);
    else if (k.kind == form::pf || cursor_application)
        n = std::snprintf(sequence, sizeof sequence, "\x1bO%c", k.final);
    else
        n = std::snprintf(sequence, sizeof sequence, "\x1b[%c", k.final);
    return std::string_view(sequence, static_cast<size_t>(n));
}

void end_csi_param()
{
    if (csi_param == 1)
        csi_names_mode1 = true;
    csi_param = 0;
}

void end_csi(int final)
{
    end_csi_param();
    if (csi_marker == '?' && csi_names_mode1 && (final == 'h' || final == 'l'))
        cursor_application = final == 'h';
    if (csi_marker == 0 && csi_bang && final == 'p')
        cursor_application = 0;
}

int watch_state;

void watch(int state)
{
    watch_state = state;
    vt_watch_limit = state != 0 ? 0xFF : ESC;
}

}  // namespace

int vt_watch_limit = ESC;

std::string_view vt_key_sequence(int scan_code)
{
    if (scan_code == KEY_SHIFT_TAB)
        return "\x1b[Z";
    if (scan_code == KEY_CTRL_AT)
        return std::string_view("\0", 1);
    // Plain first: a cursor key with Shift has the plain key's code.
    for (key_modifier mod : {key_plain, key_shift, key_ctrl, key_alt})
        for (const vt_key& k : keys)
            if (scan_code == scan_of(k, mod))
                return write_key(k, modifier_parameter[mod]);
    return {};
}

void send_vt_key(int scan_code)
{
    // A sequence that names no PC key (the terminal's answer to a query
    // the host sent, such as a cursor position report) goes on as typed.
    std::string_view sequence =
        scan_code == KEY_UNNAMED ? key_sequence() : vt_key_sequence(scan_code);
    // Sent as to a host that echoes: a sequence holds no line end, and
    // nothing of it is shown; in the far end's character set, as typed
    // keys are.
    int settings = term_echo_off | (com_settings() & term_charset);
    for (char ch : sequence)
        send_char_with(static_cast<unsigned char>(ch), settings);
}

void vt_watch(int ch)
{
    if (ch == ESC) {
        watch(watch_escape);
        return;
    }
    if (watch_state == 0)
        return;
    if (watch_state == watch_escape) {
        watch(0);
        if (ch == '[') {
            watch(watch_csi);
            csi_marker = 0;
            csi_bang = csi_names_mode1 = false;
            csi_param = 0;
        } else if (ch == 'c') {
            cursor_application = 0;  // full reset
        }
        return;
    }
    // Inside a CSI. Other control characters act without ending it, as on
    // a VT220; CAN and SUB cancel it.
    if (ch == 0x18 || ch == SUB || ch >= 0x80) {
        watch(0);
    } else if (ch >= '0' && ch <= '9') {
        if (csi_param < 10000)
            csi_param = csi_param * 10 + (ch - '0');
    } else if (ch == ';') {
        end_csi_param();
    } else if (ch >= '<' && ch <= '?') {
        csi_marker = static_cast<char>(ch);
    } else if (ch == '!') {
        csi_bang = true;
    } else if (ch >= 0x40 && ch <= 0x7E) {
        end_csi(ch);
        watch(0);
    }
}

void vt_watch_reset()
{
    watch(0);
    cursor_application = 0;
}
