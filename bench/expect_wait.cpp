// Key-to-line while a script's pattern waits against a full backlog: 64 KiB
// of `a` with no line end arrive, then `comdrv 0 expect --backlog
// --timeout 0 '(a|b|c)*z'` is started, and keys are timed as in the plain
// key-to-line row while it waits. The far end answers each key with one
// more `a`, as a board echoes, so that the pattern has new bytes to take
// after each key. Once the samples are taken a `z` must end the expect
// with its match: it waited, and it saw the bytes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "bench_run.h"

namespace {

constexpr size_t backlog_size = 64 * 1024;
const char* const pattern = "(a|b|c)*z";

// The expect in a shell that keeps its output in `path` and its status in
// path.status; the shell's PID.
pid_t start_expect(const terminal& k, const run_env& env, const live& s, const std::string& path)
{
    return start_comdrv_shell(k, env, s,
                              "\"$0\" 0 expect --backlog --timeout 0 \"$2\" >\"$1\" 2>\"$1.err\"; "
                              "echo $? >\"$1.status\"",
                              path, {pattern});
}

// Its status, -1 when it has not ended within `ms`.
int expect_status(const std::string& path, int ms)
{
    for (int i = 0; i <= ms / 10; i++) {
        std::ifstream f(path + ".status");
        int status = -1;
        if (f >> status)
            return status;
        if (i < ms / 10)
            sleep_ms(10);
    }
    return -1;
}

// Reads the console until `count` more bytes `c` came (anything else is
// kept in s.seen); false on a time-out.
bool wait_for_count(live& s, char c, size_t count, int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    size_t got = 0;
    while (got < count && now_ns() < deadline) {
        std::string more = drain_quiet(s.console.master, 20, 200);
        got += size_t(std::count(more.begin(), more.end(), c));
        s.seen += more;
    }
    return got >= count;
}

// The backlog from the far end, checked byte for byte on the console as
// it streams; "" when it all came.
std::string send_backlog(live& s)
{
    static const std::string backlog(backlog_size, 'a');
    transfer x;
    x.out_fd = s.port.master;
    x.out = &backlog;
    x.in_fd = s.console.master;
    x.expected = &backlog;
    x.other_fd = s.port.master;
    run_transfer(x);
    return x.ok ? "" : "the backlog: " + x.failure;
}

}  // namespace

void expect_wait_once(const terminal& t, const run_env& env, int latency_samples,
                      latency_result& acc)
{
    if (!t.solkav || latency_samples <= 0 || !acc.failure.empty())
        return;
    terminal k = t;
    k.env = own_control_env(env);
    std::string path = env.tmpdir + "/expect-" + t.name + ".txt";
    unlink((path + ".status").c_str());
    live s;
    std::string error;
    pid_t shell = -1;
    if (!start(k, env, s, error)) {
        // error says why
    } else if (!(error = send_backlog(s)).empty()) {
        // error says why
    } else if ((shell = start_expect(k, env, s, path)) < 0 || !comdrv_on_socket(shell)) {
        error = "comdrv expect did not reach the session";
    } else {
        // one byte more through the session: it has taken the request by then
        write_all(s.port.master, "a", 1000);
        if (!wait_for_count(s, 'a', 1, 3000))
            error = "the line stalled once the expect began";
    }
    if (error.empty()) {
        measure_latency(s.console.master, s.port.master, s.console.master, 'k', latency_samples,
                        acc, 'a');
        if (!acc.ok)
            error = acc.failure;
    }
    if (error.empty() && expect_status(path, 0) >= 0)
        error = "comdrv expect ended before its match: " + slurp(path + ".err");
    if (error.empty()) {
        write_all(s.port.master, "z", 1000);
        int status = expect_status(path, 5000);
        std::string said = slurp(path);
        if (status != 0)
            error = "comdrv expect ended with status " + std::to_string(status) + ": " +
                    slurp(path + ".err");
        else if (said.size() < 3 || said.compare(said.size() - 3, 3, "az\n") != 0)
            error = "comdrv expect matched " + first_difference(said.substr(0, 40), "a...az");
    }
    stop(k, env, s);
    if (shell > 0 && expect_status(path, 3000) < 0)
        kill(shell, SIGKILL);
    for (const char* end : {"", ".status", ".err"})
        unlink((path + end).c_str());
    if (!error.empty()) {
        acc.ok = false;
        acc.failure = error;
    }
}
