#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"
#include "pc/scan_codes.h"

namespace {

// Every received byte and every typed ordinary key goes to an open
// capture, each CR followed by an LF.
void apply_capture_rule(int ch)
{
    if (!capture_is_open())
        return;
    capture_write(ch);
    if (ch == CR && capture_is_open())
        capture_write(LF);
}

// Shows one received byte; returns 1 when there was one.
int receive_one()
{
    if (!com_ready())
        return 0;
    int ch = com_getc();
    screen_putc(ch);
    if (ch == CR)
        screen_putc(LF);
    apply_capture_rule(ch);
    return 1;
}

// Acts on one extended key; returns 0 for F10.
int dispatch(int scan_code)
{
    switch (scan_code) {
    case KEY_F1:
        upload_file();
        break;
    case KEY_F2:
        toggle_capture();
        break;
    case KEY_F5:
        run_dos_command();
        break;
    case KEY_F10:
        return 0;
    case KEY_HOME:
        show_guidance();
        break;
    default:
        break;
    }
    return 1;
}

}  // namespace

void terminal_loop()
{
    msg_printf("\n\t      <<** Terminal mode Start **>>");
    show_guidance();

    int running = 1;
    while (running) {
        int received = receive_one();
        if (!key_ready()) {
            // Nothing moved in this pass: rather than spin, wait until
            // the line or the keyboard has something.
            if (!received)
                wait_for_traffic();
            continue;
        }
        int ch = key_read();
        if (ch != 0) {
            apply_capture_rule(ch);
            if (ch == CR)
                ch = LF;
            send_char(ch);
            continue;
        }
        running = dispatch(key_read());
    }

    if (capture_is_open())
        capture_end();
}
