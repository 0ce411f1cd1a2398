/*
 * Starts comdrv for the end-to-end tests and follows it through pipes, giving each run the
 * environment built in one place. Both process types work alike: the constructor starts the
 * program, the waits pump a pipe into a growing string and search it, and finish keeps pumping
 * while it waits for the exit. That string is never cleared here, so a wait also matches text that
 * came earlier.
 */
#include "e2e/hold_steps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e/harness.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

namespace e2e {

const std::string& test_lock_dir();

std::map<std::string, std::string> tool_env(const std::string& table)
{
    std::map<std::string, std::string> env = {{"COMDRV", table},
                                              {"SOLKAV_LOCK_DIR", test_lock_dir()},
                                              {"PATH", "/usr/bin:/bin"},
                                              {"TZ", "UTC"}};
    // insert keeps a key that is already there, so the four entries above win over a duplicate.
    env.insert(no_port_files().begin(), no_port_files().end());
    return env;
}

std::string env_words(const std::string& table)
{
    // Values go between single quotes, so none may contain one.
    std::string words = "env -i";
    for (const auto& [k, v] : tool_env(table))
        words += " " + k + "='" + v + "'";
    return words;
}

std::string comdrv_bin()
{
    return build_dir() + "/comdrv";
}

program_result comdrv(const std::vector<std::string>& args, const std::string& table)
{
    return run_program(comdrv_bin(), args, tool_env(table));
}

std::string record(const scratch_dir& dir)
{
    return file_bytes(dir.at("line.log"));
}

std::string unstamped_line(const std::string& record)
{
    const size_t stamp = 23;
    // An unfinished last line is reported first, even when an earlier line is also bad. Without
    // any newline, rfind gives npos, and npos + 1 is 0: the whole record.
    if (!record.empty() && record.back() != '\n')
        return record.substr(record.rfind('\n') + 1);
    for (size_t at = 0; at < record.size();) {
        size_t end = record.find('\n', at);
        std::string line = record.substr(at, end - at);
        at = end + 1;
        // The stamp fills indexes 0 to 22, so 23 is a space, 24 the mark and 25 a space; a line of
        // 26 characters with no text still passes.
        bool framed = line.size() >= stamp + 3 && line[4] == '-' && line[10] == ' ' &&
                      line[19] == '.' && line[stamp] == ' ' && line[stamp + 2] == ' ';
        if (!framed)
            return line.empty() ? "(an empty line)" : line;
    }
    return {};
}

hold::hold(const std::string& table, const std::vector<std::string>& ports,
           const std::map<std::string, std::string>& more_env)
{
    std::vector<std::string> args = {"hold"};
    args.insert(args.end(), ports.begin(), ports.end());
    std::map<std::string, std::string> env = tool_env(table);
    // Assignment replaces, so a caller can override even PATH or TZ.
    for (const auto& [k, v] : more_env)
        env[k] = v;
    program_image image(comdrv_bin(), args, env);
    pid = start_with_err_pipe(image, err);
}

hold::~hold()
{
    // Stopped as a service is, so that its children are reaped by it and
    // leave no lock behind; killed when it does not end in time.
    if (pid > 0) {
        kill(pid, SIGTERM);
        finish();
    }
    if (err >= 0)
        close(err);
}

void hold::pump(int ms)
{
    pollfd p{err, POLLIN, 0};
    poll(&p, 1, ms);
    char buf[4096];
    ssize_t n;
    while ((n = read(err, buf, sizeof buf)) > 0)
        err_text.append(buf, static_cast<size_t>(n));
}

bool hold::wait_err(const std::string& needle, int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    while (err_text.find(needle) == std::string::npos) {
        if (now_ms() > until)
            return false;
        pump(20);
    }
    return true;
}

int hold::finish(int timeout_ms)
{
    // Pumping during the wait keeps a full pipe from blocking the program before it can exit; the
    // pump afterwards takes its last words.
    int status = wait_status(pid, now_ms() + timeout_ms, true, [this] { pump(0); });
    if (status >= 0)
        pump(0);
    return status;
}

pid_t hold::holder() const
{
    std::string children =
        file_bytes("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    // The file lists PIDs separated by spaces and stol stops at the first space: "412 415 " gives
    // 412.
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
}

attached::attached(const std::string& table, const std::vector<std::string>& args)
{
    std::vector<std::string> words = {"0", "attach"};
    words.insert(words.end(), args.begin(), args.end());
    program_image image(comdrv_bin(), words, tool_env(table));
    int i[2], o[2];
    // Close-on-exec drops the original pipe ends in the program, while the dup2 copies stay open.
    // Otherwise it would hold the write end of its own input and never see that end.
    if (pipe2(i, O_CLOEXEC) != 0)
        return;
    if (pipe2(o, O_CLOEXEC) != 0) {
        close(i[0]);
        close(i[1]);
        return;
    }
    pid = fork();
    if (pid == 0) {
        dup2(i[0], 0);
        dup2(o[1], 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        image.exec();
    }
    // While the parent kept this write end of the output open, pump could never see the end.
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
    // Lets the read loop in pump stop with -1 once the pipe is empty.
    fcntl(out, F_SETFL, O_NONBLOCK);
}

attached::~attached()
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (in >= 0)
        close(in);
    if (out >= 0)
        close(out);
}

bool attached::pump(int ms)
{
    pollfd p{out, POLLIN, 0};
    poll(&p, 1, ms);
    char buf[65536];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0)
        seen.append(buf, static_cast<size_t>(n));
    // Only 0 means the end; -1 means nothing more for now.
    return n != 0;
}

bool attached::wait_out(const std::string& needle, int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    while (seen.find(needle) == std::string::npos) {
        // The last pump may bring both the needle and the end, so the text is searched once more.
        if (now_ms() > until || !pump(20))
            return seen.find(needle) != std::string::npos;
    }
    return true;
}

bool attached::wait_bytes(size_t count, int timeout_ms)
{
    long long until = now_ms() + timeout_ms;
    while (seen.size() < count) {
        if (now_ms() > until || !pump(20))
            return seen.size() >= count;
    }
    return true;
}

bool attached::write_in(const std::string& bytes)
{
    size_t at = 0;
    while (at < bytes.size()) {
        // A pipe may take only part, so the rest is sent from where it stopped.
        ssize_t n = write(in, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

int attached::finish(int timeout_ms)
{
    // Closing gives the client its end of input; the -1 keeps the destructor from closing the
    // descriptor again.
    if (in >= 0)
        close(in);
    in = -1;
    int status = wait_status(pid, now_ms() + timeout_ms, false, [this] { pump(0); });
    if (status >= 0)
        pump(0);
    return status;
}

}  // namespace e2e
