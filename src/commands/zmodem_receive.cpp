#include <algorithm>
#include <cstdint>
#include <string>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/command_shell.h"
#include "device/console.h"
#include "pc/scan_codes.h"

// zmodem=auto, zmodem=DIR: the far end's sz has begun a send. The driver
// held its header back; rz gets it on the lent line, run in the download
// directory in lrzsz's restricted mode given twice (no name beginning with
// a dot, none outside the directory), framed as an F5 command would be.
// The keyboard stays with the session: F10 or Ctrl-C ends rz, other keys
// are dropped. Without rz, or without a directory fit to receive into, the
// header is shown as it came, after a note that says why nothing started.
//
// A far end that begins send after send without finishing a file must
// not hold the session in rz: after a receive that brought no complete
// file, the next header is not acted on for a pause, 2 seconds, doubled
// after each such receive up to 64; a complete file ends the pauses.

namespace {

constexpr int first_pause_s = 2;
constexpr int last_pause_s = 64;

int pause_s = 0;                 // the pause after the last receive; 0: none
long long pause_until_ms = 0;    // when a header is acted on again
bool keys_dropped_said = false;  // in this receive

// Keys typed while rz runs: 1 to end it.
int receive_keys()
{
    while (key_ready()) {
        if (key_input_ended())
            return 1;
        int ch = key_read();
        int scan_code = ch == 0 ? key_read() : 0;
        if (ch == 3 || (ch == 0 && scan_code == KEY_F10))
            return 1;
        if (!keys_dropped_said) {
            msg_printf("\nKeys are not sent while rz receives; F10 or Ctrl-C ends it.\n");
            keys_dropped_said = true;
        }
    }
    return 0;
}

// After a receive: a file that came whole ends the pauses; otherwise the
// next pause, said once.
void pace_next(bool complete)
{
    if (complete) {
        pause_s = 0;
        return;
    }
    pause_s = pause_s == 0 ? first_pause_s : std::min(2 * pause_s, last_pause_s);
    pause_until_ms = command_clock_ms() + 1000LL * pause_s;
    msg_printf("\nNo file came whole: a ZMODEM send is not received for %s s.\n",
               std::to_string(pause_s).c_str());
}

}  // namespace

int receive_zmodem()
{
    if (!com_zmodem_begun())
        return 0;
    com_zmodem_release();
    if (pause_s > 0 && command_clock_ms() < pause_until_ms)
        return 1;  // shown as it came
    if (!command_available("rz")) {
        msg_printf("\nZMODEM send not received: no rz on PATH (lrzsz is not installed)\n");
        return 1;
    }
    std::string shown, why;
    int dir = receive_dir(shown, why);
    if (dir < 0) {
        msg_printf("\nZMODEM send not received: %s: %s\n", shown.c_str(), why.c_str());
        return 1;
    }
    long before = receive_dir_count(dir);
    msg_printf("\n===< Dos execute here >===\n");
    msg_printf("ZMODEM receive into %s\n", shown.c_str());
    keys_dropped_said = false;
    int result = receive_execute("rz -R -R <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\"", dir, receive_keys);
    if (result == receive_stopped)
        msg_printf("\nThe command stopped; it was ended, as nothing here could continue it.\n");
    else if (result == receive_ended_by_key)
        msg_printf("\nrz was ended from the keyboard.\n");
    else if (result == receive_cut_off)
        msg_printf("\nrz was ended: the send is longer than the port's zmodemmax= allows.\n");
    pace_next(result == 0 && receive_dir_count(dir) > before);
    receive_dir_done(dir);
    msg_printf("\n++< Return to Terminal >++\n");
    return 1;
}
