// A file moved with ZMODEM through solkav's F5 command, both ways, against
// the same transfers without solkav.
//
// Through solkav: F5 runs `sz -b -q FILE` on $SOLKAV_LINE, and rz plays the
// far end of the session's port, in two ways: on the far end of a tcp:
// port (a connection the bench accepts), and on the master of a
// pseudo-terminal pair that stands for the device. The other way round,
// sz -b -q FILE is the far end and F5 runs `rz -b -q -y` on $SOLKAV_LINE
// in a directory of its own. Without solkav: sz and rz on a pair's slave
// and master (the slave standing for the command's side); and, to set
// beside the pseudo-terminal port, sz and rz on two pairs with two pumps
// between them that do nothing but blocking reads and writes. Each is
// timed from the start until sz has ended (rz has written the whole file
// and said so by then) and the file is checked byte for byte. The eight
// take turns, so that the machine's drift falls on all alike.
//
// A tcp: port shows what solkav's relay costs: the way from sz to rz
// crosses one pseudo-terminal pair there, as it does directly. A pair for
// the device is a second one on the way, and each pair moves at most 4 KiB
// per read and hands every write to a kernel worker; that costs the
// transfer a quarter to a third of its speed whoever relays, hence the pumps.
//
// lrzsz's sz ends by flushing its terminal, and on a pseudo-terminal its
// closing "OO" can go with it (on a direct pair as much as through
// solkav); rz then waits 3 times 10 s for it with the file complete. Where
// the bench can reach rz's side, it writes the "OO" itself once sz has
// ended (a second one does no harm); where it cannot (rz at the far end of
// an F5 sz), rz is not waited for beyond a moment after sz; it is ended.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "bench_run.h"
#include "common/spawn.h"

namespace {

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
    spawn_setup setup;
    posix_spawn_file_actions_adddup2(&setup.actions, fd, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, fd, 1);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&setup.actions, dir.c_str());
    return spawn_program(setup, argv, environ, c.pid) == 0;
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

// Copies `from` to `to` with blocking reads and writes, in a process of its
// own, until it is killed: the least a relay between two pairs can do.
pid_t pump(int from, int to)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    blocking(from);
    blocking(to);
    static char buf[16384];
    for (;;) {
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0)
            _exit(0);
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(to, buf + at, size_t(n - at));
            if (w <= 0)
                _exit(0);
            at += w;
        }
    }
}

void end_pump(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Which end sends the file: the side the command runs on (a pair's slave,
// $SOLKAV_LINE through solkav) or the far end of the port.
enum class sender { command, far };

// Waits until the file at `path` holds `size` bytes; false when it did not
// by the deadline (ns).
bool file_complete(const std::string& path, size_t size, int64_t deadline_ns)
{
    struct stat st {};
    while (stat(path.c_str(), &st) != 0 || size_t(st.st_size) < size) {
        if (now_ns() >= deadline_ns)
            return false;
        sleep_ms(1);
    }
    return true;
}

// sz on a pair's slave (the command's side), rz on its master (the far
// end), or the other way round; `pumped`: the far end is the master of a
// second pair instead, and two pumps copy between the first pair's master
// and the second's slave. Timed until sz has ended and the file is whole;
// then "OO" is written on sz's side, the closing that sz may have lost, so
// that rz ends at once instead of waiting for it.
outcome direct_once(const run_env& env, const std::string& file, const std::string& data,
                    bool pumped, sender from)
{
    outcome o;
    std::string dir = env.tmpdir + "/zmodem-direct";
    clear_dir(dir);
    pty_pair p, q;
    std::string error;
    if (!pty_open(p, true, error) || !blocking(p.master) ||
        (pumped && (!pty_open(q, true, error) || !blocking(q.master)))) {
        pty_close(p);
        pty_close(q);
        o.failure = error;
        return o;
    }
    pid_t there = -1, back = -1;
    if (pumped) {
        there = pump(p.master, q.slave);
        back = pump(q.slave, p.master);
    }
    int far_side = pumped ? q.master : p.master;
    int sz_fd = from == sender::command ? p.slave : far_side;
    int rz_fd = from == sender::command ? far_side : p.slave;
    child sz, rz;
    int64_t t0 = now_ns();
    spawn_on(rz, {"rz", "-b", "-q", "-y"}, rz_fd, dir);
    spawn_on(sz, {"sz", "-b", "-q", file}, sz_fd, env.tmpdir);
    int64_t limit = t0 + int64_t(transfer_limit_ms) * 1000000;
    bool sent = reap(sz, limit);
    bool whole = sent && file_complete(dir + "/zmodem.bin", data.size(), now_ns() + 2000000000LL);
    int64_t t1 = now_ns();
    if (sent)
        write_all(sz_fd, "OO", 1000);
    if (!reap(rz, t1 + int64_t(rz_grace_ms) * 1000000))
        end(rz);
    end(sz);
    end_pump(there);
    end_pump(back);
    pty_close(p);
    pty_close(q);
    if (!sent || !WIFEXITED(sz.status) || WEXITSTATUS(sz.status) != 0) {
        o.failure = sent ? "sz failed" : "sz did not end";
        return o;
    }
    o.failure = check_file(dir + "/zmodem.bin", data);
    if (o.failure.empty() && !whole)
        o.failure = "the received file was not whole when sz ended";
    o.ok = o.failure.empty();
    o.seconds = double(t1 - t0) / 1e9;
    o.cpu_ms = sz.cpu_ms + rz.cpu_ms;
    return o;
}

// How the far end of the session's port is reached.
enum class far_end { tcp, pty };

// A listener on the loopback for a tcp: port; -1 when there is none.
int listen_loopback(int& port_number)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port_number = ntohs(a.sin_port);
    return fd;
}

// The session's connection, blocking and with no delay on small writes
// (rz's answers); -1 when none came within `ms`.
int accept_within(int listener, int ms)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int on = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Waits for the far end's program to end, reading what reaches the console
// meanwhile into `seen`; false when it had not ended by the deadline (ns).
bool reap_reading(child& c, int console, std::string& seen, int64_t deadline_ns)
{
    char buf[4096];
    while (!reap(c, 0)) {
        if (now_ns() >= deadline_ns)
            return false;
        pollfd p{console, POLLIN, 0};
        if (poll(&p, 1, 1) != 1)
            continue;
        ssize_t n = read(console, buf, sizeof buf);
        if (n > 0)
            seen.append(buf, size_t(n));
        else
            sleep_ms(1);
    }
    return true;
}

// F5 runs sz on $SOLKAV_LINE and rz is the far end of the port, or F5 runs
// rz and sz is the far end. Timed from the Enter that starts the command
// until sz has ended (with sz in F5: the command's end; with sz at the far
// end: its end and the file whole, after which "OO" is written to solkav's
// port for rz, the closing that sz may have lost, so the command ends at
// once).
outcome through_once(const terminal& t, const run_env& env, const std::string& file,
                     const std::string& data, far_end far, sender sends)
{
    outcome o;
    std::string dir = env.tmpdir + "/zmodem-through";
    clear_dir(dir);
    pty_pair port, console;
    process_tree tree;
    child far_program;
    int listener = -1, connection = -1;
    std::string error, seen;
    auto finish = [&](const std::string& failure) {
        end(far_program);
        if (connection >= 0)
            close(connection);
        if (listener >= 0)
            close(listener);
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
    std::string entry = port.path;
    if (far == far_end::tcp) {
        int number = 0;
        listener = listen_loopback(number);
        if (listener < 0)
            return finish(std::string("no listener on the loopback: ") + std::strerror(errno));
        entry = "tcp:127.0.0.1:" + std::to_string(number);
    }
    tree.root = spawn_on_console(
        {t.program}, {"TERM=xterm", "SHELL=/bin/sh", "COMDRV=" + entry, "ZMODEM_DIR=" + dir},
        console.path, error);
    if (tree.root < 0)
        return finish(error);
    if (far == far_end::tcp && (connection = accept_within(listener, 5000)) < 0)
        return finish("solkav did not connect to its tcp: port");
    if (!wait_for_text(console.master, seen, t.ready_marker, 5000))
        return finish("solkav did not start");
    seen += drain_quiet(console.master, 200, 3000);
    size_t from = seen.size();
    write_all(console.master, "\x1b[15~", 1000);  // F5
    if (!wait_for_text(console.master, seen, "DOS command : ", 3000, from))
        return finish("F5 gave no \"DOS command : \" prompt");
    std::string command =
        sends == sender::command
            ? "sz -b -q " + file + " <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\""
            : std::string("cd \"$ZMODEM_DIR\" && rz -b -q -y <\"$SOLKAV_LINE\" >\"$SOLKAV_LINE\"");
    write_all(console.master, command, 1000);
    if (!wait_for_text(console.master, seen, command, 3000, from))
        return finish("the command line was not echoed");
    int far_fd = far == far_end::tcp ? connection : port.master;
    bool started = blocking(far_fd) &&
                   (sends == sender::command
                        ? spawn_on(far_program, {"rz", "-b", "-q", "-y"}, far_fd, dir)
                        : spawn_on(far_program, {"sz", "-b", "-q", file}, far_fd, env.tmpdir));
    if (!started)
        return finish(sends == sender::command ? "rz did not start" : "sz did not start");
    long long children0 = waited_children_ticks(tree.root);
    int64_t cpu0 = process_cpu_ns(tree.root);
    from = seen.size();
    int64_t t0 = now_ns();
    write_all(console.master, "\r", 1000);
    const std::string back = "++< Return to Terminal >++";
    int64_t t1 = 0, cpu1 = 0;
    if (sends == sender::command) {
        if (!wait_for_text(console.master, seen, back, transfer_limit_ms, from))
            return finish("the command did not end");
        t1 = now_ns();
        cpu1 = process_cpu_ns(tree.root);
        if (!reap(far_program, t1 + int64_t(rz_grace_ms) * 1000000))
            end(far_program);
    } else {
        if (!reap_reading(far_program, console.master, seen,
                          t0 + int64_t(transfer_limit_ms) * 1000000))
            return finish("sz did not end");
        if (!WIFEXITED(far_program.status) || WEXITSTATUS(far_program.status) != 0)
            return finish("sz failed");
        if (!file_complete(dir + "/zmodem.bin", data.size(), now_ns() + 2000000000LL))
            return finish("the received file was not whole when sz ended");
        t1 = now_ns();
        cpu1 = process_cpu_ns(tree.root);
        write_all(far_fd, "OO", 1000);
        if (!wait_for_text(console.master, seen, back, 5000, from))
            return finish("rz in F5 did not end after sz");
    }
    long long children1 = waited_children_ticks(tree.root);
    std::string failure = check_file(dir + "/zmodem.bin", data);
    o.seconds = double(t1 - t0) / 1e9;
    o.cpu_ms = double(cpu1 - cpu0) / 1e6;
    o.programs_cpu_ms =
        far_program.cpu_ms + double(children1 - children0) * 1000.0 / sysconf(_SC_CLK_TCK);
    return finish(failure);
}

// The fair measure for the tcp: port from far: sz at the far end of a
// connection to a bare socat relay from TCP (TCP_NODELAY) to a
// pseudo-terminal, rz on that terminal's slave where F5 would run it.
// Timed from the start of the two until sz has ended and the file is
// whole; then "OO" for rz, as through solkav.
outcome socat_once(const run_env& env, const std::string& file, const std::string& data)
{
    outcome o;
    std::string dir = env.tmpdir + "/zmodem-socat";
    clear_dir(dir);
    std::string link = env.tmpdir + "/zmodem-socat-line";
    unlink(link.c_str());
    child socat, sz, rz;
    int listener = -1, connection = -1, line = -1;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto finish = [&](const std::string& failure) {
        end(sz);
        end(rz);
        end(socat);
        for (int fd : {connection, listener, line, null})
            if (fd >= 0)
                close(fd);
        unlink(link.c_str());
        o.failure = failure;
        o.ok = failure.empty();
        return o;
    };
    int number = 0;
    listener = listen_loopback(number);
    if (listener < 0 || null < 0)
        return finish("no listener on the loopback");
    if (!spawn_on(socat,
                  {"socat", "TCP:127.0.0.1:" + std::to_string(number) + ",nodelay",
                   "PTY,link=" + link + ",rawer,wait-slave"},
                  null, env.tmpdir))
        return finish("socat did not start");
    if ((connection = accept_within(listener, 5000)) < 0)
        return finish("socat did not connect");
    for (int i = 0; i < 500 && line < 0; i++) {
        line = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (line < 0)
            sleep_ms(10);
    }
    if (line < 0)
        return finish("no pseudo-terminal from socat");
    termios raw{};
    if (tcgetattr(line, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(line, TCSANOW, &raw);
    }
    int64_t t0 = now_ns();
    spawn_on(rz, {"rz", "-b", "-q", "-y"}, line, dir);
    spawn_on(sz, {"sz", "-b", "-q", file}, connection, env.tmpdir);
    int64_t limit = t0 + int64_t(transfer_limit_ms) * 1000000;
    bool sent = reap(sz, limit);
    bool whole = sent && file_complete(dir + "/zmodem.bin", data.size(), now_ns() + 2000000000LL);
    int64_t t1 = now_ns();
    if (sent)
        write_all(connection, "OO", 1000);
    if (!reap(rz, t1 + int64_t(rz_grace_ms) * 1000000))
        end(rz);
    if (!sent || !WIFEXITED(sz.status) || WEXITSTATUS(sz.status) != 0)
        return finish(sent ? "sz failed" : "sz did not end");
    std::string failure = check_file(dir + "/zmodem.bin", data);
    if (failure.empty() && !whole)
        failure = "the received file was not whole when sz ended";
    o.seconds = double(t1 - t0) / 1e9;
    o.cpu_ms = sz.cpu_ms + rz.cpu_ms;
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

// One way of making the transfer, over the rounds.
struct series {
    std::vector<double> speed, cpu;
    std::string failure;

    void add(const outcome& o, double size_mib)
    {
        if (!o.ok) {
            failure = o.failure;
            return;
        }
        speed.push_back(size_mib / o.seconds);
        cpu.push_back(o.cpu_ms / size_mib);
    }
    void report(figure& speed_figure, figure& cpu_figure) const
    {
        if (!failure.empty()) {
            speed_figure = cpu_figure = failed(failure);
            return;
        }
        speed_figure = middle(speed);
        cpu_figure = middle(cpu);
    }
};

// One of the ways, and the figures it fills: directly (the relay's column)
// or through solkav.
struct way {
    const char* name;  // for --verbose
    bool through;
    far_end far;  // directly: tcp is one pair, pty two pairs with pumps
    sender sends;
    figure results::*speed;
    figure results::*cpu;
    bool socat = false;  // directly, through a bare socat relay
};

}  // namespace

void measure_zmodem(const terminal& solkav, const run_env& env, const bench_options& o,
                    results& direct, results& through)
{
    const char* lrzsz[] = {"/usr/bin/sz", "/usr/bin/rz"};
    for (const char* program : lrzsz)
        if (access(program, X_OK) != 0) {
            figure na;
            na.note = "lrzsz is not installed";
            for (results* r : {&direct, &through})
                r->zmodem = r->cpu_zmodem = r->zmodem_pty = r->cpu_zmodem_pty = r->zmodem_from =
                    r->cpu_zmodem_from = r->zmodem_from_pty = r->cpu_zmodem_from_pty =
                        r->zmodem_from_socat = na;
            return;
        }
    std::string data(o.zmodem_size, '\0');
    std::mt19937 random(2026);
    for (char& c : data)
        c = char(random() & 0xFF);
    std::string file = env.tmpdir + "/zmodem.bin";
    write_file(file, data);

    double size_mib = double(data.size()) / mib;
    const way ways[] = {
        {"direct, one pair", false, far_end::tcp, sender::command, &results::zmodem,
         &results::cpu_zmodem},
        {"direct, two pairs and pumps", false, far_end::pty, sender::command, &results::zmodem_pty,
         &results::cpu_zmodem_pty},
        {"F5 sz to a tcp: port", true, far_end::tcp, sender::command, &results::zmodem,
         &results::cpu_zmodem},
        {"F5 sz to a pseudo-terminal", true, far_end::pty, sender::command, &results::zmodem_pty,
         &results::cpu_zmodem_pty},
        {"direct from far, one pair", false, far_end::tcp, sender::far, &results::zmodem_from,
         &results::cpu_zmodem_from},
        {"direct from far, two pairs and pumps", false, far_end::pty, sender::far,
         &results::zmodem_from_pty, &results::cpu_zmodem_from_pty},
        {"F5 rz from a tcp: port", true, far_end::tcp, sender::far, &results::zmodem_from,
         &results::cpu_zmodem_from},
        {"F5 rz from a pseudo-terminal", true, far_end::pty, sender::far, &results::zmodem_from_pty,
         &results::cpu_zmodem_from_pty},
        {"from far through socat", false, far_end::tcp, sender::far, &results::zmodem_from_socat,
         &results::zmodem_from_socat, true},
    };
    std::vector<series> taken(std::size(ways));
    for (int round = 0; round < o.zmodem_rounds; round++) {
        std::fprintf(stderr, "zmodem, round %d of %d\n", round + 1, o.zmodem_rounds);
        for (size_t i = 0; i < std::size(ways); i++) {
            const way& w = ways[i];
            outcome out = w.through ? through_once(solkav, env, file, data, w.far, w.sends)
                          : w.socat ? socat_once(env, file, data)
                                    : direct_once(env, file, data, w.far == far_end::pty, w.sends);
            taken[i].add(out, size_mib);
            if (!o.verbose)
                continue;
            if (!out.ok)
                std::fprintf(stderr, "  %s: FAIL: %s\n", w.name, out.failure.c_str());
            else if (w.through)
                std::fprintf(stderr, "  %s: %.3f s, solkav %.0f ms CPU, sz+rz %.0f ms\n", w.name,
                             out.seconds, out.cpu_ms, out.programs_cpu_ms);
            else
                std::fprintf(stderr, "  %s: %.3f s, sz+rz %.0f ms CPU\n", w.name, out.seconds,
                             out.cpu_ms);
        }
    }
    for (size_t i = 0; i < std::size(ways); i++) {
        results& r = ways[i].through ? through : direct;
        figure cpu;  // socat's: sz and rz's, not shown
        taken[i].report(r.*ways[i].speed, ways[i].socat ? cpu : r.*ways[i].cpu);
    }
    // solkav's from far again, set against socat's
    through.zmodem_from_socat = through.zmodem_from;
    unlink(file.c_str());
}
