// A script's text for the line, sent from another program through the
// session's control socket: the driver queues it, and the session takes
// it where it takes typed keys, sending it as they are sent (echo,
// capture, line ends, Backspace), so that the screen, the capture and the
// line show it as if it had been typed. A piece is sent whole: typed keys
// wait for its end.
#include <algorithm>
#include <cstring>

#include "commands/commands.h"
#include "device/com_port.h"
#include "device/console.h"

namespace {

// The most sent of a piece in one pass of the terminal loop, as an
// upload sends a line at a time.
constexpr size_t pass_max = 512;

bool in_piece;  // a piece has been begun and not finished
// The driver's word that says text may be waiting: the terminal loop
// looks at it each pass, so it is kept at hand.
const int* may_wait = com_script_flag();

// Sends up to `most` bytes of the text due, ending after a CR; 0 when
// none was due.
size_t send_part(size_t most)
{
    const uint8_t* text = nullptr;
    size_t n = com_script_text(&text);
    if (n == 0)
        return 0;
    n = std::min(n, most);
    if (const void* cr = std::memchr(text, CR, n))
        n = static_cast<size_t>(static_cast<const uint8_t*>(cr) - text) + 1;
    // Kept here: sending waits, and the driver's text may go meanwhile.
    uint8_t part[pass_max];
    std::memcpy(part, text, n);
    // As the plain terminal types it, whatever editor the person's keys go
    // to (input=line, input=hex), and with the person's line out of its way.
    line_input_hide();
    for (size_t i = 0; i < n; ++i) {
        type_key_as_typed(part[i]);
        if (com_timed_out()) {
            com_script_taken(i + 1, 1);
            in_piece = false;
            return n;
        }
    }
    in_piece = com_script_taken(n, 0) > 0;
    return n;
}

int script_waiting()
{
    const uint8_t* text = nullptr;
    return com_script_text(&text) > 0;
}

}  // namespace

int script_due()
{
    if (in_piece)
        return 1;
    return *may_wait != 0 && script_waiting() && !key_ready();
}

void script_send_some()
{
    send_part(pass_max);
}

void script_send_all()
{
    while (send_part(pass_max) > 0) {
    }
}

int prompt_key_read()
{
    while (!key_ready() && !key_or_script_wait()) {
        echo_hold();
        script_send_all();
    }
    return key_read();
}
