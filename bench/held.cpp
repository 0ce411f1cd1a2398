// solkav on a held port: `comdrv hold 0` holds the serial pair's slave
// from before the session, and solkav, started on the same entry, finds
// the hold and uses the port through it. The hold and its sessions keep
// their sockets and locks in the run's own directory. A session's receive
// costs the hold's CPU and the session's together; key-to-line crosses
// the hold as well. And the hold of a present port with nobody attached,
// over the idle window: it should cost nothing.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bench_run.h"

namespace {

// The hold reads the line whatever its session takes, and a session that
// falls 1 MiB behind is told so and skips ahead (the bytes are in the
// record). A real line is far slower than a screen; here both are
// pseudo-terminals, so the host keeps at most this much ahead of what the
// screen has shown, well above what is on its way at any time.
constexpr size_t ahead_max = 512 * 1024;

struct hold_run {
    process_tree tree;
    int err = -1;      // the hold's standard error
    std::string said;  // what it said there
};

// The terminal as its sessions on the held port run: the run's own control
// directory, as the hold's.
terminal on_hold(const terminal& t, const run_env& env)
{
    terminal k = t;
    k.env = own_control_env(env);
    return k;
}

// `comdrv hold 0` on the entry of `port`, until it says the port is held.
bool hold_start(const terminal& k, const run_env& env, const std::string& port, hold_run& h,
                std::string& error)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    h.err = p[0];
    fcntl(h.err, F_SETFL, O_NONBLOCK);
    h.tree.root =
        spawn_background({comdrv_of(k), "hold", "0"}, terminal_env(k, env, port), p[1], error);
    close(p[1]);
    if (h.tree.root < 0)
        return false;
    int64_t deadline = now_ns() + 5000000000LL;
    while (h.said.find("held\n") == std::string::npos) {
        int left = int((deadline - now_ns()) / 1000000);
        pollfd f{h.err, POLLIN, 0};
        if (left <= 0 || poll(&f, 1, std::min(left, 100)) < 0) {
            error = "comdrv hold did not hold the port within 5 s: " +
                    first_difference(h.said.substr(0, 80), "");
            return false;
        }
        char buf[512];
        ssize_t n = read_some(h.err, buf, sizeof buf);
        if (n > 0)
            h.said.append(buf, size_t(n));
        else if (n < 0 || (f.revents & POLLHUP)) {
            error = "comdrv hold ended: " + first_difference(h.said.substr(0, 80), "");
            return false;
        }
    }
    tree_refresh(h.tree);
    return true;
}

// Stopped as a service manager stops it; killed when it does not end.
void hold_stop(hold_run& h)
{
    if (h.tree.root > 0)
        tree_kill(h.tree);
    if (h.err >= 0)
        close(h.err);
    h.err = -1;
}

}  // namespace

void held_once(const terminal& t, const run_env& env, const bench_options& o,
               const std::string& text, int latency_samples, held_samples& acc, long& hwm)
{
    bool latency = latency_samples > 0 && acc.key_to_line.failure.empty();
    bool receiving = !acc.done;
    if (!t.solkav) {
        if (receiving)
            acc.speeds = acc.cpus = {na_figure("solkav's own")};
        acc.done = true;
        return;
    }
    if (!latency && !receiving)
        return;
    terminal k = on_hold(t, env);
    live s;
    hold_run h;
    std::string error;
    bool ok = pty_open(s.port, true, error) && hold_start(k, env, s.port.path, h, error) &&
              start(k, env, s, error);
    if (ok) {
        s.seen += drain_quiet(s.console.master, 50, 1000);
        if (latency)
            measure_latency(s.console.master, s.port.master, s.console.master, 'k', latency_samples,
                            acc.key_to_line);
        ok = !latency || acc.key_to_line.ok;
        if (!ok)
            error = acc.key_to_line.failure;
    }
    if (ok && receiving) {
        // a line end, so that the stream starts on a fresh line
        write_all(s.port.master, "\r\n", 1000);
        drain_quiet(s.console.master, 200, 3000);
        drain_quiet(s.port.master, 10, 100);
        figure speed, cpu;
        int64_t hold0 = tree_cpu_ns(h.tree);
        usage before = usage_now(h.tree);
        ok = receive(k, s, text, screen_bytes(k, text), speed, cpu, o, 10000, check_mode::exact,
                     ahead_max);
        int64_t hold1 = tree_cpu_ns(h.tree);
        note_usage(o, "hold", "receive", text.size(), before, usage_now(h.tree));
        if (ok) {
            double hold_ms = double(hold1 - hold0) / 1e6 / (double(text.size()) / mib);
            note(o, t.name,
                 "on a held port, CPU ms/MiB: the session " + std::to_string(cpu.value) +
                     ", the hold " + std::to_string(hold_ms));
            cpu.value += hold_ms;
            acc.speeds.push_back(speed);
            acc.cpus.push_back(cpu);
            acc.done = !repeat_again(o, acc.speeds.size(), speed.value, text.size());
        } else {
            error = speed.note;
        }
    }
    if (!ok) {
        if (latency && acc.key_to_line.failure.empty())
            acc.key_to_line.failure = error;
        if (receiving) {
            acc.speeds = acc.cpus = {fail_figure(error)};
            acc.done = true;
        }
    }
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(k, env, s);
    hold_stop(h);
}

void measure_hold_idle(const terminal& t, const run_env& env, const bench_options& o, results& r)
{
    if (!t.solkav) {
        r.hold_idle_ticks = r.hold_idle_wakeups = na_figure("solkav's own");
        return;
    }
    terminal k = on_hold(t, env);
    pty_pair port;
    hold_run h;
    std::string error;
    if (!pty_open(port, true, error) || !hold_start(k, env, port.path, h, error)) {
        r.hold_idle_ticks = r.hold_idle_wakeups = fail_figure(error);
    } else {
        // what its start left to do is done before the window opens
        sleep_ms(200);
        long long ticks0, sw0, ticks1, sw1;
        tree_ticks(h.tree, ticks0, sw0);
        sleep_ms(o.idle_seconds * 1000.0);
        tree_ticks(h.tree, ticks1, sw1);
        if (!tree_alive(h.tree)) {
            r.hold_idle_ticks = r.hold_idle_wakeups = fail_figure("comdrv hold ended");
        } else {
            r.hold_idle_ticks = value_figure(double(ticks1 - ticks0));
            r.hold_idle_wakeups = value_figure(double(sw1 - sw0));
        }
    }
    hold_stop(h);
    pty_close(port);
}
