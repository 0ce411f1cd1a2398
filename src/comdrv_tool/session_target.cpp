// The session of a port number. A farm runs many sessions side by side,
// and a script's BREAK or `send` to the wrong one resets or flashes
// another board: only what the table of this terminal names at N is
// taken, and what the sessions hold is compared by what it is (a tty's
// device number, a server's address), as each session says.
#include "comdrv_tool/session_target.h"

#include <cstdlib>
#include <vector>

#include "comdrv/table/port_table.h"
#include "comdrv_tool/client_sessions.h"

namespace {

// The socket that SOLKAV_CONTROL names, when it is in `dir`: the session
// this command runs under (an F5 command of it).
std::string own_session(const control_dir_handle& dir)
{
    const char* named = std::getenv("SOLKAV_CONTROL");
    if (named == nullptr)
        return {};
    std::string path = named;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.substr(0, slash) != dir.path)
        return {};
    return path.substr(slash + 1);
}

// The sessions on their port `n` that hold what `here` is not, named in
// a refusal: which holds what, and how to reach one.
std::string refusal(const std::string& here, size_t n, const std::string& verb,
                    const std::vector<control_session>& on_port, const control_dir_handle& dir)
{
    std::string port = std::to_string(n);
    std::string held;
    for (const control_session& s : on_port)
        held += (held.empty() ? "" : ", ") + control_printable(s.device) + " (PID " +
                std::to_string(s.pid) + ")";
    std::string which = on_port.size() == 1
                            ? "the session on port " + port + ", which holds another device: "
                            : std::to_string(on_port.size()) + " sessions on port " + port +
                                  ", which hold other devices: ";
    return here + "; nothing was asked of " + which + held + ". To reach " +
           (on_port.size() == 1 ? "that one" : "one") +
           ": SOLKAV_CONTROL=" + control_printable(dir.path + "/" + on_port[0].name) + " comdrv " +
           verb + " ... (comdrv sessions lists the sessions)";
}

std::string pids_of(const std::vector<control_session>& sessions)
{
    std::string text;
    for (const control_session& s : sessions)
        text += (text.empty() ? "PID " : ", PID ") + std::to_string(s.pid);
    return text;
}

}  // namespace

// The session for port `n` among `sessions`, those of the directory
// `to.dir`, as find_session says.
std::string find_among(size_t n, const std::string& label, const std::string& verb,
                       const std::vector<control_session>& sessions, session_target& to)
{
    table_origin origin;
    std::vector<port_entry> table = comdrv_table(&origin);
    std::string port = std::to_string(n);
    std::string nobody = label + ": no solkav session holds this port";
    std::vector<control_session> on_port;
    std::string busy;  // a session that would not say who it is
    for (const control_session& s : sessions) {
        if (s.port >= 0 && static_cast<size_t>(s.port) == n)
            on_port.push_back(s);
        if (busy.empty() && !s.refused.empty())
            busy = s.refused.compare(0, 8, "comdrv: ") == 0 ? s.refused.substr(8) : s.refused;
    }
    // Without the one sought, a busy session may be it: nothing is asked.
    auto not_found = [&busy](const std::string& why) { return busy.empty() ? why : busy; };

    if (n < table.size()) {
        const port_entry& entry = table[n];
        if (!entry.error.empty())
            return label + ": " + entry.error;
        // Something not this user's where the session would be is said.
        std::string base = control_name(static_cast<unsigned>(n), entry);
        for (const std::string& name : control_names(to.dir, base))
            if (control_probe(to.dir, name, false) == control_socket::foreign)
                return to.dir.path + "/" + name +
                       (to.dir.service ? " is not the service's control socket; not used"
                                       : " is not this user's control socket; not used");
        std::string identity = control_identity(entry);
        std::string own = own_session(to.dir);
        std::vector<control_session> holding;
        for (const control_session& s : sessions) {
            bool same = s.identity == identity;
            // A loopback plug is only ever the session's own.
            if (entry.kind == port_kind::loop)
                same = same && s.name == own && s.port >= 0 && static_cast<size_t>(s.port) == n;
            if (same)
                holding.push_back(s);
        }
        // A session attached to a hold of the port is the one asked: the
        // terminal's settings are its own, and it asks the hold for the
        // line's.
        if (holding.size() == 2 && holding[0].hold != holding[1].hold) {
            to.name = holding[0].hold ? holding[1].name : holding[0].name;
            return {};
        }
        // Two sessions on one server: the one with the port's own name.
        for (const control_session& s : holding)
            if (s.name == base || holding.size() == 1) {
                to.name = s.name;
                return {};
            }
        if (holding.size() > 1)
            return label + ": " + std::to_string(holding.size()) + " sessions hold this port (" +
                   pids_of(holding) +
                   "); from an F5 command of one, comdrv without N reaches its own";
        if (on_port.empty())
            return not_found(nobody);
        return not_found(refusal(label + " here is " + control_printable(entry.text) +
                                     ", which no solkav session holds",
                                 n, verb, on_port, to.dir));
    }
    // The table cannot say what port N is: refused, so nothing is told.
    if (!origin.errors.empty()) {
        std::string why = control_printable(origin.errors[0]);
        if (on_port.empty())
            return why + "; and no session on port " + port + " (comdrv sessions lists them)";
        return refusal(why, n, verb, on_port, to.dir);
    }
    if (on_port.size() == 1) {
        to.name = on_port[0].name;
        return {};
    }
    if (on_port.size() > 1)
        return label + ": " + std::to_string(on_port.size()) + " sessions run on their port " +
               port + " (" + pids_of(on_port) + "); comdrv sessions lists them";
    return not_found("no port " + port +
                     " in the table (comdrv lists it), and no session on port " + port +
                     " (comdrv sessions lists them)");
}

std::string find_session(size_t n, const std::string& label, const std::string& verb,
                         session_target& to)
{
    std::string nobody = label + ": no solkav session holds this port";
    std::string error;
    bool missing = false;
    std::string why = nobody;
    if (control_dir_open(false, to.dir, error, &missing))
        why = find_among(n, label, verb, control_sessions(to.dir), to);
    else if (!missing)
        why = error;
    if (why.empty())
        return why;
    // Then the holds of the service, which the user's own come before.
    session_target served;
    std::vector<control_session> sessions = control_service_sessions(to.dir, served.dir);
    std::string served_why = nobody;
    if (!sessions.empty())
        served_why = find_among(n, label, verb, sessions, served);
    if (served_why.empty()) {
        control_dir_close(to.dir);
        to = served;
        return {};
    }
    control_dir_close(served.dir);
    // Nothing of the user's own: what the service's directory says.
    return why == nobody ? served_why : why;
}
