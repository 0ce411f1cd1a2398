// A file moved with ZMODEM through solkav's F5 command, against the same
// transfer between sz and rz directly on one pseudo-terminal pair.
//
// Through solkav: the session runs on the serial pair; F5 runs
// `sz -b -q FILE` on $SOLKAV_LINE, and rz runs on the serial pair's master
// as the far end. Directly: sz on a pair's slave, rz on its master. Each
// is timed from the start until sz has ended (rz has written the whole
// file and said so by then) and the file is checked byte for byte. The
// two take turns, so that the machine's drift falls on both alike.
//
// lrzsz's sz ends by flushing its terminal, and on a pseudo-terminal its
// closing "OO" can go with it (on a direct pair as much as through
// solkav); rz then waits 3 times 10 s for it with the file complete. So rz
// is not waited for beyond a moment after sz; it is ended instead.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_run.h"

namespace {

constexpr double mib = 1024.0 * 1024.0;
constexpr int transfer_limit_ms = 120000;
constexpr int rz_grace_ms = 1000;

struct child {
    pid_t pid = -1;
    int status = -1;
    double cpu_ms = 0;  // user and system, from wait4
};

// argv with standard input and output on `fd`, in `dir`, standard error
// to /dev/null.
bool spawn_on(child& c, const std::vector<std::string>& argv, int fd, const std::string& dir)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fd, 0);
    posix_spawn_file_actions_adddup2(&fa, fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(&c.pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        c.pid = -1;
    return rc == 0;
}

// Waits for it until the deadline (ns); false when it had not ended.
bool reap(child& c, int64_t deadline_ns)
{
    while (c.pid > 0) {
        int status;
        rusage ru{};
        pid_t r = wait4(c.pid, &status, WNOHANG, &ru);
        if (r == c.pid) {
            c.pid = -1;
            c.status = status;
            c.cpu_ms = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
            return true;
        }
        if (now_ns() >= deadline_ns)
            return false;
        sleep_ms(1);
    }
    return true;
}

void end(child& c)
{
    if (c.pid <= 0)
        return;
    kill(c.pid, SIGTERM);
    if (!reap(c, now_ns() + 2000000000LL)) {
        kill(c.pid, SIGKILL);
        reap(c, now_ns() + 2000000000LL);
    }
}

bool blocking(int fd)
{
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
}

// CPU ticks of a process's children that it has waited for (cutime+cstime).
long long waited_children_ticks(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    size_t paren = line.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(paren + 2));
    std::string field;
    long long cutime = 0, cstime = 0;
    for (int i = 3; i <= 17 && rest >> field; i++) {
        if (i == 16)
            cutime = std::atoll(field.c_str());
        if (i == 17)
            cstime = std::atoll(field.c_str());
    }
    return cutime + cstime;
}

struct outcome {
    bool ok = false;
    std::string failure;
    double seconds = 0;
    double cpu_ms = 0;           // direct: sz and rz; through: solkav alone
    double programs_cpu_ms = 0;  // through: rz, and sz as solkav's waited-for children
};

std::string check_file(const std::string& path, const std::string& want)
{
    std::string got;
    if (!read_file(path, got))
        return "rz wrote no " + path;
    if (got == want)
        return "";
    return "the received file differs " + first_difference(got, want) + " (" +
           std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

void clear_dir(const std::string& dir)
{
    mkdir(dir.c_str(), 0700);
    unlink((dir + "/zmodem.bin").c_str());
}

outcome direct_once(const run_env& env, const std::string& file, const std::string& data)
{
    outcome o;
    std::string dir = env.tmpdir + "/zmodem-direct";
    clear_dir(dir);
    pty_pair p;
    std::string error;
    if (!pty_open(p, true, error) || !blocking(p.master)) {
        pty_close(p);
        o.failure = error;
        return o;
    }
    child sz, rz;
    int64_t t0 = now_ns();
    spawn_on(rz, {"rz", "-b", "-q", "-y"}, p.master, dir);
    spawn_on(sz, {"sz", "-b", "-q", file}, p.slave, env.tmpdir);
    bool sent = reap(sz, t0 + int64_t(transfer_limit_ms) * 1000000);
    int64_t t1 = now_ns();
    if (!reap(rz, t1 + int64_t(rz_grace_ms) * 1000000))
        end(rz);
    end(sz);
    pty_close(p);
    if (!sent || !WIFEXITED(sz.status) || WEXITSTATUS(sz.status) != 0) {
        o.failure = sent ? "sz failed" : "sz did not end";
        return o;
    }
    o.failure = check_file(dir + "/zmodem.bin", data);
    o.ok = o.failure.empty();
    o.seconds = double(t1 - t0) / 1e9;
    o.cpu_ms = sz.cpu_ms + rz.cpu_ms;
    return o;
}

outcome through_once(const terminal& t, const run_env& env, const std::string& file,
                     const std::string& data)
{
    outcome o;
    std::string dir = env.tmpdir + "/zmodem-through";
    clear_dir(dir);
    pty_pair port, console;
    process_tree tree;
    child rz;
    std::string error, seen;
    auto finish = [&](const std::string& failure) {
        end(rz);
        if (tree.root > 0) {
            if (tree_alive(tree))
                terminal_quit(t, env, console.master);
            int64_t deadline = now_ns() + 3000000000LL;
            while (now_ns() < deadline && tree_alive(tree))
                drain_quiet(console.master, 20, 20);
            tree_kill(tree);
        }
        pty_close(port);
        pty_close(console);
        o.failure = failure;
        o.ok = failure.empty();
        return o;
    };
    if (!pty_open(port, true, error) || !pty_open(console, false, error))
        return finish(error);
    tree.root = spawn_on_console(
        {t.program}, {"TERM=xterm", "SHELL=/bin/sh", "COMDRV=" + port.path}, console.path, error);
    if (tree.root < 0)
        return finish(error);
    if (!wait_for_text(console.master, seen, t.ready_marker, 5000))
        return finish("solkav did not start");
    seen += drain_quiet(console.master, 200, 3000);
    size_t from = seen.size();
    write_all(console.master, "\x1b[15~", 1000);  // F5
    if (!wait_for_text(console.master, seen, "DOS command : ", 3000, from))
        return finish("F5 gave no \"DOS command : \" prompt");
    std::string command = "sz -b -q " + file + " <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\"";
    write_all(console.master, command, 1000);
    if (!wait_for_text(console.master, seen, command, 3000, from))
        return finish("the command line was not echoed");
    if (!blocking(port.master) || !spawn_on(rz, {"rz", "-b", "-q", "-y"}, port.master, dir))
        return finish("rz did not start");
    long long children0 = waited_children_ticks(tree.root);
    int64_t cpu0 = process_cpu_ns(tree.root);
    from = seen.size();
    int64_t t0 = now_ns();
    write_all(console.master, "\r", 1000);
    if (!wait_for_text(console.master, seen, "++< Return to Terminal >++", transfer_limit_ms, from))
        return finish("the command did not end");
    int64_t t1 = now_ns();
    int64_t cpu1 = process_cpu_ns(tree.root);
    long long children1 = waited_children_ticks(tree.root);
    if (!reap(rz, t1 + int64_t(rz_grace_ms) * 1000000))
        end(rz);
    std::string failure = check_file(dir + "/zmodem.bin", data);
    o.seconds = double(t1 - t0) / 1e9;
    o.cpu_ms = double(cpu1 - cpu0) / 1e6;
    o.programs_cpu_ms = rz.cpu_ms + double(children1 - children0) * 1000.0 / sysconf(_SC_CLK_TCK);
    return finish(failure);
}

figure value(double v)
{
    figure f;
    f.measured = f.ok = true;
    f.value = v;
    return f;
}

figure failed(const std::string& why)
{
    figure f;
    f.measured = true;
    f.note = why;
    return f;
}

figure middle(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return value(v[(v.size() - 1) / 2]);
}

}  // namespace

void measure_zmodem(const terminal& solkav, const run_env& env, const bench_options& o,
                    results& direct, results& through)
{
    const char* lrzsz[] = {"/usr/bin/sz", "/usr/bin/rz"};
    for (const char* program : lrzsz)
        if (access(program, X_OK) != 0) {
            figure na;
            na.note = "lrzsz is not installed";
            direct.zmodem = direct.cpu_zmodem = through.zmodem = through.cpu_zmodem = na;
            return;
        }
    std::string data(o.zmodem_size, '\0');
    std::mt19937 random(2026);
    for (char& c : data)
        c = char(random() & 0xFF);
    std::string file = env.tmpdir + "/zmodem.bin";
    write_file(file, data);

    double size_mib = double(data.size()) / mib;
    std::vector<double> direct_speed, direct_cpu, through_speed, through_cpu;
    std::string direct_failure, through_failure;
    for (int round = 0; round < o.repeats; round++) {
        std::fprintf(stderr, "zmodem, round %d of %d\n", round + 1, o.repeats);
        outcome d = direct_once(env, file, data);
        if (!d.ok) {
            direct_failure = d.failure;
        } else {
            direct_speed.push_back(size_mib / d.seconds);
            direct_cpu.push_back(d.cpu_ms / size_mib);
        }
        outcome s = through_once(solkav, env, file, data);
        if (!s.ok) {
            through_failure = s.failure;
        } else {
            through_speed.push_back(size_mib / s.seconds);
            through_cpu.push_back(s.cpu_ms / size_mib);
        }
        if (o.verbose)
            std::fprintf(stderr,
                         "  direct: %.2f s, sz+rz %.0f ms CPU; through solkav: %.2f s, solkav "
                         "%.0f ms CPU, sz+rz %.0f ms CPU\n",
                         d.seconds, d.cpu_ms, s.seconds, s.cpu_ms, s.programs_cpu_ms);
    }
    if (!direct_failure.empty()) {
        direct.zmodem = direct.cpu_zmodem = failed(direct_failure);
    } else {
        direct.zmodem = middle(direct_speed);
        direct.cpu_zmodem = middle(direct_cpu);
    }
    if (!through_failure.empty()) {
        through.zmodem = through.cpu_zmodem = failed(through_failure);
    } else {
        through.zmodem = middle(through_speed);
        through.cpu_zmodem = middle(through_cpu);
    }
    unlink(file.c_str());
}
