// keys=vt: the session's own keys (F1, F2, F5, F10, Home) sent to the
// host, each as Ctrl-] and then the key.
//
// A prefix key rather than a modifier: terminal emulators and desktops
// take Alt and Shift with function keys for themselves (Alt-F2, Alt-F10,
// Shift-F10) and keys=vt already sends the keys held with them, while a
// control character reaches the program through every terminal emulator,
// tmux and screen. Ctrl-] is telnet's escape key, which a host's
// programs hardly ever want; Ctrl-] twice sends one. Ctrl-] before any
// other key sends both as typed, so nothing typed is lost.
#include "commands/commands.h"
#include "device/com_port.h"
#include "pc/scan_codes.h"
#include "pc/serial_service.h"

namespace {

bool held;  // Ctrl-] was typed and waits for its key

bool session_key(int scan_code)
{
    return scan_code == KEY_F1 || scan_code == KEY_F2 || scan_code == KEY_F5 ||
           scan_code == KEY_F10 || scan_code == KEY_HOME;
}

}  // namespace

int host_key_chord(int ch, int scan_code, void (*type_key)(int ch))
{
    if (!(com_settings() & term_vt_keys)) {
        held = false;
        return 0;
    }
    if (!held) {
        held = ch == host_key_prefix;
        return held;
    }
    held = false;
    if (ch == 0 && session_key(scan_code)) {
        send_vt_key(scan_code);
        return 1;
    }
    type_key(host_key_prefix);
    return ch == host_key_prefix;
}
