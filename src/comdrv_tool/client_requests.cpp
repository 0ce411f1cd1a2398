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

int usage(const std::string& what)
{
    std::fprintf(stderr, "comdrv: %s\nTry 'comdrv --help'.\n", what.c_str());
    return 2;
}

int fail(const std::string& what)
{
    std::fprintf(stderr, "comdrv: %s\n", what.c_str());
    return 2;
}

// The request line, or "" with the exit status of a usage error in `status`.
std::string request_of(const std::vector<std::string>& words, int& status)
{
    const std::string& verb = words[0];
    verb_takes takes = control_verb_named(verb)->takes;
    size_t extra = words.size() - 1;
    if (takes == verb_takes::length) {
        if (extra > 1)
            return status = usage("break takes one length in milliseconds"), "";
        if (extra == 0)
            return "break " + std::to_string(control_break_default_ms);
        const std::string& ms = words[1];
        bool ok = !ms.empty() && ms.size() <= 5 && ms[0] != '0' &&
                  ms.find_first_not_of("0123456789") == std::string::npos &&
                  std::stol(ms) <= control_break_max_ms;
        if (!ok)
            return status =
                       usage("break: the length is 1 to " + std::to_string(control_break_max_ms) +
                             " milliseconds, not '" + control_printable(ms) + "'"),
                   "";
        return "break " + ms;
    }
    if (takes == verb_takes::settings) {
        if (extra == 0)
            return status = usage("set needs settings, as in: comdrv set 115200,8N1"), "";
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
                return status = usage("set: " + error), "";
            // The session has a directory of its own: a log named from
            // here is named by its whole path.
            if (comdrv_is_log_setting(one) && one.find('=') == 3 && !check.log.empty() &&
                check.log[0] != '/' && check.log.rfind("~/", 0) != 0) {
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
            return status = usage("pulse takes dtr or rts, then a length in milliseconds"), "";
        if (extra == 1)
            return "pulse " + words[1] + " " + std::to_string(control_pulse_default_ms);
        const std::string& ms = words[2];
        bool length = !ms.empty() && ms.size() <= 5 && ms[0] != '0' &&
                      ms.find_first_not_of("0123456789") == std::string::npos &&
                      std::stol(ms) <= control_break_max_ms;
        if (!length)
            return status =
                       usage("pulse: the length is 1 to " + std::to_string(control_break_max_ms) +
                             " milliseconds, not '" + control_printable(ms) + "'"),
                   "";
        return "pulse " + words[1] + " " + ms;
    }
    if (takes == verb_takes::nothing) {
        if (extra > 0)
            return status = usage(verb + " takes no argument"), "";
        return verb;
    }
    if (extra != 1 || (words[1] != "on" && words[1] != "off"))
        return status = usage(verb + " takes on or off"), "";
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
            return usage("sessions takes no argument");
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
            return fail(why);
        label = "port " + std::to_string(n) + " (" + words[0] + ")";
    }
    if (!label.empty()) {
        words.erase(words.begin());
        if (words.empty())
            return usage("what for " + label + "? " + control_port_verbs_text());
    }
    if (!is_verb(words[0]))
        return usage(words[0] == "sessions"
                         ? "sessions takes no port number"
                         : "unknown command '" + control_printable(words[0]) + "'");
    const control_verb& verb = *control_verb_named(words[0]);
    if (!verb.built)
        return fail(control_verb_reserved(verb));
    int status = 0;
    script_plan plan;
    bool script = verb.takes == verb_takes::script;
    std::string request;
    if (script) {
        status = script_prepare(words, plan);
        if (status != 0)
            return status;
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
            return fail(why);
        nobody = label + ": no solkav session holds this port";
    } else {
        const char* named = std::getenv("SOLKAV_CONTROL");
        if (named == nullptr || *named == '\0')
            return fail(words[0] +
                        ": not run from a solkav session (SOLKAV_CONTROL is not set); "
                        "name the port: comdrv N " +
                        words[0]);
        nobody = std::string("the session of SOLKAV_CONTROL (") + named + ") is gone";
        std::string error;
        bool missing = false;
        if (!control_dir_of(named, to.dir, to.name, error, missing))
            return fail(missing ? nobody : error);
    }

    if (script) {
        auto connect = [&]() -> int {
            bool gone = false;
            std::string error;
            int fd = control_connect(to.dir, to.name, gone, error);
            if (fd < 0) {
                fail(gone ? nobody : error);
                return -1;
            }
            return fd;
        };
        int result = plan.verb == "send"     ? script_send(plan, connect)
                     : plan.verb == "expect" ? script_expect(plan, connect)
                     : plan.verb == "attach" ? script_attach(plan, connect)
                                             : script_watch(plan, connect);
        control_dir_close(to.dir);
        return result;
    }

    bool gone = false;
    std::string error;
    int fd = control_connect(to.dir, to.name, gone, error);
    control_dir_close(to.dir);
    if (fd < 0)
        return fail(gone ? nobody : error);
    std::string reply;
    int got = control_exchange(fd, request, reply, answer_time_ms(request));
    close(fd);
    if (got < 0)
        return fail("no answer from the session");
    if (reply.empty() || reply[0] < '0' || reply[0] > '2')
        return fail("the session gave no answer");
    int answer_status = reply[0] - '0';
    std::fputs(reply.c_str() + 1, answer_status == 2 ? stderr : stdout);
    return answer_status;
}
