// What the control socket answers before any request runs: who the
// program is, and how a request line is read; and how what waits for a
// client that stays connected is written out.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "comdrv/control/control.h"
#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/control/control_path.h"
#include "comdrv/control/control_send.h"
#include "comdrv/kinds/usb_form.h"
#include "comdrv/port_access.h"
#include "comdrv/table/control_verbs.h"

// Who the program is, for `comdrv sessions` and for a client that looks
// for the session on a port number: the port, its device as the entry
// names it, and what that device is (control_identity); a hold says so
// after them.
std::string control_who(uint16_t port_number, const port_entry& port_entry_now)
{
    control_target t;
    bool known = comdrv_control_target(port_number, t);
    const port_entry& e = known ? t.entry : port_entry_now;
    std::string device;
    switch (e.kind) {
    case port_kind::tty: {
        device = e.device;
        char real[4096];
        if (realpath(tty_device_path(e.device).c_str(), real) != nullptr && device != real)
            device += std::string(" (") + real + ")";
        break;
    }
    case port_kind::loop: device = "loop"; break;
    case port_kind::tcp:
    case port_kind::rfc2217:
    case port_kind::telnet: {
        std::string host = e.host.find(':') != std::string::npos ? "[" + e.host + "]" : e.host;
        const char* kind = e.kind == port_kind::tcp      ? "tcp:"
                           : e.kind == port_kind::telnet ? "telnet:"
                                                         : "rfc2217:";
        device = kind + host + ":" + e.service;
        break;
    }
    }
    // A port not open now says so in a field of its own; a hold says so
    // in the one after it.
    std::string gone = known && *t.gone != 0 ? std::string("\t") + t.gone : "";
    if (control_is_hold())
        gone += (gone.empty() ? "\t" : "") + std::string("\thold");
    return std::to_string(port_number) + "\t" + device + "\t" + control_identity(e) + gone + "\n";
}

// How many bytes follow the request line: a send's text, an expect's
// patterns ("send N", "expect B MS Q G L N"); 0 for the others, -1 when the
// count is not one of the bounds.
long control_payload_size(const std::string& line)
{
    size_t space = line.rfind(' ');
    bool send = line.compare(0, 5, "send ") == 0;
    if ((!send && line.compare(0, 7, "expect ") != 0) || space == std::string::npos)
        return 0;
    std::string count = line.substr(space + 1);
    if (count.empty() || count.size() > 6 ||
        count.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long n = std::stol(count);
    long most = static_cast<long>(send ? send_piece_max : expect_payload_max);
    return n >= 1 && n <= most ? n : -1;
}

// The command a request line names, as the tool's table has it; nullptr
// for one the table does not say of a port.
const control_verb* control_verb_of(const std::string& line)
{
    const control_verb* verb = control_verb_named(std::string_view(line).substr(0, line.find(' ')));
    return verb != nullptr && verb->of_port ? verb : nullptr;
}

bool control_stays(const std::string& line)
{
    const control_verb* verb = control_verb_of(line);
    // A watch and an attach may come alone; a send and an expect bring
    // their counts.
    return verb != nullptr && verb->stays && verb->built &&
           (line.find(' ') != std::string::npos || line == "watch" || line == "attach");
}

namespace {
control_release_fn release_hold;  // set when the program is a hold
}  // namespace

void control_serve_hold(control_release_fn release)
{
    release_hold = release;
}

bool control_is_hold()
{
    return release_hold != nullptr;
}

int control_release(uint16_t port, bool force, std::string& text)
{
    if (release_hold == nullptr) {
        text = comdrv_port_prefix(port) + ": not held: a session uses it\n";
        return 2;
    }
    return release_hold(force, text);
}

bool control_client_flush(int id, std::string& pending)
{
    size_t at = 0;
    while (at < pending.size()) {
        ssize_t n = send(control_client_fd(id), pending.data() + at, pending.size() - at,
                         MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    pending.erase(0, at);
    if (pending.empty() && pending.capacity() > 64 * 1024)
        std::string().swap(pending);
    return true;
}
