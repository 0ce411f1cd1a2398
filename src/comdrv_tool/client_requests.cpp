// The control client. The request is checked here first, so that a typing
// slip is answered at once with the usage, and again by the session, which
// trusts no client.
//
// The socket is used only when it is this user's and a session of this
// user answers on it: a socket someone else made in its place gets no
// request.
#include "comdrv_tool/client_requests.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comdrv/control/control_path.h"
#include "comdrv/control/control_request.h"
#include "comdrv/table/control_verbs.h"
#include "comdrv/table/port_table.h"
#include "comdrv/table/ports_file.h"
#include "comdrv_tool/client_scripts.h"
#include "comdrv_tool/client_sessions.h"
#include "comdrv_tool/session_target.h"
#include "comdrv_tool/tool_errors.h"
#include "os/home_path.h"

namespace {

bool is_number(const std::string& s)
{
    if (s.empty() || s.size() > 3)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// A command said of a port, built or reserved.
bool is_verb(const std::string& s)
{
    const control_verb* verb = control_verb_named(s);
    return verb != nullptr && verb->of_port;
}

// The request line, or "" with the exit status of a usage error in `status`.
std::string request_of(const std::vector<std::string>& words, int& status)
{
    const std::string& verb = words[0];
    verb_takes takes = control_verb_named(verb)->takes;
    size_t extra = words.size() - 1;
    if (takes == verb_takes::length) {
        if (extra > 1)
            return status = tool_usage("break takes one length in milliseconds"), "";
        if (extra == 0)
            return "break " + std::to_string(control_break_default_ms);
        const std::string& ms = words[1];
        bool ok = !ms.empty() && ms.size() <= 5 && ms[0] != '0' &&
                  ms.find_first_not_of("0123456789") == std::string::npos &&
                  std::stol(ms) <= control_break_max_ms;
        if (!ok)
            return status = tool_usage("break: the length is 1 to " +
                                       std::to_string(control_break_max_ms) +
                                       " milliseconds, not '" + control_printable(ms) + "'"),
                   "";
        return "break " + ms;
    }
    if (takes == verb_takes::settings) {
        if (extra == 0)
            return status = tool_usage("set needs settings, as in: comdrv set 115200,8N1"), "";
        std::string settings;
        for (size_t i = 1; i < words.size(); ++i)
            settings += (i > 1 ? "," : "") + words[i];
        port_entry check;
        size_t at = 0;
        for (;;) {
            size_t end = settings.find(',', at);
            std::string one =
                settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string error = comdrv_apply_setting(check, one);
            if (!error.empty())
                return status = tool_usage("set: " + error), "";
            // The session has a directory of its own: a log named from
            // here is named by its whole path.
            if (comdrv_is_log_setting(one) && one.find('=') == 3 && !check.log.empty() &&
                check.log[0] != '/' && !home_relative(check.log)) {
                char here[4096];
                if (getcwd(here, sizeof here) != nullptr) {
                    std::string whole = "log=" + std::string(here) + "/" + check.log;
                    settings.replace(at, one.size(), whole);
                    end = end == std::string::npos ? end : at + whole.size();
                }
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return "set " + settings;
    }
    if (takes == verb_takes::pulse) {
        bool ok = extra >= 1 && extra <= 2 && (words[1] == "dtr" || words[1] == "rts");
        if (!ok)
            return status = tool_usage("pulse takes dtr or rts, then a length in milliseconds"), "";
        if (extra == 1)
            return "pulse " + words[1] + " " + std::to_string(control_pulse_default_ms);
        const std::string& ms = words[2];
        bool length = !ms.empty() && ms.size() <= 5 && ms[0] != '0' &&
                      ms.find_first_not_of("0123456789") == std::string::npos &&
                      std::stol(ms) <= control_break_max_ms;
        if (!length)
            return status = tool_usage("pulse: the length is 1 to " +
                                       std::to_string(control_break_max_ms) +
                                       " milliseconds, not '" + control_printable(ms) + "'"),
                   "";
        return "pulse " + words[1] + " " + ms;
    }
    if (takes == verb_takes::nothing) {
        if (extra > 0)
            return status = tool_usage(verb + " takes no argument"), "";
        return verb;
    }
    if (extra != 1 || (words[1] != "on" && words[1] != "off"))
        return status = tool_usage(verb + " takes on or off"), "";
    return verb + " " + words[1];
}

// How long the answer may take: a BREAK's length, a far end's answers,
// and the time to be heard at all.
int answer_time_ms(const std::string& request)
{
    long ms = 5000;
    if (request.compare(0, 6, "break ") == 0)
        ms += std::stol(request.substr(6));
    // A pulse's two halves may each wait for a far end's answer.
    if (request.compare(0, 6, "pulse ") == 0)
        ms += std::stol(request.substr(10)) + 2 * control_answer_wait_ms;
    if (request.compare(0, 4, "set ") == 0 || request.compare(0, 4, "dtr ") == 0 ||
        request.compare(0, 4, "rts ") == 0)
        ms += control_answer_wait_ms;
    return static_cast<int>(ms);
}

// The port that NAME names in the table in force: "" with its number in
// `n`, else why there is none.
std::string port_of_name(const std::string& name, size_t& n)
{
    table_origin origin;
    std::vector<port_entry> table = comdrv_table(&origin);
    for (n = 0; n < table.size(); ++n)
        if (table[n].name == name)
            return {};
    if (!origin.errors.empty())
        return control_printable(origin.errors[0]);
    std::string where = origin.source == table_source::file ? origin.file
                        : origin.source == table_source::comdrv
                            ? "COMDRV (names are given in a port file only)"
                            : "the table (no port file: the ports found on this machine)";
    return "no port named " + control_printable(name) + " in " + control_printable(where) +
           "; comdrv lists the table";
}

// 1 when `word` names a port of the table in force.
bool is_port_name(const std::string& word)
{
    if (!ports_file_is_name(word))
        return false;
    for (const port_entry& entry : comdrv_table())
        if (entry.name == word)
            return true;
    return false;
}

// The port a word names: a number, or a name in the port file; "" with
// its number and how messages name it, else why there is none.
std::string port_of_word(const std::string& word, size_t& n, std::string& label)
{
    if (is_number(word)) {
        n = std::stoul(word);
        label = "port " + word;
        return {};
    }
    std::string why = port_of_name(word, n);
    label = "port " + std::to_string(n) + " (" + word + ")";
    return why;
}

// The one session's port as it says itself, for the prefix of its lines.
std::string own_port(const session_target& to)
{
    bool gone = false;
    std::string error, reply;
    int fd = control_connect(to.dir, to.name, gone, error);
    if (fd < 0)
        return to.name;
    int got = control_exchange(fd, "session", reply, 5000);
    close(fd);
    size_t digits = reply.find_first_not_of("0123456789", 1);
    if (got < 0 || reply.empty() || reply[0] != '0' || digits == 1 || digits == std::string::npos)
        return to.name;
    return reply.substr(1, digits - 1);
}

// comdrv watch N [N...]: the session of each port, found as for every
// command and all before any is asked, watched at once.
int watch_ports(const script_plan& plan)
{
    std::vector<session_target> targets(plan.ports.size());
    std::vector<std::string> labels(plan.ports.size());
    auto done = [&targets](int status) {
        for (session_target& t : targets)
            control_dir_close(t.dir);
        return status;
    };
    for (size_t i = 0; i < plan.ports.size(); ++i) {
        size_t n = 0;
        std::string why = port_of_word(plan.ports[i], n, labels[i]);
        if (why.empty())
            why = find_session(n, labels[i], "watch", targets[i]);
        if (!why.empty())
            return done(tool_fail(why));
        for (size_t j = 0; j < i; ++j)
            if (targets[j].name == targets[i].name && targets[j].dir.path == targets[i].dir.path)
                return done(
                    tool_fail("watch: " + labels[j] + " and " + labels[i] + " are one session's"));
    }
    std::vector<watch_port> ports;
    for (size_t i = 0; i < plan.ports.size(); ++i) {
        session_target& to = targets[i];
        std::string nobody = labels[i] + ": no solkav session holds this port";
        ports.push_back({control_printable(plan.ports[i]), [&to, nobody]() -> int {
                             bool gone = false;
                             std::string error;
                             int fd = control_connect(to.dir, to.name, gone, error);
                             if (fd < 0)
                                 tool_fail(gone ? nobody : error);
                             return fd;
                         }});
    }
    return done(script_watch(plan, ports));
}

}  // namespace

bool control_wanted(const std::vector<std::string>& args)
{
    if (args.empty())
        return false;
    if (is_number(args[0]) || is_verb(args[0]) || args[0] == "sessions")
        return true;
    // A name before a command, or alone when the table has it.
    return (args.size() > 1 && is_verb(args[1]) && ports_file_is_name(args[0])) ||
           is_port_name(args[0]);
}

int control_run(const std::vector<std::string>& args)
{
    std::vector<std::string> words = args;
    if (words[0] == "sessions") {
        if (words.size() > 1)
            return tool_usage("sessions takes no argument");
        return control_list_sessions();
    }
    std::string label;
    size_t n = 0;
    if (is_number(words[0])) {
        n = std::stoul(words[0]);
        label = "port " + words[0];
    } else if (!is_verb(words[0]) && words[0] != "sessions") {
        std::string why = port_of_name(words[0], n);
        if (!why.empty())
            return tool_fail(why);
        label = "port " + std::to_string(n) + " (" + words[0] + ")";
    }
    if (!label.empty()) {
        words.erase(words.begin());
        if (words.empty())
            return tool_usage("what for " + label + "? " + control_port_verbs_text());
    }
    if (!is_verb(words[0]))
        return tool_usage(words[0] == "sessions"
                              ? "sessions takes no port number"
                              : "unknown command '" + control_printable(words[0]) + "'");
    const control_verb& verb = *control_verb_named(words[0]);
    if (!verb.built)
        return tool_fail(control_verb_reserved(verb));
    int status = 0;
    script_plan plan;
    bool script = verb.takes == verb_takes::script;
    std::string request;
    if (script) {
        status = script_prepare(words, plan);
        if (status != 0)
            return status;
        if (!plan.ports.empty() && !label.empty())
            return tool_usage("watch: name the ports after watch, or one before it, not both");
        if (!plan.ports.empty())
            return watch_ports(plan);
    } else {
        request = request_of(words, status);
        if (request.empty())
            return status;
    }

    session_target to;
    std::string nobody;
    if (!label.empty()) {
        std::string why = find_session(n, label, words[0], to);
        if (!why.empty())
            return tool_fail(why);
        nobody = label + ": no solkav session holds this port";
    } else {
        const char* named = std::getenv("SOLKAV_CONTROL");
        if (named == nullptr || *named == '\0')
            return tool_fail(words[0] +
                             ": not run from a solkav session (SOLKAV_CONTROL is not set); "
                             "name the port: comdrv N " +
                             words[0]);
        nobody = std::string("the session of SOLKAV_CONTROL (") + named + ") is gone";
        std::string error;
        bool missing = false;
        if (!control_dir_of(named, to.dir, to.name, error, missing))
            return tool_fail(missing ? nobody : error);
    }

    if (script) {
        auto connect = [&]() -> int {
            bool gone = false;
            std::string error;
            int fd = control_connect(to.dir, to.name, gone, error);
            if (fd < 0) {
                tool_fail(gone ? nobody : error);
                return -1;
            }
            return fd;
        };
        // The prefix of a watch's lines: the port as named here.
        std::string name;
        if (plan.verb == "watch" && plan.prefix)
            name = label.empty() ? own_port(to) : control_printable(args[0]);
        int result = plan.verb == "send"     ? script_send(plan, connect)
                     : plan.verb == "expect" ? script_expect(plan, connect)
                     : plan.verb == "attach" ? script_attach(plan, connect)
                                             : script_watch(plan, {{name, connect}});
        control_dir_close(to.dir);
        return result;
    }

    bool gone = false;
    std::string error;
    int fd = control_connect(to.dir, to.name, gone, error);
    control_dir_close(to.dir);
    if (fd < 0)
        return tool_fail(gone ? nobody : error);
    std::string reply;
    int got = control_exchange(fd, request, reply, answer_time_ms(request));
    close(fd);
    if (got < 0)
        return tool_fail("no answer from the session");
    if (reply.empty() || reply[0] < '0' || reply[0] > '2')
        return tool_fail("the session gave no answer");
    int answer_status = reply[0] - '0';
    std::fputs(reply.c_str() + 1, answer_status == 2 ? stderr : stdout);
    return answer_status;
}
