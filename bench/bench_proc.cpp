// Pseudo-terminal pairs, the processes under test and what /proc says of them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "bench.h"
#include "common/spawn.h"

// Provides the clock, the pseudo-terminals and the processes the bench works with, and reads their
// resource use from /proc. A spawned process becomes the root of a process_tree; tree_refresh
// scans /proc and adds its descendants to `seen`, and the accounting functions refresh first and
// then sum over the members that still run. A member is identified by pid and start time together,
// which still_same checks before anything is read or signalled. Ended children are collected in
// one place, reap_children, which also records how the root ended.
int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Splits the time into seconds and nanoseconds: 1500.25 ms is 1 s and 500250000 ns. When a signal
// interrupts the sleep, nanosleep stores the rest in the same ts, so the loop sleeps only what is
// left.
void sleep_ms(double ms)
{
    timespec ts;
    ts.tv_sec = time_t(ms / 1000);
    ts.tv_nsec = long((ms - double(ts.tv_sec) * 1000) * 1e6);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// On failure the descriptors opened so far stay in p, where pty_close finds them.
bool pty_open(pty_pair& p, bool raw, std::string& error)
{
    // O_NOCTTY keeps the terminal from becoming the bench's own controlling terminal, and
    // O_CLOEXEC keeps the spawned programs from inheriting the master.
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0) {
        error = std::string("posix_openpt: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(p.master, name, sizeof name) != 0) {
        error = "ptsname_r failed";
        return false;
    }
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0) {
        error = p.path + ": " + std::strerror(errno);
        return false;
    }
    // These settings belong to the terminal, not to this descriptor, so a process that opens the
    // path later finds them in place.
    if (raw) {
        termios t;
        tcgetattr(p.slave, &t);
        cfmakeraw(&t);
        tcsetattr(p.slave, TCSANOW, &t);
    }
    // A new pseudo-terminal has a size of 0 by 0; full-screen programs need a real one.
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ioctl(p.master, TIOCSWINSZ, &ws);
    // read_some, drain_now and the write loops in bench_io.cpp depend on the master never
    // blocking.
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    return true;
}

// May be called again, or on a pair that was only partly opened: a descriptor of -1 is skipped.
void pty_close(pty_pair& p)
{
    if (p.master >= 0)
        close(p.master);
    if (p.slave >= 0)
        close(p.slave);
    p.master = p.slave = -1;
}

// An orphaned descendant gets the bench as its parent instead of init, so waitpid in reap_children
// can collect it.
void become_subreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// argv in a new session, its standard descriptors as `console_slave` (the
// controlling terminal) or, when that is "", /dev/null for input and
// output and `err_fd` for errors.
pid_t spawn_in_session(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& console_slave, int err_fd, std::string& error)
{
    // The environment: the bench's own, with the entries given replaced.
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; e++) {
        std::string v = *e;
        // Only the part before '=' is compared, so an entry replaces the inherited variable
        // whatever its value was.
        std::string name = v.substr(0, v.find('='));
        bool replaced = false;
        for (const std::string& x : env)
            if (x.substr(0, x.find('=')) == name)
                replaced = true;
        if (!replaced)
            vars.push_back(v);
    }
    // An entry such as "TERM=" has nothing after the '=' and is not added. The loop above has
    // already dropped the inherited TERM, so the variable ends up unset.
    for (const std::string& x : env)
        if (x.find('=') != std::string::npos && x.find('=') + 1 < x.size())
            vars.push_back(x);
    // Holds pointers into the strings of vars, so vars must not change from here until the program
    // has been spawned.
    std::vector<char*> envp;
    for (std::string& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);

    // A new session, then the console opened without O_NOCTTY becomes its
    // controlling terminal.
    spawn_setup setup;
    if (console_slave.empty()) {
        // The actions run in the order they are added: descriptor 0 has to be open before it is
        // copied to 1.
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, console_slave.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
    }
    // posix_spawn creates the session before it runs the file actions, although the flag is set
    // after them here. The new session leader thus has no terminal yet when it opens the console.
    setup.flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK;
    pid_t pid = -1;
    int rc = spawn_program(setup, argv, envp.data(), pid);
    if (rc != 0) {
        // The error comes back as the return value, not in errno.
        error = argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

}  // namespace

pid_t spawn_on_console(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& console_slave, std::string& error)
{
    return spawn_in_session(argv, env, console_slave, -1, error);
}

pid_t spawn_background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int err_fd, std::string& error)
{
    return spawn_in_session(argv, env, "", err_fd, error);
}

namespace {

// With ok false the process is gone, unreadable or a zombie, and the other fields are left at 0.
struct proc_stat {
    pid_t ppid = 0;
    unsigned long long start = 0;
    long long ticks = 0;
    long long user = 0, sys = 0;
    bool ok = false;
};

proc_stat read_stat(pid_t pid)
{
    proc_stat s;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line))
        return s;
    // The program's name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last one: "42 (a) b) S 1" gives "S" and "1".
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos)
        return s;
    std::istringstream rest(line.substr(close_paren + 2));
    std::vector<std::string> fields;
    std::string w;
    while (rest >> w)
        fields.push_back(w);
    // fields[0] is field 3 (state) of proc(5)
    if (fields.size() < 20)
        return s;
    if (fields[0] == "Z" || fields[0] == "X")
        return s;  // ended, not yet reaped
    // Index n is field n + 3: the parent is field 4, user and system time are 14 and 15, and the
    // start time is 22.
    s.ppid = pid_t(std::atoi(fields[1].c_str()));
    s.user = std::atoll(fields[11].c_str());
    s.sys = std::atoll(fields[12].c_str());
    s.ticks = s.user + s.sys;
    s.start = std::strtoull(fields[19].c_str(), nullptr, 10);
    s.ok = true;
    return s;
}

// A pid that now belongs to another process has another start time, and a zombie reads as not ok;
// both count as ended.
bool still_same(const tracked_pid& p)
{
    proc_stat s = read_stat(p.pid);
    return s.ok && s.start == p.start;
}

// Collects every ended child without waiting, but keeps only the status of this tree's root. The
// status of any other child is lost, so code that waits for a pid of its own must not run beside
// this.
void reap_children(process_tree& t)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        if (pid == t.root) {
            t.root_reaped = true;
            t.root_status = status;
        }
    }
}

long status_field(pid_t pid, const char* name)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t len = std::strlen(name);
    while (std::getline(f, line))
        if (line.compare(0, len, name) == 0 && line.size() > len && line[len] == ':')
            return std::atol(line.c_str() + len + 1);
    return 0;
}

}  // namespace

void tree_refresh(process_tree& t)
{
    reap_children(t);
    std::map<pid_t, proc_stat> all;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        // Names that are not numbers turn into 0 and are skipped.
        pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0)
            continue;
        proc_stat s = read_stat(pid);
        if (s.ok)
            all[pid] = s;
    }
    closedir(d);
    auto known = [&](pid_t pid, unsigned long long start) {
        for (const tracked_pid& p : t.seen)
            if (p.pid == pid && p.start == start)
                return true;
        return false;
    };
    // Once the root has been reaped its pid may be given to a stranger, so it is no longer looked
    // up.
    if (!t.root_reaped && all.count(t.root) && !known(t.root, all[t.root].start))
        t.seen.push_back({t.root, all[t.root].start});
    // A child of a process of the tree, or an orphan of it that the bench
    // now reaps, belongs to the tree.
    bool grew = true;
    // Repeats until a pass adds nothing, because the map is in pid order and a child may have a
    // lower pid than its parent. With 300 starting 400 and 400 starting 350, the first pass meets
    // 350 before 400 is known and the second adds it.
    while (grew) {
        grew = false;
        for (auto& [pid, s] : all) {
            if (known(pid, s.start))
                continue;
            auto parent = all.find(s.ppid);
            // The parent must itself be a known member. Members are never removed from `seen`, so
            // one found earlier is still followed after its parent has ended.
            if (parent != all.end() && known(s.ppid, parent->second.start)) {
                t.seen.push_back({pid, s.start});
                grew = true;
            }
        }
    }
}

// Looks only at the members found so far; it does not search for new ones as tree_refresh does.
bool tree_alive(process_tree& t)
{
    reap_children(t);
    for (const tracked_pid& p : t.seen)
        if (still_same(p))
            return true;
    return false;
}

int64_t process_cpu_ns(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int64_t sum = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        // The first number in schedstat is the time spent on a CPU, in nanoseconds. A thread that
        // ended between the listing and this read adds nothing.
        long long on_cpu = 0;
        if (f >> on_cpu)
            sum += on_cpu;
    }
    closedir(d);
    return sum;
}

// A total since each process started, so a cost is the difference of two calls. A member that ends
// in between takes its time out of the sum.
int64_t tree_cpu_ns(process_tree& t)
{
    tree_refresh(t);
    int64_t sum = 0;
    for (const tracked_pid& p : t.seen)
        if (still_same(p))
            sum += process_cpu_ns(p.pid);
    return sum;
}

void tree_ticks(process_tree& t, long long& ticks, long long& switches)
{
    tree_refresh(t);
    ticks = switches = 0;
    for (const tracked_pid& p : t.seen) {
        // One read serves both the identity check and the figures, so the ticks are those of the
        // process that was checked.
        proc_stat s = read_stat(p.pid);
        if (!s.ok || s.start != p.start)
            continue;
        ticks += s.ticks;
        switches += status_field(p.pid, "voluntary_ctxt_switches") +
                    status_field(p.pid, "nonvoluntary_ctxt_switches");
    }
}

void tree_user_sys(process_tree& t, long long& user, long long& sys)
{
    tree_refresh(t);
    user = sys = 0;
    for (const tracked_pid& p : t.seen) {
        proc_stat s = read_stat(p.pid);
        if (!s.ok || s.start != p.start)
            continue;
        user += s.user;
        sys += s.sys;
    }
}

void tree_syscalls(process_tree& t, long long& reads, long long& writes)
{
    tree_refresh(t);
    reads = writes = 0;
    for (const tracked_pid& p : t.seen) {
        if (!still_same(p))
            continue;
        std::ifstream f("/proc/" + std::to_string(p.pid) + "/io");
        std::string name;
        long long v;
        // Each line is a name with its colon and a number. A file that can't be opened adds
        // nothing.
        while (f >> name >> v) {
            if (name == "syscr:")
                reads += v;
            if (name == "syscw:")
                writes += v;
        }
    }
}

// Adds up each process's own peak. The peaks may have come at different times, and pages shared
// between processes count in each.
long tree_hwm_kib(process_tree& t)
{
    tree_refresh(t);
    long sum = 0;
    for (const tracked_pid& p : t.seen)
        if (still_same(p))
            sum += status_field(p.pid, "VmHWM");
    return sum;
}

bool tree_wait_root(process_tree& t, int timeout_ms)
{
    int64_t deadline = now_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        // Reaping comes before the deadline test, so even a timeout of 0 notices a root that has
        // already ended.
        reap_children(t);
        if (t.root_reaped)
            return true;
        if (now_ns() > deadline)
            return false;
        sleep_ms(5);
    }
}

void tree_kill(process_tree& t)
{
    tree_refresh(t);
    // Each signal is followed by up to 2 s of waiting, so this takes about 4 s at most. When
    // SIGTERM was enough, the second pass finds no member running and stops before sending
    // SIGKILL.
    for (int sig : {SIGTERM, SIGKILL}) {
        bool any = false;
        for (const tracked_pid& p : t.seen)
            if (still_same(p)) {
                kill(p.pid, sig);
                any = true;
            }
        if (!any)
            break;
        int64_t deadline = now_ns() + 2000000000LL;
        while (tree_alive(t) && now_ns() < deadline)
            sleep_ms(10);
    }
    reap_children(t);
}
