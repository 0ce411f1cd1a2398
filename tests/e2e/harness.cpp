/*
 * Runs the program under test as a child process with a pseudo-terminal as its console, or pipes
 * in place of the keys, the screen or both, and a second pseudo-terminal as its serial port.
 * Whatever the child writes is collected by pump into three growing buffers, for the screen, the
 * line and stderr, and the wait and settle calls pump until a buffer holds what they look for or a
 * deadline passes. Sending pumps too whenever a descriptor is full, so neither side blocks the
 * other. A test starts the child, sets marks, types or sends, waits, and finally collects the exit
 * status; the destructor kills a child that is still running.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/scratch_dir.h"
#include "os/clock.h"

#ifndef SOLKAV_BIN
#error "SOLKAV_BIN must name the solkav binary"
#endif

namespace e2e {

namespace {

// The clamp to 0 matters because the result goes to poll as a timeout, and a negative one would
// wait without end. With a deadline of 1000 and a clock at 1030 the difference is -30 and the
// result 0.
int left_ms(long long deadline)
{
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Adds fl_add to the status flags already set instead of replacing them; an fl_add of 0 leaves
// them as they were.
void set_flags(int fd, int fl_add, bool cloexec)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | fl_add);
    if (cloexec)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Setting the variable to -1 makes a second call on it harmless. Only the variable passed is
// reset, so a caller with two variables for one descriptor must deal with the other itself.
void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Appends what is readable on fd; closes it at end of file or on an error.
// True when bytes arrived.
bool read_into(int& fd, std::string& to)
{
    bool got = false;
    char buf[4096];
    // Reads until nothing is left, so fd must be non-blocking: on a blocking one the read after
    // the last byte would hang instead of giving EAGAIN.
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            to.append(buf, static_cast<size_t>(n));
            got = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return got;
        close_fd(fd);  // end of file, or EIO from a master whose slave is gone
        return got;
    }
}

// Counts the sentinels in s from `scanned` on, which it moves to the end.
void count_sentinels(const std::string& s, size_t& scanned, int& seen)
{
    seen += static_cast<int>(
        std::count(s.begin() + static_cast<std::ptrdiff_t>(scanned), s.end(), sentinel));
    scanned = s.size();
}

// Erases the first count sentinels at or after from. The caller must have counted at least that
// many there, as erase throws when find returns npos.
void erase_sentinels(std::string& s, size_t from, int count)
{
    for (int i = 0; i < count; ++i)
        s.erase(s.find(sentinel, from), 1);
}

// Keeps the end of a long buffer, where a failure usually shows: 2000 bytes with a keep of 1500
// give "(500 earlier bytes) ..." and the last 1500, escaped.
std::string tail(const std::string& s, size_t keep)
{
    if (s.size() <= keep)
        return visible(s);
    return "(" + std::to_string(s.size() - keep) + " earlier bytes) ..." +
           visible(std::string_view(s).substr(s.size() - keep));
}

}  // namespace

std::string visible(std::string_view bytes)
{
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up print as two hex digits; a negative char
    // would be widened to eight and not fit into hex.
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        // The backslash is doubled so that a literal one can't be mistaken for the start of an
        // escape.
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
    }
    return out;
}

::testing::AssertionResult bytes_equal(const char* actual_expr, const char*,
                                       std::string_view actual, std::string_view expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    failure << actual_expr << " differs";
    if (actual.size() <= 300 && expected.size() <= 300)
        return failure << "\n    actual:   \"" << visible(actual) << "\"\n    expected: \""
                       << visible(expected) << "\"";
    // Long strings are shown only around the first difference. If one is the beginning of the
    // other, the loop stops at the shorter one's length. A difference at offset 500 shows bytes
    // 480 to 539 of each.
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    size_t from = at > 20 ? at - 20 : 0;
    return failure << " (" << actual.size() << " bytes, expected " << expected.size()
                   << ") first at offset " << at << "\n    actual:   ..."
                   << visible(actual.substr(std::min(from, actual.size()), 60))
                   << "\n    expected: ..."
                   << visible(expected.substr(std::min(from, expected.size()), 60));
}

// Compares field by field, since a memcmp of the whole structure would take in padding bytes. The
// line discipline, c_line, is not compared.
bool same_termios(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string show_termios(const termios& t)
{
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "iflag=%#o oflag=%#o cflag=%#o lflag=%#o ispeed=%u ospeed=%u cc=",
                  static_cast<unsigned>(t.c_iflag), static_cast<unsigned>(t.c_oflag),
                  static_cast<unsigned>(t.c_cflag), static_cast<unsigned>(t.c_lflag),
                  static_cast<unsigned>(cfgetispeed(&t)), static_cast<unsigned>(cfgetospeed(&t)));
    std::string out = buf;
    for (size_t i = 0; i < NCCS; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", t.c_cc[i]);
        out += buf;
    }
    return out;
}

run::run()
{
    // A write to a pipe whose reader has ended must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);

    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    if (openpty(&console_master, &console_slave, nullptr, nullptr, &ws) == 0) {
        // Non-blocking, so that read_into can stop when the terminal is empty and write_all can
        // pump when it is full. Close-on-exec keeps the test's own ends out of the child.
        set_flags(console_master, O_NONBLOCK, true);
        set_flags(console_slave, 0, true);
    }
    if (openpty(&serial_master, &serial_slave, nullptr, nullptr, nullptr) == 0) {
        set_flags(serial_master, O_NONBLOCK, true);
        set_flags(serial_slave, 0, true);
        // Raw before the program opens it, so nothing the host sends is
        // echoed back or translated while no one has configured the port.
        termios t{};
        tcgetattr(serial_slave, &t);
        cfmakeraw(&t);
        tcsetattr(serial_slave, TCSANOW, &t);
        char name[128];
        if (ttyname_r(serial_slave, name, sizeof name) == 0)
            serial_name = name;
    }
}

run::~run()
{
    // Killed and waited for before the descriptors close, so no child outlives its run or stays
    // behind as a zombie.
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        child = -1;
    }
    // in_fd and out_fd may hold the same number as console_master. Closing it through each of them
    // would close that number again, when it might already belong to another file.
    if (in_fd != console_master)
        close_fd(in_fd);
    if (out_fd != console_master)
        close_fd(out_fd);
    close_fd(err_fd);
    close_fd(console_master);
    close_fd(console_slave);
    close_fd(serial_master);
    close_fd(serial_slave);
}

// The tests keep their UUCP lock files out of the system's lock directory,
// in one of the test program's own, removed when it exits.
const std::string& test_lock_dir()
{
    static const scratch_dir dir;
    return dir.path;
}

const std::map<std::string, std::string>& no_port_files()
{
    static const scratch_dir config;
    static const std::map<std::string, std::string> vars = {
        {"XDG_CONFIG_HOME", config.path},
        {"SOLKAV_SYSTEM_PORTS", config.at("no-system-ports")},
        {"SOLKAV_SERVICE_DIR", config.at("no-service")}};
    return vars;
}

bool run::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                bool console)
{
    return start(args, env, console ? stdio::console : stdio::pipes);
}

// Closing the pipe's write end gives the program an end of file on its input. With the console as
// input nothing happens, because the same master may still carry the screen.
void run::end_keys()
{
    if (in_fd != console_master)
        close_fd(in_fd);
}

bool run::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                stdio io)
{
    bool keys_pipe = io == stdio::pipes || io == stdio::keys_piped;
    bool screen_pipe = io == stdio::pipes || io == stdio::screen_piped;
    // Refuses a second start while a child is running, and any start when a pseudo-terminal could
    // not be opened.
    if (child > 0 || console_master < 0 || serial_master < 0)
        return false;

    // The environment is built from nothing rather than inherited, so the tester's own settings
    // don't leak in; only PATH and HOME are taken over.
    std::map<std::string, std::string> vars{{"TERM", "xterm"},
                                            {"LC_ALL", "C.UTF-8"},
                                            {"SHELL", "/bin/sh"},
                                            {"SOLKAV_LOCK_DIR", test_lock_dir()}};
    const char* path = std::getenv("PATH");
    vars["PATH"] = path ? path : "/usr/bin:/bin";
    if (const char* home = std::getenv("HOME"))
        vars["HOME"] = home;
    vars.insert(no_port_files().begin(), no_port_files().end());
    // The caller's variables come last and so override the ones above. The value env_unset removes
    // a variable altogether, which differs from setting it to an empty string.
    for (const auto& [k, v] : env) {
        if (v == env_unset)
            vars.erase(k);
        else
            vars[k] = v;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars)
        env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete: a later push_back could move the
    // strings and leave earlier pointers dangling. The arguments below are built in the same two
    // steps.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{"solkav"};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // The optional pipes start at -1, so the cleanup loops can skip those that were never opened.
    int err_pipe[2], exec_pipe[2], in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    // Close-on-exec leaves the child only the copies that dup2 makes. For exec_pipe it is also the
    // signal of success: the exec itself closes the child's write end.
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
        close(err_pipe[0]);
        close(err_pipe[1]);
        return false;
    }
    if ((keys_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (screen_pipe && pipe2(out_pipe, O_CLOEXEC) != 0)) {
        for (int fd : {err_pipe[0], err_pipe[1], exec_pipe[0], exec_pipe[1], in_pipe[0], in_pipe[1],
                       out_pipe[0], out_pipe[1]})
            if (fd >= 0)
                close(fd);
        return false;
    }

    // The argument and environment arrays are ready before the fork, so the child allocates no
    // memory between fork and exec.
    pid_t pid = fork();
    if (pid == 0) {
        // The child: its own session, the console as controlling terminal.
        signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across an exec, so the defaults are restored here; the
        // constructor, for one, ignores SIGPIPE in this process.
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        // Must come before TIOCSCTTY, as only a session leader without a controlling terminal can
        // acquire one. With both keys and screen on pipes the child is left without any.
        setsid();
        if (!keys_pipe || !screen_pipe)
            ioctl(console_slave, TIOCSCTTY, 0);
        dup2(keys_pipe ? in_pipe[0] : console_slave, 0);
        dup2(screen_pipe ? out_pipe[1] : console_slave, 1);
        dup2(err_pipe[1], 2);
        execve(SOLKAV_BIN, argv.data(), envp.data());
        // Saved at once, before the write can change errno.
        int e = errno;
        ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
        (void)ignored;
        // Not exit, which would run the test program's exit handlers and flush its copied output
        // buffers a second time.
        _exit(127);
    }

    // The parent's copies of the write ends have to go, or the read of exec_pipe below would never
    // see its end and stderr would never reach end of file.
    close(err_pipe[1]);
    close(exec_pipe[1]);
    for (int fd : {in_pipe[0], out_pipe[1]})
        if (fd >= 0)
            close(fd);
    if (pid < 0) {
        close(err_pipe[0]);
        close(exec_pipe[0]);
        for (int fd : {in_pipe[1], out_pipe[0]})
            if (fd >= 0)
                close(fd);
        return false;
    }

    // The report pipe closes on a successful exec; an errno on it means
    // the binary never ran.
    int exec_errno = 0;
    // Blocks until the exec has succeeded or failed, so a true result means the program's own
    // image is already running.
    ssize_t n;
    do
        n = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    while (n < 0 && errno == EINTR);
    close(exec_pipe[0]);

    child = pid;
    status = -1;
    err_fd = err_pipe[0];
    set_flags(err_fd, O_NONBLOCK, true);
    in_fd = keys_pipe ? in_pipe[1] : console_master;
    out_fd = screen_pipe ? out_pipe[0] : console_master;
    if (keys_pipe)
        set_flags(in_fd, O_NONBLOCK, true);
    if (screen_pipe)
        set_flags(out_fd, O_NONBLOCK, true);
    // The child has only reported its errno and is exiting; it is reaped here so that the run
    // holds no child.
    if (n > 0) {
        std::fprintf(stderr, "cannot run %s: %s\n", SOLKAV_BIN, std::strerror(exec_errno));
        waitpid(child, nullptr, 0);
        child = -1;
        return false;
    }
    return true;
}

// Waits once, for up to timeout_ms, and then empties each stream that is ready. False means that
// no bytes came: a timeout, a poll error, nothing left open, or only an end of file.
bool run::pump(int timeout_ms)
{
    pollfd fds[3];
    int nfds = 0;
    // Pointers to the members themselves, so that a close inside read_into sets the member to -1
    // and the next pump leaves it out.
    int* which[3];
    std::string* into[3];
    auto add = [&](int& fd, std::string& to) {
        if (fd < 0)
            return;
        fds[nfds] = pollfd{fd, POLLIN, 0};
        which[nfds] = &fd;
        into[nfds] = &to;
        ++nfds;
    };
    add(out_fd, screen);
    add(err_fd, err);
    add(serial_master, line);
    if (nfds == 0)
        return false;

    int r = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
    if (r <= 0)
        return false;
    bool got = false;
    for (int i = 0; i < nfds; ++i) {
        // Any event counts, not just POLLIN: a hangup has to reach read_into, which closes the
        // descriptor, or each later poll would return at once for it.
        if (fds[i].revents == 0)
            continue;
        // Noted before the read, which may set the descriptor to -1 and lose the comparison.
        bool was_console = *which[i] == console_master;
        got |= read_into(*which[i], *into[i]);
        // The console master is shared by input and output.
        if (was_console && *which[i] < 0) {
            console_master = -1;
            in_fd = -1;
        }
    }
    return got;
}

// One deadline covers the whole string, however many partial writes it takes. True means that the
// kernel has taken the bytes, not that the program has read them; an empty string succeeds at
// once.
bool run::write_all(int fd, std::string_view bytes)
{
    long long deadline = now_ms() + default_timeout_ms;
    while (!bytes.empty()) {
        if (fd < 0)
            return false;
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (left_ms(deadline) == 0)
            return false;
        // Full: keep reading, so a program blocked on its own output can
        // go on and make room.
        pump(5);
    }
    return true;
}

bool run::type(std::string_view bytes)
{
    return write_all(in_fd, bytes);
}

bool run::host_send(std::string_view bytes)
{
    return write_all(serial_master, bytes);
}

// The waits on the screen and the line look only beyond these offsets. Stderr has no mark, so
// wait_stderr searches all of it.
void run::mark()
{
    screen_mark = screen.size();
    line_mark = line.size();
}

bool run::wait_screen(std::string_view needle, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Searched before the deadline is checked, so text that is already there is found even
        // with a timeout of 0. Each round starts again from the mark, so a needle split over two
        // reads is found too.
        if (screen.find(needle, screen_mark) != std::string::npos)
            return true;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
}

bool run::wait_line(std::string_view needle, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (line.find(needle, line_mark) != std::string::npos)
            return true;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
}

bool run::wait_line_bytes(size_t count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        // At least count, since one read may bring more than was asked for.
        if (line.size() - line_mark >= count)
            return true;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
}

bool run::wait_screen_bytes(size_t count, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (screen.size() - screen_mark >= count)
            return true;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
}

bool run::wait_stderr(std::string_view needle, int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (err.find(needle) != std::string::npos)
            return true;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
}

// Waits until both streams hold the expected number of sentinels beyond the given offsets; an
// expected 0 is met at once. The scanned offsets move forward, so no byte is counted twice.
bool run::take_sentinel(size_t screen_from, int on_screen, size_t line_from, int on_line,
                        int timeout_ms)
{
    long long deadline = now_ms() + timeout_ms;
    size_t screen_scanned = screen_from, line_scanned = line_from;
    int screen_seen = 0, line_seen = 0;
    for (;;) {
        count_sentinels(screen, screen_scanned, screen_seen);
        count_sentinels(line, line_scanned, line_seen);
        if (screen_seen >= on_screen && line_seen >= on_line)
            break;
        if (left_ms(deadline) == 0)
            return false;
        pump(left_ms(deadline));
    }
    // Erased only after both counts are reached, so a timeout leaves the sentinels visible in
    // dump. Erasing at or beyond the starting offsets keeps marks set earlier valid.
    erase_sentinels(screen, screen_from, on_screen);
    erase_sentinels(line, line_from, on_line);
    return true;
}

// Relies on the program passing bytes on in order: once the sentinel is on the screen, whatever
// the host sent before it has been handled as well.
bool run::settle_received(int timeout_ms)
{
    return settle_received_from([this](std::string_view b) { return host_send(b); }, timeout_ms);
}

bool run::settle_received_from(const std::function<bool(std::string_view)>& send, int timeout_ms)
{
    // Searched for only beyond what had arrived when it was sent.
    size_t screen_from = screen.size();
    return send(std::string_view(&sentinel, 1)) &&
           take_sentinel(screen_from, 1, line.size(), 0, timeout_ms);
}

bool run::settle_typed(int timeout_ms)
{
    // Both offsets are taken before typing, because type may pump and the sentinel could arrive
    // before it returns.
    size_t screen_from = screen.size(), line_from = line.size();
    return type(std::string_view(&sentinel, 1)) &&
           take_sentinel(screen_from, 1, line_from, 1, timeout_ms);
}

// For cases where one typed sentinel shows a known number of times on the screen. The line is not
// checked, so a sentinel that goes out there stays in its buffer.
bool run::settle_echo(int echoes, int timeout_ms)
{
    size_t screen_from = screen.size();
    return type(std::string_view(&sentinel, 1)) &&
           take_sentinel(screen_from, echoes, line.size(), 0, timeout_ms);
}

void run::reap_rest()
{
    // Whatever was written before the end is still in the pipes and on the
    // console: the pipes are read to their end, the console until empty.
    long long deadline = now_ms() + 1000;
    while (left_ms(deadline) > 0) {
        // A pipe ends when its last writer is gone, so it is worth waiting for. The console gives
        // no such end, as this run holds its slave open, so a pump with timeout 0 that finds
        // nothing ends the loop. The one-second limit covers a descendant that still holds a pipe.
        bool pipes_open = err_fd >= 0 || (out_fd >= 0 && out_fd != console_master);
        if (!pump(pipes_open ? left_ms(deadline) : 0) && !pipes_open)
            break;
    }
}

int run::wait_exit(int timeout_ms)
{
    // After the child has been reaped, a further call returns the stored status again.
    if (child <= 0)
        return status;
    long long deadline = now_ms() + timeout_ms;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(child, &st, WNOHANG);
        if (r == child) {
            child = -1;
            // A signal is reported the way a shell does it: SIGTERM, 15, gives 143.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            reap_rest();
            return status;
        }
        if (left_ms(deadline) == 0)
            break;
        // Short waits, because the child's exit is not itself an event for poll. Pumping also
        // keeps a child that writes while ending from blocking on a full terminal or pipe.
        pump(10);
    }
    // Out of time: the child is killed and -1 returned, which no exit code or signal can produce.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
    status = -1;
    reap_rest();
    return -1;
}

// Read through the slave that this run keeps open, so the settings can still be examined after the
// program has ended.
termios run::console_termios() const
{
    termios t{};
    tcgetattr(console_slave, &t);
    return t;
}

termios run::serial_termios() const
{
    termios t{};
    tcgetattr(serial_slave, &t);
    return t;
}

bool run::set_serial_termios(const termios& t)
{
    return tcsetattr(serial_slave, TCSANOW, &t) == 0;
}

// Shows the buffers from their start, not from the marks, each cut to its last 1500 bytes.
std::string run::dump() const
{
    return "\n  screen: " + tail(screen, 1500) + "\n  line:   " + tail(line, 1500) +
           "\n  stderr: " + tail(err, 1500) + "\n";
}

}  // namespace e2e
