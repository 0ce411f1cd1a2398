// The control client. The request is checked here first, so that a typing
// slip is answered at once with the usage, and again by the session, which
// trusts no client.
//
// The socket is used only when it is this user's and a session of this
// user answers on it: a socket someone else made in its place gets no
// request.
#include "comdrv_tool/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comdrv/control_path.h"
#include "comdrv/control_request.h"
#include "comdrv/port_table.h"
#include "os/clock.h"

namespace {

// Turns one command into a single request line, sends it to a session over a Unix socket, and
// makes the reply the exit status and the printed text. control_wanted decides from the first word
// whether the command belongs here, and control_run then does the work in a fixed order:
// request_of builds the line, a port number or SOLKAV_CONTROL gives the socket's path, reach
// connects, and exchange sends and reads. No socket is touched until the request has passed its
// checks. Failures found on this side give status 2.
const char* const verbs[] = {"break", "set", "lines", "dtr", "rts"};

// At most three digits, so that std::stoul on the result can neither throw nor overflow. Leading
// zeros pass: "007" is port 7.
bool is_number(const std::string& s)
{
    if (s.empty() || s.size() > 3)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool is_verb(const std::string& s)
{
    for (const char* v : verbs)
        if (s == v)
            return true;
    return false;
}

// An argument quoted back, fit for the terminal.
std::string shown(const std::string& text)
{
    std::string out;
    // The byte is taken as unsigned so that one above 0x7f is not sign-extended: 0xff becomes
    // \xff, not \xffffffff.
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Returns the exit status, so that a caller can report and return in one statement.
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
    // The verb must already have passed is_verb, and words must not be empty: whatever is not
    // break, set or lines is treated as dtr or rts at the end.
    const std::string& verb = words[0];
    size_t extra = words.size() - 1;
    if (verb == "break") {
        // The comma operator sets the status first and then returns the empty string, which
        // control_run takes as the sign of an error.
        if (extra > 1)
            return status = usage("break takes one length in milliseconds"), "";
        if (extra == 0)
            return "break " + std::to_string(control_break_default_ms);
        const std::string& ms = words[1];
        // The order matters: the length and digit tests come before std::stol, which would throw
        // on text or on a huge number. Refusing a leading '0' rules out both zero and forms such
        // as "0250".
        bool ok = !ms.empty() && ms.size() <= 5 && ms[0] != '0' &&
                  ms.find_first_not_of("0123456789") == std::string::npos &&
                  std::stol(ms) <= control_break_max_ms;
        if (!ok)
            return status =
                       usage("break: the length is 1 to " + std::to_string(control_break_max_ms) +
                             " milliseconds, not '" + shown(ms) + "'"),
                   "";
        return "break " + ms;
    }
    if (verb == "set") {
        if (extra == 0)
            return status = usage("set needs settings, as in: comdrv set 115200,8N1"), "";
        // Words are joined with commas, so "set 115200 8N1" and "set 115200,8N1" give the same
        // request.
        std::string settings;
        for (size_t i = 1; i < words.size(); ++i)
            settings += (i > 1 ? "," : "") + words[i];
        // A scratch entry that takes the settings one after another only to find errors; what is
        // sent is the text. For "115200,8N1" the pieces are "115200" and "8N1". A trailing comma
        // leaves an empty last piece, which is checked too.
        port_entry check;
        size_t at = 0;
        for (;;) {
            size_t end = settings.find(',', at);
            std::string one =
                settings.substr(at, end == std::string::npos ? std::string::npos : end - at);
            std::string error = comdrv_apply_setting(check, one);
            if (!error.empty())
                return status = usage("set: " + error), "";
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return "set " + settings;
    }
    if (verb == "lines") {
        if (extra > 0)
            return status = usage("lines takes no argument"), "";
        return "lines";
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
    // The number was checked by request_of, so std::stol cannot throw here. "break 250" gives 5000
    // + 250 = 5250 ms.
    if (request.compare(0, 6, "break ") == 0)
        ms += std::stol(request.substr(6));
    if (request.compare(0, 4, "set ") == 0 || request.compare(0, 4, "dtr ") == 0 ||
        request.compare(0, 4, "rts ") == 0)
        ms += control_answer_wait_ms;
    return static_cast<int>(ms);
}

// Asks the kernel who is at the other end, which the peer cannot forge by what it sends. A failed
// query counts as someone else.
bool peer_is_me(int fd)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Connects to the session at `path`; -1 with the exit status in `status`
// after saying why. `nobody` is the line for a socket with no session.
int reach(const std::string& path, const std::string& nobody, int& status)
{
    // Set in advance, so that every return of -1 below carries the status.
    status = 2;
    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is refused as not a socket.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return fail(nobody), -1;
        return fail(path + ": " + std::strerror(errno)), -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
        return fail(path + " is not this user's control socket; not used"), -1;
    sockaddr_un a{};
    if (path.size() > control_path_max)
        return fail(path + ": path too long for a socket"), -1;
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(std::strerror(errno)), -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Kept before close, which may change errno.
        int e = errno;
        close(fd);
        // A socket left by a session that ended without removing it.
        if (e == ECONNREFUSED || e == ENOENT)
            return fail(nobody), -1;
        return fail(path + ": " + std::strerror(e)), -1;
    }
    // The file's owner was checked before connecting, but the path could have been replaced since;
    // this checks the process actually reached, before anything is sent.
    if (!peer_is_me(fd)) {
        close(fd);
        return fail(path + ": the session there is not this user's; not used"), -1;
    }
    return fd;
}

// Sends the request and reads the answer to its end; -1 when the time
// ran out or the connection failed.
int exchange(int fd, const std::string& request, std::string& reply)
{
    std::string line = request + "\n";
    // MSG_NOSIGNAL makes a session that has hung up an error here instead of a SIGPIPE that ends
    // the tool. A short send counts as a failure.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return -1;
    // One deadline for the whole answer: the time left is worked out anew on each round, so
    // neither signals nor a reply arriving in small pieces extend it.
    long long deadline = now_ms() + answer_time_ms(request);
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // The session's closing of the connection marks the end of the answer. The reply may still
        // be empty, which control_run checks.
        if (n == 0)
            return 0;
        reply.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

bool control_wanted(const std::vector<std::string>& args)
{
    return !args.empty() && (is_number(args[0]) || is_verb(args[0]));
}

// Needs at least one word, as control_wanted ensures. "3 break 250" becomes port "3" and the words
// "break" and "250".
int control_run(const std::vector<std::string>& args)
{
    std::vector<std::string> words = args;
    std::string port;
    if (is_number(words[0])) {
        port = words[0];
        words.erase(words.begin());
        if (words.empty())
            return usage("what for port " + port + "? break, set, lines, dtr or rts");
    }
    if (!is_verb(words[0]))
        return usage("unknown command '" + shown(words[0]) + "'");
    int status = 0;
    std::string request = request_of(words, status);
    if (request.empty())
        return status;

    std::string path, nobody;
    if (!port.empty()) {
        std::vector<port_entry> table = comdrv_table();
        size_t n = std::stoul(port);
        if (n >= table.size())
            return fail("no port " + port + " in the table (comdrv lists it)");
        if (!table[n].error.empty())
            return fail("port " + port + ": " + table[n].error);
        nobody = "port " + port + ": no solkav session holds this port";
        std::string error;
        bool missing = false;
        std::string dir = control_dir(false, error, &missing);
        // A missing directory means that no session is there, so it gets the same message as a
        // missing socket; other failures give their own reason.
        if (dir.empty())
            return fail(missing ? nobody : error);
        path = dir + "/" + control_name(static_cast<unsigned>(n), table[n]);
    } else {
        // Used only when no port number was given. An empty value counts as unset.
        const char* named = std::getenv("SOLKAV_CONTROL");
        if (named == nullptr || *named == '\0')
            return fail(words[0] +
                        ": not run from a solkav session (SOLKAV_CONTROL is not set); "
                        "name the port: comdrv N " +
                        words[0]);
        path = named;
        nobody = "the session of SOLKAV_CONTROL (" + path + ") is gone";
    }

    int fd = reach(path, nobody, status);
    if (fd < 0)
        return status;
    std::string reply;
    int got = exchange(fd, request, reply);
    close(fd);
    if (got < 0)
        return fail("no answer from the session");
    // The first byte is the exit status as a digit, 0 to 2, and the rest is text to print: "1"
    // followed by text prints it on stdout and exits with 1.
    if (reply.empty() || reply[0] < '0' || reply[0] > '2')
        return fail("the session gave no answer");
    int answer_status = reply[0] - '0';
    std::fputs(reply.c_str() + 1, answer_status == 2 ? stderr : stdout);
    return answer_status;
}
