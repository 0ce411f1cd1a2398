/*
 * Drives the program under test from outside: through a run's terminal, through /proc, and as
 * child processes read over pipes. start_session and end_session bracket a session, and
 * press_until makes the steps between them. Child processes start from a program_image built
 * before the fork, whose exec ends the child's side. start_with_err_pipe leaves the child running,
 * to be reaped later with wait_status, while run_program starts, reads and reaps in one call.
 */
#include "e2e/steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "os/clock.h"

namespace e2e {

::testing::AssertionResult start_session(run& r, const std::string& comdrv,
                                         const std::vector<std::string>& args,
                                         std::map<std::string, std::string> env)
{
    // Overwrites a COMDRV the caller put into env; the other variables pass through unchanged.
    env["COMDRV"] = comdrv.empty() ? r.serial_path() : comdrv;
    if (!r.start(args, env))
        return ::testing::AssertionFailure() << "could not start " SOLKAV_BIN;
    if (!r.wait_screen(guidance_end))
        return ::testing::AssertionFailure() << "no guidance box" << r.dump();
    r.mark();
    return ::testing::AssertionSuccess();
}

void end_session(run& r)
{
    // A failed assertion here returns from this function alone: the wait for the exit is skipped,
    // but the calling test runs on.
    ASSERT_TRUE(r.type(key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

::testing::AssertionResult press_until(run& r, std::string_view keys, std::string_view screen_until,
                                       int timeout_ms)
{
    r.mark();
    if (!r.type(keys))
        return ::testing::AssertionFailure() << "could not type" << r.dump();
    if (!screen_until.empty() && !r.wait_screen(screen_until, timeout_ms))
        return ::testing::AssertionFailure()
               << "no \"" << visible(screen_until) << "\" on the screen" << r.dump();
    return ::testing::AssertionSuccess();
}

void poll_pause_ms(int ms)
{
    // With no descriptors to watch, poll is a plain sleep; a signal can end it early.
    poll(nullptr, 0, ms);
}

long cpu_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so the last one is
    // sought. In "12 (a) b) S 1" the fields are then counted from "S".
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    // After the command name: state is field 3, utime 14 and stime 15.
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Counting starts at 3 because the first word left is field 3. If the text runs out early, the
    // times not reached stay 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

numbered_text numbered_lines(size_t size)
{
    numbered_text t;
    for (int i = 0; t.file.size() < size; ++i) {
        std::string line = "line " + std::to_string(i) + " of a long file to send";
        t.file += line + "\r\n";
        t.sent += line + "\r";
    }
    return t;
}

std::string file_bytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string shown(const std::string& received)
{
    std::string s;
    for (char c : received) {
        // A received LF is kept beside the one added after CR, so "a\r\n" becomes "a\r\n\n".
        s += c == '\x7f' ? '\b' : c;
        if (c == '\r')
            s += '\n';
    }
    return s;
}

bool has_open(pid_t pid, const std::string& path)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        char target[256];
        // readlink does not terminate the text, so its length comes from n. "." and ".." are no
        // links and fail here, which n > 0 filters out. The path must be written as the kernel
        // gives it, absolute and with links resolved.
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path)
            found = true;
    }
    closedir(d);
    return found;
}

bool open_device_pty(int& master, std::string& slave, bool nonblocking)
{
    int s = -1;
    if (openpty(&master, &s, nullptr, nullptr, nullptr) != 0) {
        master = -1;
        return false;
    }
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    char name[128];
    // The name can only be asked for while the slave is still open.
    slave = ttyname_r(s, name, sizeof name) == 0 ? name : "";
    ::close(s);
    if (nonblocking)
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    return !slave.empty();
}

bool open_numbered_pty(const std::string& wanted, int& master)
{
    master = -1;
    // The kernel hands out the lowest free number, so unwanted terminals stay open until the
    // search ends; closed at once, the same number would come back each time. With 5, 6 and 7 free
    // and 7 wanted, 5 and 6 are held and the third try gets it.
    std::vector<int> passed;
    for (int i = 0; i < 256 && master < 0; ++i) {
        int m = -1;
        std::string name;
        if (!open_device_pty(m, name, true))
            break;
        if (name == wanted)
            master = m;
        else
            passed.push_back(m);
    }
    for (int m : passed)
        ::close(m);
    return master >= 0;
}

std::string build_dir()
{
    std::string solkav = SOLKAV_BIN;
    return solkav.substr(0, solkav.rfind('/'));
}

std::string find_program(const std::string& program, const std::string& more_dirs)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(std::string(path != nullptr ? path : "/usr/bin:/bin") + ":" + more_dirs);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // Empty entries, such as "::" in PATH, are skipped rather than taken as the current
        // directory.
        if (dir.empty())
            continue;
        std::string at = dir + "/" + program;
        if (access(at.c_str(), X_OK) == 0)
            return at;
    }
    return {};
}

int command_output(const std::string& line, std::string& output)
{
    output.clear();
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    size_t n;
    // Reads to the end before pclose, so the command cannot block on a full pipe while it is being
    // waited for.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

program_image::program_image(const std::string& bin, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env)
    : cannot_run("cannot run " + bin + ": ")
{
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    for (const auto& [k, v] : env)
        vars.push_back(k + "=" + v);
    // Pointers are taken only once words is complete, since a growing vector moves its strings.
    // They point into this object's own strings, so it must outlive their use.
    for (std::string& s : words)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    for (std::string& s : vars)
        envp.push_back(s.data());
    envp.push_back(nullptr);
}

void program_image::exec() const
{
    execve(argv[0], argv.data(), envp.data());
    // execve returns only on failure; errno is read before the writes below can change it.
    const char* why = std::strerror(errno);
    ssize_t ignored = write(2, cannot_run.data(), cannot_run.size());
    ignored = write(2, why, std::strlen(why));
    ignored = write(2, "\n", 1);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    _exit(127);
}

pid_t start_with_err_pipe(const program_image& image, int& err)
{
    int e[2];
    // Close-on-exec drops both pipe ends at the exec, while the copy dup2 makes as descriptor 2
    // does not carry the flag and survives.
    if (pipe2(e, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The child's group number becomes its own PID, which lets wait_status kill the whole
        // group through -pid.
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(e[1], 2);
        image.exec();
    }
    // While the parent held the writing end, the reader would never see the end of the output.
    close(e[1]);
    err = e[0];
    fcntl(err, F_SETFL, O_NONBLOCK);
    return pid;
}

int wait_status(pid_t& pid, long long until_ms, bool group, const std::function<void()>& each)
{
    int st = 0;
    for (;;) {
        if (each)
            each();
        // Looked at before the clock, so a child that has already ended gives its real status even
        // past the deadline.
        if (waitpid(pid, &st, WNOHANG) == pid)
            break;
        if (now_ms() > until_ms) {
            kill(group ? -pid : pid, SIGKILL);
            waitpid(pid, &st, 0);
            // Cleared once reaped, so that the caller cannot signal a later process that gets the
            // same number.
            pid = -1;
            return -1;
        }
        poll_pause_ms(10);
    }
    pid = -1;
    // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

program_result run_program(const std::string& bin, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, int uid, int timeout_ms)
{
    program_result r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    program_image image(bin, args, env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Groups go first, because after setuid the process may no longer have the right to change
        // them. The number in uid serves as group ID too.
        if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                         setuid(static_cast<uid_t>(uid)) != 0))
            _exit(126);
        image.exec();
    }
    close(out[1]);
    close(err[1]);
    // Both pipes are watched together: read one after the other, a child filling the second would
    // block and never finish the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open_count = pid > 0 ? 2 : 0;
    long long deadline = now_ms() + timeout_ms;
    while (open_count > 0) {
        // The time left is worked out anew each round, so steady output cannot stretch the limit.
        long long left = deadline - now_ms();
        if (left <= 0 || poll(fds, 2, static_cast<int>(left)) <= 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores a negative descriptor, so a finished pipe drops out while the other
                // is still read.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    if (pid < 0)
        return r;
    // A pipe still open here means the loop gave up before the output ended.
    if (open_count > 0)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // An end by a signal also leaves status at -1; output collected up to then is kept.
    if (open_count == 0 && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

}  // namespace e2e
