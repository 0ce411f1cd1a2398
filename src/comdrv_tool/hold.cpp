// comdrv hold [--background] [PORT|NAME]... and comdrv release [--force]
// [PORT|NAME]...
//
// A hold is one process (the one started, the one whose PID a background
// hold writes down) with one child for each port it holds: each child is
// the driver holding that one port (hold_loop.cpp), with the port's
// control socket where `comdrv N` finds it. The parent only passes on the
// signals that stop it and ends when its last child has.
#include "comdrv_tool/hold.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comdrv/control/control_access.h"
#include "comdrv/control/control_path.h"
#include "comdrv/table/port_table.h"
#include "comdrv_tool/client_sessions.h"
#include "comdrv_tool/tool_errors.h"

namespace {

bool is_number(const std::string& s)
{
    return !s.empty() && s.size() <= 3 && s.find_first_not_of("0123456789") == std::string::npos;
}

// The ports that the words name in the table in force, or every port of a
// COMDRV or port-file table when none is named; "" when found, else why not.
std::string ports_named(const std::vector<std::string>& words, const std::vector<port_entry>& table,
                        const table_origin& origin, const char* verb, std::vector<uint16_t>& out)
{
    if (!origin.errors.empty())
        return control_printable(origin.errors[0]);
    if (words.empty()) {
        if (origin.source == table_source::discovery)
            return std::string(verb) +
                   ": name the ports: the devices found on this machine are held only by name";
        for (size_t n = 0; n < table.size(); ++n)
            out.push_back(static_cast<uint16_t>(n));
        if (out.empty())
            return std::string(verb) + ": the table has no port";
        return {};
    }
    for (const std::string& w : words) {
        size_t n = 0;
        if (is_number(w)) {
            n = std::stoul(w);
        } else {
            while (n < table.size() && table[n].name != w)
                ++n;
            if (n == table.size())
                return "no port named " + control_printable(w) + " in the table (comdrv lists it)";
        }
        if (n >= table.size())
            return "no port " + w + " in the table (comdrv lists it)";
        out.push_back(static_cast<uint16_t>(n));
    }
    return {};
}

// The PID file of a background hold: hold.pid in the control directory,
// or hold.PID.pid when a live hold has that name.
std::string pid_file;

void write_pid_file()
{
    control_dir_handle dir;
    std::string error;
    if (!control_dir_open(true, dir, error)) {
        std::fprintf(stderr, "comdrv: hold: no PID file: %s\n", error.c_str());
        return;
    }
    std::string name = "hold.pid";
    char old[32] = {};
    int fd = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, old, sizeof old - 1);
        close(fd);
        long pid = n > 0 ? std::atol(old) : 0;
        if (pid > 0 && pid != getpid() && kill(static_cast<pid_t>(pid), 0) == 0)
            name = "hold." + std::to_string(getpid()) + ".pid";
    }
    std::string tmp = "." + name + ".new";
    unlinkat(dir.fd, tmp.c_str(), 0);
    fd = openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        std::string text = std::to_string(getpid()) + "\n";
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (ok && renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) == 0)
            pid_file = dir.path + "/" + name;
        else
            unlinkat(dir.fd, tmp.c_str(), 0);
    }
    control_dir_close(dir);
}

void remove_pid_file()
{
    if (pid_file.empty())
        return;
    char text[32] = {};
    int fd = open(pid_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0 && std::atol(text) == getpid())
        unlink(pid_file.c_str());
}

// The parent of the holds: starts one child for each port and waits for
// them all, passing on a stop. The status: 0 when every port was held
// until released or stopped, else 2.
int supervise(const std::vector<uint16_t>& numbers, int ready_fd, bool background)
{
    sigset_t stops, old;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD})
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (uint16_t n : numbers) {
        pid_t pid = fork();
        if (pid == 0) {
            // A parent killed outright takes its holds with it: no port
            // stays held by a process nobody can find.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                std::exit(2);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            std::exit(hold_one_port(n, ready_fd));
        }
        if (pid > 0)
            children.push_back(pid);
    }
    if (ready_fd >= 0)
        close(ready_fd);
    if (background)
        write_pid_file();
    int status = children.size() == numbers.size() ? 0 : 2;
    int passed_on = 0;
    while (!children.empty()) {
        int sig = 0;
        sigwait(&stops, &sig);
        if (sig != SIGCHLD && passed_on == 0) {
            passed_on = sig;
            for (pid_t pid : children)
                kill(pid, passed_on);
        }
        int how = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &how, WNOHANG)) > 0) {
            std::erase(children, pid);
            bool stopped = passed_on != 0 && WIFEXITED(how) && WEXITSTATUS(how) == 128 + passed_on;
            if (!stopped && !(WIFEXITED(how) && WEXITSTATUS(how) == 0))
                status = 2;
        }
    }
    remove_pid_file();
    return status;
}

// --background: the hold goes on detached; this process says which ports
// are held (or why not) once each knows, and ends.
int start_background(const std::vector<uint16_t>& numbers)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return tool_fail(std::string("hold: ") + std::strerror(errno));
    std::fflush(nullptr);
    pid_t first = fork();
    if (first < 0)
        return tool_fail(std::string("hold: ") + std::strerror(errno));
    if (first == 0) {
        close(ready[0]);
        setsid();
        // Not a session leader: a tty opened later never becomes its
        // controlling terminal.
        if (fork() != 0)
            _exit(0);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (chdir("/") != 0) {
        }
        std::exit(supervise(numbers, ready[1], true));
    }
    close(ready[1]);
    waitpid(first, nullptr, 0);
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = read(ready[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        said.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    size_t held = 0;
    int status = 0;
    for (size_t at = 0; at < said.size();) {
        size_t end = said.find('\n', at);
        std::string line = said.substr(at, end - at);
        at = end == std::string::npos ? said.size() : end + 1;
        if (line.empty())
            continue;
        if (line[0] == '+')
            ++held;
        else {
            std::fprintf(stderr, "%s\n", control_printable(line.substr(1)).c_str());
            status = 2;
        }
    }
    if (held < numbers.size())
        status = 2;
    return status;
}

int hold(const std::vector<std::string>& args)
{
    bool background = false;
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--background")
            background = true;
        else if (!args[i].empty() && args[i][0] == '-')
            return tool_usage("hold: unknown option '" + control_printable(args[i]) + "'");
        else
            words.push_back(args[i]);
    }
    table_origin origin;
    std::vector<port_entry> table = comdrv_table(&origin);
    std::vector<uint16_t> numbers;
    std::string why = ports_named(words, table, origin, "hold", numbers);
    if (!why.empty())
        return tool_fail(why);
    int status = 0;
    std::vector<uint16_t> good;
    for (uint16_t n : numbers) {
        if (!table[n].error.empty()) {
            std::fprintf(stderr, "%s: %s: %s\n", comdrv_port_prefix(n).c_str(),
                         control_printable(table[n].text).c_str(), table[n].error.c_str());
            status = 2;
        } else {
            good.push_back(n);
        }
    }
    if (good.empty())
        return 2;
    int held = background ? start_background(good) : supervise(good, -1, false);
    return held != 0 ? held : status;
}

// Asks the socket `name` to end its hold; the status of the answer, or
// -1 when it is no hold (a session) or nobody answers there.
int ask_release(const control_dir_handle& dir, const std::string& name, bool force, bool quiet)
{
    bool gone = false;
    std::string error;
    int fd = control_connect(dir, name, gone, error);
    if (fd < 0) {
        if (!gone && !quiet)
            tool_fail(error);
        return -1;
    }
    std::string reply;
    int got = control_exchange(fd, force ? "release force" : "release", reply, 10000);
    close(fd);
    if (got < 0 || reply.empty() || reply[0] < '0' || reply[0] > '2')
        return quiet ? -1 : tool_fail("no answer from " + dir.path + "/" + name);
    int status = reply[0] - '0';
    bool not_held = reply.find(": not held:") != std::string::npos;
    if (not_held && quiet)
        return -1;
    std::fputs(reply.c_str() + 1, status == 0 ? stdout : stderr);
    return status;
}

int release(const std::vector<std::string>& args)
{
    bool force = false;
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--force")
            force = true;
        else if (!args[i].empty() && args[i][0] == '-')
            return tool_usage("release: unknown option '" + control_printable(args[i]) + "'");
        else
            words.push_back(args[i]);
    }
    table_origin origin;
    std::vector<port_entry> table = comdrv_table(&origin);
    control_dir_handle dir;
    std::string error;
    bool missing = false;
    bool own = control_dir_open(false, dir, error, &missing);
    if (!own && (!missing || words.empty()))
        return tool_fail(missing ? "release: no port is held" : error);
    int status = 0;
    if (words.empty()) {
        int released = 0;
        for (const std::string& name : control_names(dir, "")) {
            int s = ask_release(dir, name, force, true);
            if (s >= 0)
                ++released;
            if (s > 0)
                status = 2;
        }
        control_dir_close(dir);
        if (released == 0)
            return tool_fail("release: no port is held");
        return status;
    }
    std::vector<uint16_t> numbers;
    std::string why = ports_named(words, table, origin, "release", numbers);
    if (!why.empty())
        return tool_fail(why);
    // A port named is looked for among the user's holds, then the
    // service's.
    control_dir_handle served;
    std::string ignored;
    if (!control_service_dir_open(served, ignored, nullptr) || control_same_dir(dir, served))
        control_dir_close(served);
    for (uint16_t n : numbers) {
        bool found = false;
        for (const control_dir_handle* in : {&dir, &served})
            if (!found && in->fd >= 0 && table[n].error.empty())
                for (const std::string& name : control_names(*in, control_name(n, table[n]))) {
                    int s = ask_release(*in, name, force, true);
                    if (s < 0)
                        continue;
                    found = true;
                    if (s > 0)
                        status = 2;
                }
        if (!found) {
            tool_fail(comdrv_port_prefix(n).substr(8) + ": not held");
            status = 2;
        }
    }
    control_dir_close(served);
    control_dir_close(dir);
    return status;
}

}  // namespace

bool hold_wanted(const std::vector<std::string>& args)
{
    return !args.empty() && (args[0] == "hold" || args[0] == "release");
}

int hold_run(const std::vector<std::string>& args)
{
    return args[0] == "hold" ? hold(args) : release(args);
}
