// One session of a terminal under test: started on its two
// pseudo-terminal pairs, text received through it, ended; and the figures
// made of what was measured.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench_run.h"

namespace {

// Any prefix at all counts as valgrind, whatever program it names; start() then allows 60 s
// instead of 5 s for the terminal to become ready.
bool valgrind_wrapped(const std::vector<std::string>& prefix)
{
    return !prefix.empty();
}

}  // namespace

// Returns once the terminal is ready and its first screen output has been collected in s.seen.
// After a false return the pairs may be open and the process may still run, so the caller has to
// call stop() either way, as variant_session does.
bool start(const terminal& t, const run_env& env, live& s, std::string& error,
           const std::string& capture_path, const std::vector<std::string>& prefix,
           const std::string& entry_settings)
{
    // a pair opened already (a port held before the session starts) is kept
    if ((s.port.master < 0 && !pty_open(s.port, true, error)) ||
        (s.console.master < 0 && !pty_open(s.console, false, error)))
        return false;
    // The prefix goes first, so that its program is the one executed and gets the terminal's own
    // command line as arguments.
    std::vector<std::string> argv = prefix;
    for (const std::string& a : terminal_argv(t, env, s.port.path, capture_path))
        argv.push_back(a);
    // The clock starts before the spawn, so ready_ns covers process start-up as well as the wait,
    // but not the drain that follows.
    int64_t t0 = now_ns();
    s.tree.root = spawn_on_console(argv, terminal_env(t, env, s.port.path, entry_settings),
                                   s.console.path, error);
    if (s.tree.root < 0)
        return false;
    int timeout = valgrind_wrapped(prefix) ? 60000 : 5000;
    // A terminal without a marker (minicom, screen) counts as ready at its first console output.
    // That says less than a marker does, hence the longer 500 passed to the drain below.
    bool ready = t.ready_marker.empty()
                     ? wait_for_bytes(s.console.master, s.seen, timeout)
                     : wait_for_text(s.console.master, s.seen, t.ready_marker, timeout);
    if (!ready) {
        error = "no \"" + t.ready_marker + "\" on the console within " +
                std::to_string(timeout / 1000) + " s; saw " +
                first_difference(s.seen.substr(0, 60), "");
        return false;
    }
    s.ready_ns = now_ns() - t0;
    tree_refresh(s.tree);
    s.seen += drain_quiet(s.console.master, t.ready_marker.empty() ? 500 : 200, 5000);
    tree_refresh(s.tree);
    return true;
}

// Also serves after a failed start: with no root process it only closes the two pairs.
void stop(const terminal& t, const run_env& env, live& s, int exit_timeout_ms)
{
    if (s.tree.root > 0) {
        if (tree_alive(s.tree)) {
            terminal_quit(t, env, s.console.master);
            // keep the console drained while it leaves
            bool leaves = !t.quit_keys.empty() || t.quit_by_screen_command;
            // Widened before multiplying: 3000 ms is 3,000,000,000 ns, more than a 32-bit int
            // holds. A terminal with no way to quit, such as the relay, skips the wait and is
            // killed at once.
            int64_t deadline = now_ns() + int64_t(exit_timeout_ms) * 1000000;
            while (leaves && now_ns() < deadline && tree_alive(s.tree)) {
                drain_quiet(s.console.master, 20, 20);
                // The port is emptied too, since a terminal blocked on writing to a full port
                // could not leave.
                drain_quiet(s.port.master, 1, 1);
            }
        }
        tree_kill(s.tree);
    }
    pty_close(s.port);
    pty_close(s.console);
}

// Measured but not ok marks a failed attempt; na_figure leaves measured unset for what does not
// apply, and value_figure sets both.
figure fail_figure(const std::string& why)
{
    figure f;
    f.measured = true;
    f.ok = false;
    f.note = why;
    return f;
}

figure value_figure(double v, bool approximate)
{
    figure f;
    f.measured = f.ok = true;
    f.value = v;
    f.approximate = approximate;
    return f;
}

figure na_figure(const std::string& why)
{
    figure f;
    f.note = why;
    return f;
}

// The vector must not be empty. An even count takes the lower middle one (of 4, index 1; of 5,
// index 2), so the result is a figure really measured, with its note and flags, never an average.
figure median_figure(std::vector<figure> v)
{
    std::sort(v.begin(), v.end(),
              [](const figure& a, const figure& b) { return a.value < b.value; });
    return v[(v.size() - 1) / 2];
}

// Another round is made only while repeats remain and the last one took under 5 s: 64 MiB at 32
// MiB/s took 2 s and may be repeated, at 8 MiB/s it took 8 s and is not.
bool repeat_again(const bench_options& o, size_t done, double mib_per_s, size_t bytes)
{
    return done < size_t(o.repeats) && double(bytes) / mib / mib_per_s < 5.0;
}

void note(const bench_options& o, const std::string& name, const std::string& text)
{
    if (o.verbose)
        std::fprintf(stderr, "  %s: %s\n", name.c_str(), text.c_str());
}

usage usage_now(process_tree& tree)
{
    usage u;
    tree_user_sys(tree, u.user, u.sys);
    tree_syscalls(tree, u.reads, u.writes);
    return u;
}

void note_usage(const bench_options& o, const std::string& name, const char* what, size_t bytes,
                const usage& a, const usage& b)
{
    // Milliseconds per clock tick: at 100 ticks a second it is 10, so a difference of 7 ticks
    // prints as 70 ms.
    long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
    note(o, name,
         std::string(what) + " of " + std::to_string(bytes) + " bytes: user " +
             std::to_string((b.user - a.user) * tick_ms) + " ms, sys " +
             std::to_string((b.sys - a.sys) * tick_ms) + " ms, " +
             std::to_string(b.reads - a.reads) + " reads, " + std::to_string(b.writes - a.writes) +
             " writes");
}

std::string screen_bytes(const terminal& t, const std::string& text)
{
    return t.screen_cr_crlf ? cr_to_crlf(text) : text;
}

// Sends text into the port and checks what appears on the console against expected. Both figures
// are filled on every path, so a caller can take the reason for a failure from speed.note.
bool receive(const terminal& t, live& s, const std::string& text, const std::string& expected,
             figure& speed, figure& cpu, const bench_options& o, int stall_ms, check_mode mode,
             size_t ahead_max)
{
    transfer x;
    x.out_fd = s.port.master;
    x.out = &text;
    x.in_fd = s.console.master;
    x.expected = &expected;
    // A terminal that redraws its own screen can only be counted, whatever mode the caller asked
    // for.
    x.mode = t.screen == check_mode::count ? check_mode::count : mode;
    x.other_fd = s.port.master;
    x.stall_ms = stall_ms;
    x.ahead_max = ahead_max;
    usage before = usage_now(s.tree);
    // Read last before the transfer and first after it, so that gathering the usage figures stays
    // outside the measured CPU time.
    int64_t cpu0 = tree_cpu_ns(s.tree);
    run_transfer(x);
    int64_t cpu1 = tree_cpu_ns(s.tree);
    note_usage(o, t.name, "receive", text.size(), before, usage_now(s.tree));
    if (!x.ok) {
        speed = fail_figure(x.failure);
        cpu = fail_figure(x.failure);
        return false;
    }
    bool approx = x.mode == check_mode::count;
    // Without this a session whose stamps never appeared would pass as a good stamped run.
    if (x.mode == check_mode::stamped && x.stamps == 0) {
        speed = cpu = fail_figure("no time stamp on the screen");
        return false;
    }
    if (approx) {
        // counted only: at least the last line must have been drawn
        if (x.in_tail.find(last_line_end(text)) == std::string::npos) {
            speed = fail_figure("the last line never reached the screen");
            cpu = speed;
            return false;
        }
    }
    // Speed is MiB per second and cpu is milliseconds per MiB: 64 MiB in 2 s with 320 ms of CPU
    // gives 32 and 5.
    double seconds = double(x.end_ns - x.start_ns) / 1e9;
    double mibs = double(text.size()) / mib;
    speed = value_figure(mibs / seconds, approx);
    cpu = value_figure(double(cpu1 - cpu0) / 1e6 / mibs, approx);
    return true;
}

// Returns an empty string on success, else the reason. Each step waits for the screen's answer
// before the next keys are sent.
std::string open_capture_by_key(live& s, const std::string& path)
{
    // Searching starts at what is new, so a prompt or path already in s.seen cannot be taken for
    // the answer.
    size_t from = s.seen.size();
    write_all(s.console.master, "\x1bOQ", 1000);  // F2
    if (!wait_for_text(s.console.master, s.seen, "Write file-name: ", 3000, from))
        return "F2 gave no \"Write file-name: \" prompt";
    write_all(s.console.master, path, 1000);
    if (!wait_for_text(s.console.master, s.seen, path, 3000, from))
        return "the capture file name was not echoed";
    write_all(s.console.master, "\r", 1000);
    s.seen += drain_quiet(s.console.master, 300, 3000);
    return "";
}

std::string close_capture_by_key(live& s)
{
    std::string after;
    write_all(s.console.master, "\x1bOQ", 1000);  // F2 closes
    if (!wait_for_text(s.console.master, after, "Closed (File Name : ", 5000))
        return "F2 did not close the capture: " + first_difference(after, "\nClosed");
    return "";
}

// One receive with a capture open, in a session of its own: solkav opens
// and closes the capture by F2, the others name it on their command line.

const std::string& short_lines_text(size_t size)
{
    static std::string text;
    if (text.size() != size)
        text = make_text(size, 10);
    return text;
}

// Returns the shell's PID, or -1 when fork failed. The caller has to see to its end.
pid_t start_comdrv_shell(const terminal& t, const run_env& env, const live& s,
                         const std::string& script, const std::string& path,
                         const std::vector<std::string>& more)
{
    // After -c and the script, sh takes the next words as $0, $1 and so on: comdrv is $0, path is
    // $1, and more starts at $2.
    std::vector<std::string> args = {"/bin/sh", "-c", script, comdrv_of(t), path};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> e = terminal_env(t, env, s.port.path);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0)
            _exit(126);
        // The copies made by dup2 stay open across execve, while the close-on-exec original goes
        // away. The script redirects for itself whatever output it wants kept.
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> envp;
        for (std::string& v : e)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The shell gets only the variables from terminal_env; nothing of the bench's own
        // environment is passed on.
        execve("/bin/sh", argv.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Polls up to 300 times, 10 ms apart, so about 3 s. A child not yet started just means another
// try.
bool comdrv_on_socket(pid_t shell)
{
    for (int i = 0; i < 300; i++) {
        std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                               "/children");
        pid_t pid = 0;
        if (children >> pid) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
            std::string w;
            std::getline(f, w);
            // wchan names the kernel function the process sleeps in; one with unix_stream in it
            // means comdrv is waiting on its Unix socket, so it has connected.
            if (w.find("unix_stream") != std::string::npos)
                return true;
        }
        sleep_ms(10);
    }
    return false;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
