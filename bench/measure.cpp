// The measurements of one terminal: start-up, idle, latency, receive with
// and without capture, upload, and instructions under callgrind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_run.h"

namespace {

constexpr double mib = 1024.0 * 1024.0;

// One session of a terminal. start() fills it and stop() releases it, after a failed start too.
// `seen` keeps growing as prompts are answered, so a later search has to begin at its size at that
// moment.
struct live {
    pty_pair port, console;
    process_tree tree;
    std::string seen;      // the console's bytes up to the ready marker and the quiet after it
    int64_t ready_ns = 0;  // spawn to the ready marker
};

bool valgrind_wrapped(const std::vector<std::string>& prefix)
{
    return !prefix.empty();
}

// Opens the two pairs and starts the terminal; waits for its ready marker
// and for the console to go quiet after it.
bool start(const terminal& t, const run_env& env, live& s, std::string& error,
           const std::string& capture_path = "", const std::vector<std::string>& prefix = {},
           const std::string& entry_settings = "")
{
    // A false return from here on leaves whatever was opened or spawned in `s`; the callers run
    // stop() on either outcome to release it.
    if (!pty_open(s.port, true, error) || !pty_open(s.console, false, error))
        return false;
    // With a prefix, valgrind is the program spawned and the terminal's own command line becomes
    // its arguments.
    std::vector<std::string> argv = prefix;
    for (const std::string& a : terminal_argv(t, env, s.port.path, capture_path))
        argv.push_back(a);
    // The clock starts before the spawn, so ready_ns includes creating the process. It is read
    // before the quiet wait below, whose 200 or 500 ms must not count as start-up.
    int64_t t0 = now_ns();
    s.tree.root = spawn_on_console(argv, terminal_env(t, env, s.port.path, entry_settings),
                                   s.console.path, error);
    if (s.tree.root < 0)
        return false;
    // A terminal under valgrind runs many times slower, hence 60 s instead of 5 s to become ready.
    int timeout = valgrind_wrapped(prefix) ? 60000 : 5000;
    // Without a marker the first byte of output counts as ready, which is why measure_startup()
    // marks such a figure approximate.
    bool ready = t.ready_marker.empty()
                     ? wait_for_bytes(s.console.master, s.seen, timeout)
                     : wait_for_text(s.console.master, s.seen, t.ready_marker, timeout);
    if (!ready) {
        // Comparing with an empty string is a way to get the output escaped: the difference is at
        // 0, so up to 40 bytes of what was seen are quoted.
        error = "no \"" + t.ready_marker + "\" on the console within " +
                std::to_string(timeout / 1000) + " s; saw " +
                first_difference(s.seen.substr(0, 60), "");
        return false;
    }
    s.ready_ns = now_ns() - t0;
    tree_refresh(s.tree);
    // A first byte says less than a marker about being ready, so a terminal without one must stay
    // quiet for 500 ms rather than 200. Output left unread here would be taken for received text
    // by the exact check in receive().
    s.seen += drain_quiet(s.console.master, t.ready_marker.empty() ? 500 : 200, 5000);
    tree_refresh(s.tree);
    return true;
}

// Ends a session in a fixed order: ask the terminal to leave, read its output while it does, kill
// what remains, then close the pairs. After a failed spawn the root is negative and only the
// closing is done.
void stop(const terminal& t, const run_env& env, live& s, int exit_timeout_ms = 3000)
{
    if (s.tree.root > 0) {
        if (tree_alive(s.tree)) {
            terminal_quit(t, env, s.console.master);
            // keep the console drained while it leaves
            bool leaves = !t.quit_keys.empty() || t.quit_by_screen_command;
            // Only a terminal told to leave by keys or by screen's command gets this time; one
            // ended by a signal goes straight to tree_kill(). Without the reading, a terminal that
            // writes much on its way out could block on a full pseudo-terminal and use up the
            // whole timeout.
            int64_t deadline = now_ns() + int64_t(exit_timeout_ms) * 1000000;
            while (leaves && now_ns() < deadline && tree_alive(s.tree)) {
                drain_quiet(s.console.master, 20, 20);
                drain_quiet(s.port.master, 1, 1);
            }
        }
        tree_kill(s.tree);
    }
    pty_close(s.port);
    pty_close(s.console);
}

// A figure has three states, one for each of these helpers: FAIL is measured but not ok, a value
// is both, and n/a is neither, with the reason in the note.
figure fail_figure(const std::string& why)
{
    figure f;
    f.measured = true;
    f.ok = false;
    f.note = why;
    return f;
}

figure value_figure(double v, bool approximate = false)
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

// The middle of the repeats' figures.
figure median_figure(std::vector<figure> v)
{
    // The whole figure is sorted, not just its number, so the approximate mark and the note travel
    // with the value chosen.
    std::sort(v.begin(), v.end(),
              [](const figure& a, const figure& b) { return a.value < b.value; });
    // Takes the lower middle of an even count, so the result is a figure that was really measured:
    // index 1 of three or of four, index 0 of two. `v` must not be empty, as size() - 1 would wrap
    // round.
    return v[(v.size() - 1) / 2];
}

// Another repeat is worth it only for a transfer that was quick.
bool repeat_again(const bench_options& o, size_t done, double mib_per_s, size_t bytes)
{
    // `done` includes the transfer just finished. 16 MiB at 2 MiB/s took 8 s and is not repeated;
    // at 40 MiB/s it took 0.4 s and is repeated until o.repeats are done.
    return done < size_t(o.repeats) && double(bytes) / mib / mib_per_s < 5.0;
}

void note(const bench_options& o, const std::string& name, const std::string& text)
{
    if (o.verbose)
        std::fprintf(stderr, "  %s: %s\n", name.c_str(), text.c_str());
}

// The terminal's CPU ticks and read and write calls so far.
struct usage {
    long long user = 0, sys = 0, reads = 0, writes = 0;
};

// The counts are running totals, so a transfer's cost is the difference between a snapshot before
// it and one after it.
usage usage_now(process_tree& tree)
{
    usage u;
    tree_user_sys(tree, u.user, u.sys);
    tree_syscalls(tree, u.reads, u.writes);
    return u;
}

// With --verbose: what a transfer cost the terminal.
void note_usage(const bench_options& o, const std::string& name, const char* what, size_t bytes,
                const usage& a, const usage& b)
{
    // Times come in whole ticks: at 100 ticks a second one tick is 10 ms, and a difference of 37
    // prints as 370 ms.
    long tick_ms = 1000 / sysconf(_SC_CLK_TCK);
    note(o, name,
         std::string(what) + " of " + std::to_string(bytes) + " bytes: user " +
             std::to_string((b.user - a.user) * tick_ms) + " ms, sys " +
             std::to_string((b.sys - a.sys) * tick_ms) + " ms, " +
             std::to_string(b.reads - a.reads) + " reads, " + std::to_string(b.writes - a.writes) +
             " writes");
}

// The expected console bytes for received text.
std::string screen_bytes(const terminal& t, const std::string& text)
{
    // A terminal that shows CR as CR LF turns a received "ab\r\n" into "ab\r\n\n", because the LF
    // that follows is shown as well.
    return t.screen_cr_crlf ? cr_to_crlf(text) : text;
}

// Streams `text` from the host to the console; fills speed and CPU.
bool receive(const terminal& t, live& s, const std::string& text, const std::string& expected,
             figure& speed, figure& cpu, const bench_options& o, int stall_ms = 10000)
{
    transfer x;
    x.out_fd = s.port.master;
    x.out = &text;
    x.in_fd = s.console.master;
    x.expected = &expected;
    x.mode = t.screen;
    x.other_fd = s.port.master;
    x.stall_ms = stall_ms;
    usage before = usage_now(s.tree);
    int64_t cpu0 = tree_cpu_ns(s.tree);
    run_transfer(x);
    int64_t cpu1 = tree_cpu_ns(s.tree);
    note_usage(o, t.name, "receive", text.size(), before, usage_now(s.tree));
    if (!x.ok) {
        // Both figures carry the same reason, so a failed transfer shows as FAIL for speed and CPU
        // alike, and callers can take the reason from speed.note.
        speed = fail_figure(x.failure);
        cpu = fail_figure(x.failure);
        return false;
    }
    bool approx = t.screen == check_mode::count;
    // For a text ending "ab\r\nxyz\r\n" the search starts at the 'z', past the final CR LF, and
    // finds the CR after "ab". Cutting the line ends away leaves "xyz", of which at most the last
    // 20 characters are looked for. The byte count alone would not show that the end of the text
    // was drawn.
    if (approx) {
        // counted only: at least the last line must have been drawn
        std::string last = text.substr(text.rfind('\r', text.size() - 3) + 1);
        last = last.substr(last.find_first_not_of("\r\n"));
        last = last.substr(0, last.find('\r'));
        last = last.substr(last.size() > 20 ? last.size() - 20 : 0);
        if (x.in_tail.find(last) == std::string::npos) {
            speed = fail_figure("the last line never reached the screen");
            cpu = speed;
            return false;
        }
    }
    double seconds = double(x.end_ns - x.start_ns) / 1e9;
    double mibs = double(text.size()) / mib;
    speed = value_figure(mibs / seconds, approx);
    // CPU is in milliseconds per MiB of text sent: 80 ms spent on 16 MiB gives 5.
    cpu = value_figure(double(cpu1 - cpu0) / 1e6 / mibs, approx);
    return true;
}

void measure_startup(const terminal& t, const run_env& env, const bench_options& o, results& r,
                     long& hwm)
{
    std::vector<double> ms;
    // Each run is a fresh session. One failed start makes the whole figure a FAIL and drops the
    // times already taken.
    for (int i = 0; i < o.startup_runs; i++) {
        live s;
        std::string error;
        bool ok = start(t, env, s, error);
        if (ok) {
            ms.push_back(double(s.ready_ns) / 1e6);
            // The peak has to be read while the processes are still there, so before stop(); the
            // other measurements keep the same order.
            hwm = std::max(hwm, tree_hwm_kib(s.tree));
        }
        stop(t, env, s);
        if (!ok) {
            r.startup_ms = fail_figure(error);
            return;
        }
    }
    std::sort(ms.begin(), ms.end());
    // Here the upper middle is taken: index 5 of the default ten runs. This needs startup_runs to
    // be at least 1.
    r.startup_ms = value_figure(ms[ms.size() / 2], t.ready_marker.empty());
}

void measure_idle(const terminal& t, const run_env& env, const bench_options& o, results& r,
                  long& hwm)
{
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        stop(t, env, s);
        // The two idle figures come from the same session, so a failed start fails them together.
        for (figure* f : {&r.idle_ticks, &r.idle_wakeups})
            *f = fail_figure(error);
        return;
    }

    if (o.wants("idle")) {
        long long ticks0, sw0, ticks1, sw1;
        // Both figures are totals over the whole of idle_seconds, not rates: 10 wakeups in 5 s are
        // reported as 10. The console is read only after the second snapshot.
        tree_ticks(s.tree, ticks0, sw0);
        sleep_ms(o.idle_seconds * 1000.0);
        tree_ticks(s.tree, ticks1, sw1);
        r.idle_ticks = value_figure(double(ticks1 - ticks0));
        r.idle_wakeups = value_figure(double(sw1 - sw0));
        s.seen += drain_quiet(s.console.master, 50, 1000);
    }
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// "no samples" is what key-to-line shows when line-to-screen failed in the first round, since
// measure_round() then leaves key-to-line out and it has no failure text of its own.
void latency_figures(const latency_result& l, figure& median, figure& p99)
{
    if (l.ok && !l.ms.empty()) {
        median = value_figure(median_ms(l.ms));
        p99 = value_figure(p99_ms(l.ms));
    } else {
        median = p99 = fail_figure(l.failure.empty() ? "no samples" : l.failure);
    }
}

// The capture file's expected bytes after `streams` receptions of the text.
std::string capture_bytes(const terminal& t, const std::string& text, size_t streams)
{
    std::string one;
    // For a text "ab\r\n" the file should hold "ab\r\n" (identity), "ab\r\n\n" (cr_crlf) or "ab\n"
    // (cr_dropped). The unchecked form gives "", but check_capture() returns before asking for it.
    switch (t.capture_check) {
    case terminal::capture_form::identity: one = text; break;
    case terminal::capture_form::cr_crlf: one = cr_to_crlf(text); break;
    case terminal::capture_form::cr_dropped:
        for (char c : text)
            if (c != '\r')
                one.push_back(c);
        break;
    case terminal::capture_form::unchecked: break;
    }
    std::string all;
    for (size_t i = 0; i < streams; i++)
        all += one;
    return all;
}

// "" when the capture file holds what it should.
std::string check_capture(const terminal& t, const bench_options& o, const std::string& path,
                          const std::string& text, size_t streams)
{
    std::string got;
    // The file must exist even for a terminal whose capture is not compared.
    if (!read_file(path, got))
        return "no capture file " + path;
    if (t.capture_check == terminal::capture_form::unchecked) {
        note(o, t.name, "capture file " + std::to_string(got.size()) + " bytes (not checked)");
        return "";
    }
    std::string want = capture_bytes(t, text, streams);
    if (got == want)
        return "";
    return "capture file differs " + first_difference(got, want) + " (" +
           std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

// solkav's F2: the prompt, the name, Enter; "" when the capture is open.
std::string open_capture_by_key(live& s, const std::string& path)
{
    // The search begins after what is already in `seen`, so only output that follows the key can
    // match.
    size_t from = s.seen.size();
    write_all(s.console.master, "\x1bOQ", 1000);  // F2
    if (!wait_for_text(s.console.master, s.seen, "Write file-name: ", 3000, from))
        return "F2 gave no \"Write file-name: \" prompt";
    write_all(s.console.master, path, 1000);
    if (!wait_for_text(s.console.master, s.seen, path, 3000, from))
        return "the capture file name was not echoed";
    write_all(s.console.master, "\r", 1000);
    // Reads away what the terminal prints on opening the file; receive() compares the console from
    // its first byte and would report such a message as corruption.
    s.seen += drain_quiet(s.console.master, 300, 3000);
    return "";
}

// The same key opens and closes, so this works only while a capture is open. The reply is gathered
// in a string of its own, which starts empty and so holds no older message.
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
// Fills the capture figures of `acc`.
void capture_once(const terminal& t, const run_env& env, const bench_options& o,
                  const std::string& text, round_samples& acc)
{
    // One n/a entry together with capture_done keeps later rounds from starting a session for this
    // terminal.
    if (t.capture == capture_kind::none) {
        acc.capture_speeds = acc.capture_cpus = {na_figure("no capture")};
        acc.capture_done = true;
        return;
    }
    const bool by_key = t.capture == capture_kind::f2_prompt;
    const bool approximate = t.capture_check == terminal::capture_form::unchecked;
    std::string path = env.tmpdir + "/capture-" + t.name + ".txt";
    // A file left from an earlier round could otherwise be mistaken for this round's capture.
    unlink(path.c_str());
    live s;
    std::string failure;
    bool not_there = false;  // the command is missing, not broken
    figure speed, cpu;
    // The conditions are the steps of the session in order, and the first that fails ends the
    // chain. When F2 opens the capture, `failure` is assigned "" and the chain goes on to
    // receive(). A terminal given the path on its command line has no closing step.
    if (!start(t, env, s, failure, by_key ? "" : path)) {
        // failure says why
    } else if (by_key && !(failure = open_capture_by_key(s, path)).empty()) {
        // Failing to open the capture by F2 counts as n/a; a failure once it is open is a FAIL.
        not_there = true;
    } else if (!receive(t, s, text, screen_bytes(t, text), speed, cpu, o)) {
        failure = speed.note;
    } else if (by_key) {
        failure = close_capture_by_key(s);
    }
    acc.hwm_kib = std::max(acc.hwm_kib, tree_hwm_kib(s.tree));
    stop(t, env, s);
    // A capture named on the command line is complete once the terminal has left.
    if (failure.empty())
        failure = check_capture(t, o, path, text, 1);
    unlink(path.c_str());
    if (!failure.empty()) {
        figure f = not_there ? na_figure(failure) : fail_figure(failure);
        // Replaces the figures of earlier rounds, so that a single bad round shows in the table
        // instead of being hidden by the median of good ones.
        acc.capture_speeds = acc.capture_cpus = {f};
        acc.capture_done = true;
        return;
    }
    // The figure is approximate when either side went unchecked: the console was only counted, or
    // the capture file was not compared.
    speed.approximate = cpu.approximate = speed.approximate || approximate;
    acc.capture_speeds.push_back(speed);
    acc.capture_cpus.push_back(cpu);
    acc.capture_done = !repeat_again(o, acc.capture_speeds.size(), speed.value, text.size());
}

// A `comdrv watch` of the session's port, its output into `path` and its
// exit status into path.status once it ends (the bench reaps every child
// of its own as a session's orphans are reaped); the PID of the shell
// that runs it.
pid_t start_watch(const terminal& t, const run_env& env, const live& s, const std::string& path)
{
    // Looks for comdrv beside the terminal's program: "/opt/bin/solkav" gives "/opt/bin/comdrv". A
    // program name without a slash gives plain "comdrv".
    std::string comdrv = t.program.substr(0, t.program.rfind('/') + 1) + "comdrv";
    // The watch gets the same environment as the session, its port setting included, so that both
    // refer to the same port.
    std::vector<std::string> e = terminal_env(t, env, s.port.path);
    pid_t pid = fork();
    if (pid == 0) {
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 stay open
        // across execve while the original is closed.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0)
            _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> envp;
        for (std::string& v : e)
            envp.push_back(v.data());
        envp.push_back(nullptr);
        // The arguments after the script become $0 and $1, so neither path needs quoting inside
        // it. The status file is written only after the watch has ended, which is how end_watch()
        // knows it is over.
        std::string script = "\"$0\" 0 watch >\"$1\"; echo $? >\"$1.status\"";
        std::string out = path;
        char* argv[] = {const_cast<char*>("/bin/sh"),
                        const_cast<char*>("-c"),
                        script.data(),
                        comdrv.data(),
                        out.data(),
                        nullptr};
        execve("/bin/sh", argv, envp.data());
        // _exit leaves the child without running the bench's exit handlers or flushing its copy of
        // buffered output a second time.
        _exit(127);
    }
    return pid;
}

// The watch (the shell's child) waits on the session's socket for its
// records.
bool watch_connected(pid_t shell)
{
    // Looks every 10 ms for about 3 s. wchan names the kernel function a process sleeps in, and
    // one containing "unix_stream" means it is waiting on a Unix socket. Starting the receive
    // before that could cost the watch the first bytes.
    for (int i = 0; i < 300; i++) {
        std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) +
                               "/children");
        pid_t pid = 0;
        if (children >> pid) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/wchan");
            std::string w;
            std::getline(f, w);
            if (w.find("unix_stream") != std::string::npos)
                return true;
        }
        sleep_ms(10);
    }
    return false;
}

// The status of the watch once the session has ended, -1 when it did not
// end in time (it is killed then).
int end_watch(pid_t shell, const std::string& path)
{
    // Waits up to about 5 s. Call it after stop(), since the watch runs for as long as the session
    // does.
    for (int i = 0; i < 500; i++) {
        std::ifstream f(path + ".status");
        int status = -1;
        // The shell creates the file before echo fills it, so it can be there and still be empty;
        // the read then fails and is tried again.
        if (f >> status)
            return status;
        sleep_ms(10);
    }
    kill(shell, SIGKILL);
    return -1;
}

// A receive with one `comdrv watch` connected, which must get every byte
// the session got.
void watch_once(const terminal& t, const run_env& env, const bench_options& o,
                const std::string& text, round_samples& acc)
{
    // This goes by name, not by the solkav flag, so a base build under another name is n/a here
    // although log_once() measures it.
    if (t.name != "solkav") {
        acc.watch_speeds = {na_figure("solkav's own")};
        acc.watch_done = true;
        return;
    }
    std::string path = env.tmpdir + "/watch-" + t.name + ".txt";
    live s;
    std::string failure;
    figure speed, cpu;
    pid_t watcher = -1;
    if (start(t, env, s, failure)) {
        watcher = start_watch(t, env, s, path);
        if (watcher < 0 || !watch_connected(watcher))
            failure = "comdrv watch did not reach the session";
        else if (!receive(t, s, text, screen_bytes(t, text), speed, cpu, o))
            failure = speed.note;
    }
    // The session must end first: that is what lets the watch finish and write its status.
    stop(t, env, s);
    if (watcher > 0) {
        // The watch is waited for after a failed receive too, but its status and bytes are judged
        // only if nothing failed earlier, so the first reason is the one reported.
        int status = end_watch(watcher, path);
        std::string watched;
        std::ifstream f(path, std::ios::binary);
        watched.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        if (failure.empty() && status != 0)
            failure = "comdrv watch ended with status " + std::to_string(status);
        else if (failure.empty() && watched != text)
            failure = "the watch got " + std::to_string(watched.size()) + " bytes of " +
                      std::to_string(text.size()) + ", or other bytes";
    }
    unlink(path.c_str());
    unlink((path + ".status").c_str());
    if (!failure.empty()) {
        acc.watch_speeds = {fail_figure(failure)};
        acc.watch_done = true;
        return;
    }
    acc.watch_speeds.push_back(speed);
    acc.watch_done = !repeat_again(o, acc.watch_speeds.size(), speed.value, text.size());
}

// One receive with the line's record kept (log=, the text form), in a
// session of its own; solkav's alone. The log must end with the text's
// last line and be at least as long as the text.
void log_once(const terminal& t, const run_env& env, const bench_options& o,
              const std::string& text, round_samples& acc)
{
    if (!t.solkav) {
        acc.log_speeds = acc.log_cpus = {na_figure("solkav's own")};
        acc.log_done = true;
        return;
    }
    std::string path = env.tmpdir + "/line-" + t.name + ".log";
    unlink(path.c_str());
    live s;
    std::string failure;
    figure speed, cpu;
    // The setting goes after the port in the COMDRV entry, and only for this session.
    if (!start(t, env, s, failure, "", {}, ",log=" + path)) {
        // failure says why
    } else if (!receive(t, s, text, screen_bytes(t, text), speed, cpu, o)) {
        failure = speed.note;
    }
    acc.hwm_kib = std::max(acc.hwm_kib, tree_hwm_kib(s.tree));
    stop(t, env, s);
    // The log is read after stop(), when the terminal has left and no longer writes to it.
    if (failure.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // For the text "ab\r\ncd\r\n" of 8 bytes the search starts at the last CR, skipping the
        // final LF, and finds the LF at 3. The line is then 8 - 3 - 3 = 2 bytes from 4, "cd", and
        // the log must hold "< cd" and a line end. This relies on the text ending in CR LF.
        size_t last_start = text.rfind('\n', text.size() - 2);
        std::string last = text.substr(last_start + 1, text.size() - last_start - 3);
        if (got.size() < text.size() || got.find("< " + last + "\n") == std::string::npos)
            failure = "the log lacks the text (" + std::to_string(got.size()) + " bytes)";
    }
    unlink(path.c_str());
    if (!failure.empty()) {
        acc.log_speeds = acc.log_cpus = {fail_figure(failure)};
        acc.log_done = true;
        return;
    }
    acc.log_speeds.push_back(speed);
    acc.log_cpus.push_back(cpu);
    acc.log_done = !repeat_again(o, acc.log_speeds.size(), speed.value, text.size());
}

// One upload of `text`: solkav's F1, or a paste on the console for the others.
figure upload_once(const terminal& t, const bench_options& o, live& s, const std::string& path,
                   const std::string& text, const std::string& host_expected)
{
    transfer x;
    // In both kinds of upload the timed and checked bytes are those that reach the host's side of
    // the port; the console is only the other descriptor.
    x.in_fd = s.port.master;
    x.other_fd = s.console.master;
    if (t.upload == upload_kind::f1_prompt) {
        // Repeats share one session, so `seen` already holds the prompt and file name of the
        // upload before; the search must start after them.
        size_t from = s.seen.size();
        write_all(s.console.master, "\x1bOP", 1000);  // F1
        // A prompt that does not come, or a name that is not echoed, makes the figure n/a; only a
        // transfer that began and went wrong is a FAIL.
        if (!wait_for_text(s.console.master, s.seen, "Up-load File : ", 3000, from))
            return na_figure("F1 gave no \"Up-load File : \" prompt");
        write_all(s.console.master, path, 1000);
        if (!wait_for_text(s.console.master, s.seen, path, 3000, from))
            return na_figure("the upload file name was not echoed");
        x.expected = &host_expected;
        write_all(s.console.master, "\r", 1000);
        // The terminal reads the file itself, so the bench has nothing to write here and sets the
        // start time by hand as Enter goes out.
        x.start_ns = now_ns();
    } else {
        x.out_fd = s.console.master;
        x.out = &text;
        // A paste must reach the host unchanged, CR LF included, while the F1 upload is expected
        // to send each line with a CR alone.
        x.expected = &text;
    }
    usage before = usage_now(s.tree);
    run_transfer(x);
    note_usage(o, t.name, "upload", text.size(), before, usage_now(s.tree));
    if (!x.ok)
        return fail_figure(x.failure);
    figure f = value_figure(double(text.size()) / mib / (double(x.end_ns - x.start_ns) / 1e9));
    if (t.upload == upload_kind::f1_prompt) {
        // the local echo: each line as in the file, CR LF
        std::string& echo = x.other_seen;
        // The host can have the whole file before the console has shown the echo, so up to 10 s
        // are allowed for the rest. The further read after the loop picks up surplus bytes, which
        // the comparison must see.
        int64_t deadline = now_ns() + 10000000000LL;
        while (echo.size() < text.size() && now_ns() < deadline)
            echo += drain_quiet(s.console.master, 200, 1000);
        echo += drain_quiet(s.console.master, 200, 1000);
        // Messages may come before the echo, so its start is found by the first 64 bytes of the
        // text. From there on it must equal the text to the very end; anything printed after it
        // fails the check.
        size_t at = echo.find(text.substr(0, 64));
        if (at == std::string::npos || echo.compare(at, std::string::npos, text) != 0)
            return fail_figure(
                "local echo differs " +
                first_difference(at == std::string::npos ? echo : echo.substr(at), text));
        s.seen += echo;
    } else {
        // The terminal's output for this paste is thrown away, so that it does not run into the
        // next repeat.
        drain_quiet(s.console.master, 50, 1000);
    }
    return f;
}

void measure_upload(const terminal& t, const run_env& env, const bench_options& o,
                    const std::string& text, results& r, long& hwm)
{
    // The file must be there already; measure_terminal() writes it before calling this.
    std::string path = env.tmpdir + "/upload.txt";
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        stop(t, env, s);
        r.upload = fail_figure(error);
        return;
    }
    std::string host_expected = t.upload == upload_kind::f1_prompt ? crlf_to_cr(text) : text;
    std::vector<figure> speeds;
    do {
        figure f = upload_once(t, o, s, path, text, host_expected);
        // The first result that is not a good value replaces those before it and ends the repeats.
        if (!f.measured || !f.ok) {
            speeds = {f};
            break;
        }
        speeds.push_back(f);
    } while (repeat_again(o, speeds.size(), speeds.back().value, text.size()));
    r.upload = speeds.size() == 1 ? speeds[0] : median_figure(speeds);
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// Instructions for the whole run, from the out file's totals line.
bool callgrind_total(const std::string& file, double& ir)
{
    std::ifstream f(file);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            ir = std::stod(line.substr(line.find(':') + 1));
            return true;
        }
    return false;
}

void measure_callgrind(const terminal& t, const run_env& env, const bench_options& o,
                       const std::string& text, results& r)
{
    if (!o.callgrind) {
        r.callgrind_ir = na_figure("skipped");
        return;
    }
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        r.callgrind_ir = na_figure("no valgrind");
        return;
    }
    // The piece is shorter than callgrind_size when the text is, so the division at the end uses
    // the piece's real length.
    std::string part = text.substr(0, o.callgrind_size);
    double ir[2] = {0, 0};
    // Run 0 only starts and leaves; run 1 also receives the piece. Their difference removes the
    // cost of start-up and exit: 50 million and 450 million instructions with 2 MiB received give
    // 200 million per MiB.
    for (int run = 0; run < 2; run++) {
        std::string out = env.tmpdir + "/callgrind-" + t.name + "-" + std::to_string(run) + ".out";
        unlink(out.c_str());
        live s;
        std::string error;
        std::vector<std::string> prefix{"/usr/bin/valgrind", "--tool=callgrind", "-q",
                                        "--callgrind-out-file=" + out};
        bool ok = start(t, env, s, error, "", prefix);
        if (ok && run == 1) {
            figure speed, cpu;
            ok = receive(t, s, part, screen_bytes(t, part), speed, cpu, o, 60000);
            if (!ok)
                error = speed.note;
        }
        // Callgrind writes its file as the program exits, so the terminal gets 30 s to leave
        // before it is killed, and the totals are read only afterwards.
        stop(t, env, s, 30000);
        if (!ok || !callgrind_total(out, ir[run])) {
            r.callgrind_ir = fail_figure(ok ? "no callgrind totals in " + out : error);
            return;
        }
    }
    r.callgrind_ir = value_figure((ir[1] - ir[0]) / (double(part.size()) / mib));
}

// ---- under a full-speed receive, and short lines ----

// Key-to-line while the host streams whole lines of the text, at most
// 256 KiB of them over and over, and the console is checked as it goes.
void key_to_line_loaded(const terminal& t, live& s, const std::string& text, int samples,
                        latency_result& r)
{
    // The search from n - 2 finds the last CR LF that lies wholly within the first n bytes. With
    // 80-column lines and a long text that is 3276 lines, 262080 of 262144 bytes. Whole lines let
    // each pass follow the last one on a fresh line.
    size_t n = std::min<size_t>(text.size(), 256 * 1024);
    size_t end = n >= 2 ? text.rfind("\r\n", n - 2) : std::string::npos;
    std::string piece = end == std::string::npos ? text : text.substr(0, end + 2);
    std::string screen = screen_bytes(t, piece);
    loaded_receive in;
    in.port_fd = s.port.master;
    in.console_fd = s.console.master;
    in.text = &piece;
    in.screen = &screen;
    // A mode other than exact is passed on as count, so the stream is compared byte for byte only
    // for terminals that show it unchanged or with CR as CR LF.
    in.mode = t.screen == check_mode::exact ? check_mode::exact : check_mode::count;
    in.key = '#';  // no character of the text
    in.samples = samples;
    measure_latency_under_receive(in, r);
}

// The text again in lines of 10 columns (8 characters and CR LF), made once.
const std::string& short_lines_text(size_t size)
{
    // The text is kept between calls and made again only for another size; such a call also
    // changes the string that earlier references point to.
    static std::string text;
    if (text.size() != size)
        text = make_text(size, 10);
    return text;
}

// ---- end of under a full-speed receive, and short lines ----

}  // namespace

void measure_round(const terminal& t, const run_env& env, const bench_options& o,
                   const std::string& text, int latency_samples, round_samples& acc)
{
    // Latency samples are added in each round until one of the two directions fails; after that
    // both are left alone, so the failure text stays for finish_rounds().
    bool latency = latency_samples > 0 && o.wants("latency") &&
                   acc.line_to_screen.failure.empty() && acc.key_to_line.failure.empty();
    bool receiving = o.wants("receive") && !acc.receive_done;
    bool loaded =
        latency_samples > 0 && o.wants("loaded") && acc.key_to_line_loaded.failure.empty();
    bool short_lines = o.wants("short") && !acc.short_done;
    if (o.wants("capture") && !acc.capture_done)
        capture_once(t, env, o, text, acc);
    if (o.wants("log") && !acc.log_done)
        log_once(t, env, o, text, acc);
    if (o.wants("watch") && !acc.watch_done)
        watch_once(t, env, o, text, acc);
    // Capture, log and watch have run in sessions of their own by now; the remaining parts share
    // the one started below, which is not needed if none is left.
    if (!latency && !receiving && !loaded && !short_lines)
        return;
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        // A session that does not start counts as a failure of each part that was to use it, and
        // takes each of them out of later rounds.
        if (latency)
            acc.line_to_screen.failure = acc.key_to_line.failure = error;
        if (receiving) {
            acc.speeds = acc.cpus = {fail_figure(error)};
            acc.receive_done = true;
        }
        if (loaded)
            acc.key_to_line_loaded.failure = error;
        if (short_lines) {
            acc.short_speeds = acc.short_cpus = {fail_figure(error)};
            acc.short_done = true;
        }
        stop(t, env, s);
        return;
    }
    s.seen += drain_quiet(s.console.master, 50, 1000);
    if (latency) {
        measure_latency(s.port.master, s.console.master, -1, 'x', latency_samples,
                        acc.line_to_screen);
        // Typing is timed only if the terminal has just shown what the line sent, since a broken
        // session would yield nothing but timeouts.
        if (acc.line_to_screen.ok)
            measure_latency(s.console.master, s.port.master, s.console.master, 'k', latency_samples,
                            acc.key_to_line);
    }
    if (receiving) {
        // a line end, so that the stream starts on a fresh line for every terminal
        write_all(s.port.master, "\r\n", 1000);
        // The shown line end is read away here, since receive() expects the text's first byte to
        // be the first thing on the console.
        drain_quiet(s.console.master, 200, 3000);
        drain_quiet(s.port.master, 10, 100);
        figure speed, cpu;
        if (!receive(t, s, text, screen_bytes(t, text), speed, cpu, o)) {
            acc.speeds = {speed};
            acc.cpus = {cpu};
            acc.receive_done = true;
        } else {
            acc.speeds.push_back(speed);
            acc.cpus.push_back(cpu);
            acc.receive_done = !repeat_again(o, acc.speeds.size(), speed.value, text.size());
        }
    }
    // after a failure the session's screen is no longer known: the rest waits for a round
    bool sound = !receiving || acc.speeds.back().ok;
    // The latency test leaves single characters on the current line, and the receive may have been
    // skipped, so a fresh line is made again before the next stream.
    if (sound && (loaded || short_lines)) {
        write_all(s.port.master, "\r\n", 1000);
        drain_quiet(s.console.master, 200, 3000);
        drain_quiet(s.port.master, 10, 100);
    }
    if (sound && short_lines) {
        // o.size bytes again, so a 16 MiB run has about eight times the line ends of the 80-column
        // text.
        const std::string& lines = short_lines_text(o.size);
        figure speed, cpu;
        sound = receive(t, s, lines, screen_bytes(t, lines), speed, cpu, o);
        acc.short_speeds.push_back(speed);
        acc.short_cpus.push_back(cpu);
        acc.short_done =
            !sound || !repeat_again(o, acc.short_speeds.size(), speed.value, lines.size());
        if (!sound) {
            // A failure drops the good figures of earlier rounds, as it does for the plain
            // receive.
            acc.short_speeds = {speed};
            acc.short_cpus = {cpu};
        }
    }
    // This comes last because a failure leaves an unfinished stream on the console, and nothing
    // after it uses the session.
    if (sound && loaded)
        key_to_line_loaded(t, s, text, latency_samples, acc.key_to_line_loaded);
    acc.hwm_kib = std::max(acc.hwm_kib, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// Turns the samples of all rounds into figures. A part with neither samples nor a failure is
// skipped, so its figure stays as it was.
void finish_rounds(const round_samples& acc, results& r)
{
    // The state of line-to-screen decides for both directions, since key-to-line is measured only
    // after it.
    if (acc.line_to_screen.ok || !acc.line_to_screen.failure.empty()) {
        latency_figures(acc.line_to_screen, r.l2s_median, r.l2s_p99);
        latency_figures(acc.key_to_line, r.k2l_median, r.k2l_p99);
    }
    if (!acc.speeds.empty()) {
        // Speed and CPU are sorted separately, so the two medians may come from different rounds.
        r.receive = median_figure(acc.speeds);
        r.cpu_receive = median_figure(acc.cpus);
    }
    if (!acc.capture_speeds.empty()) {
        r.capture = median_figure(acc.capture_speeds);
        r.cpu_capture = median_figure(acc.capture_cpus);
    }
    if (!acc.watch_speeds.empty())
        r.watch = median_figure(acc.watch_speeds);
    if (acc.key_to_line_loaded.ok || !acc.key_to_line_loaded.failure.empty())
        latency_figures(acc.key_to_line_loaded, r.k2l_loaded_median, r.k2l_loaded_p99);
    if (!acc.short_speeds.empty()) {
        r.receive_short = median_figure(acc.short_speeds);
        r.cpu_receive_short = median_figure(acc.short_cpus);
    }
    if (!acc.log_speeds.empty()) {
        r.log_receive = median_figure(acc.log_speeds);
        r.cpu_log = median_figure(acc.log_cpus);
    }
    // Keeps the larger of this peak and the one measure_terminal() found, and replaces a FAIL or
    // n/a there. It therefore has to run on the results that measure_terminal() returned; 5120 KiB
    // is reported as 5 MiB.
    double mib_peak = double(acc.hwm_kib) / 1024.0;
    if (acc.hwm_kib > 0 && (!r.rss_mib.ok || mib_peak > r.rss_mib.value))
        r.rss_mib = value_figure(mib_peak);
}

results measure_terminal(const terminal& t, const run_env& env, const bench_options& o,
                         const std::string& text)
{
    results r;
    long hwm = 0;
    std::string upload_path = env.tmpdir + "/upload.txt";
    struct stat st;
    // The file is shared by the terminals of a run and written when missing or of another length.
    // Length alone is compared, which relies on each terminal being given the same text.
    if (stat(upload_path.c_str(), &st) != 0 || size_t(st.st_size) != text.size())
        write_file(upload_path, text);

    if (o.wants("startup")) {
        std::fprintf(stderr, "%s: start-up\n", t.name.c_str());
        measure_startup(t, env, o, r, hwm);
    }
    if (o.wants("idle")) {
        std::fprintf(stderr, "%s: idle\n", t.name.c_str());
        measure_idle(t, env, o, r, hwm);
    }
    if (o.wants("upload")) {
        std::fprintf(stderr, "%s: upload\n", t.name.c_str());
        measure_upload(t, env, o, text, r, hwm);
    }
    if (!o.wants("callgrind")) {
        r.callgrind_ir = na_figure("skipped");
    } else if (t.solkav || t.name == "relay") {
        std::fprintf(stderr, "%s: callgrind\n", t.name.c_str());
        measure_callgrind(t, env, o, text, r);
    } else {
        r.callgrind_ir = na_figure("not measured for peers");
    }
    // No peak so far is a FAIL if any of these parts was asked for. With "receive" alone the peak
    // comes only from the rounds, so the FAIL set here stands until finish_rounds() puts the value
    // in.
    bool sessions = false;  // a part that keeps a session's peak resident set
    for (const char* part : {"startup", "idle", "upload", "latency", "receive", "capture", "log"})
        sessions = sessions || o.wants(part);
    if (hwm > 0)
        r.rss_mib = value_figure(double(hwm) / 1024.0);
    else
        r.rss_mib = sessions ? fail_figure("no VmHWM") : na_figure("no session measured it");
    // Receive and capture are filled in later by the rounds; here they are still unmeasured with
    // an empty note, so nothing is printed for them.
    for (figure* f : {&r.receive, &r.capture, &r.upload, &r.startup_ms, &r.callgrind_ir})
        if (f->measured && !f->ok)
            std::fprintf(stderr, "  %s: FAIL: %s\n", t.name.c_str(), f->note.c_str());
        else if (!f->measured && !f->note.empty() && o.verbose)
            std::fprintf(stderr, "  %s: n/a: %s\n", t.name.c_str(), f->note.c_str());
    return r;
}

void measure_receive_sjis(const terminal& t, const run_env& env, const bench_options& o,
                          const std::string& sjis, results& r)
{
    // Both show the same text: the relay's host sends it in UTF-8, solkav's
    // in Shift_JIS. Speed and CPU are per MiB of that UTF-8 text, so the
    // figures compare the time to show the same characters.
    terminal k = t;
    std::string utf8 = sjis_to_utf8(sjis);
    std::string sent = utf8;
    std::string expected = utf8;
    // Only the terminal of this name is sent Shift_JIS; any other gets the UTF-8 text and must
    // show it unchanged.
    if (t.name == "solkav") {
        k.entry_settings = ",charset=sjis";
        sent = sjis;
        // The terminal converts and also shows each CR as CR LF, so the expected bytes are built
        // from the UTF-8 form, not from what is sent.
        expected = cr_to_crlf(utf8);
    }
    // receive() counts per MiB sent, so its results are rescaled. If 16 MiB of Shift_JIS make 24
    // MiB of UTF-8 the factor is 1.5: 40 MiB/s becomes 60, and 6 ms per MiB becomes 4. For UTF-8
    // sent as it is the factor is 1.
    double per_text = utf8.empty() ? 1 : double(utf8.size()) / double(sent.size());
    if (utf8.empty()) {
        r.receive_sjis = r.cpu_receive_sjis = fail_figure("iconv has no Shift_JIS");
        return;
    }
    std::vector<figure> speeds, cpus;
    // Unlike the rounds, this runs all o.repeats sessions however slow they are, and stops early
    // only on a failure.
    for (int i = 0; i < o.repeats; i++) {
        live s;
        std::string error;
        figure speed, cpu;
        if (!start(k, env, s, error)) {
            speed = cpu = fail_figure(error);
        } else {
            write_all(s.port.master, "\r\n", 1000);
            drain_quiet(s.console.master, 200, 3000);
            // On failure receive() has already filled both figures with the reason, so they are
            // stored without rescaling.
            if (receive(k, s, sent, expected, speed, cpu, o)) {
                speed.value *= per_text;
                cpu.value /= per_text;
            }
        }
        stop(k, env, s);
        speeds.push_back(speed);
        cpus.push_back(cpu);
        if (!speed.ok)
            break;
    }
    r.receive_sjis = median_figure(speeds);
    r.cpu_receive_sjis = median_figure(cpus);
    if (r.receive_sjis.measured && !r.receive_sjis.ok)
        std::fprintf(stderr, "  %s sjis: FAIL: %s\n", t.name.c_str(), r.receive_sjis.note.c_str());
}
