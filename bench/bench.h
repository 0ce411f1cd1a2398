// The benchmark driver: pseudo-terminal pairs, the processes under test,
// the host player on the serial side and the console side, the
// measurements and the table.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- bench_proc.cpp: pseudo-terminals, processes, /proc accounting ----

int64_t now_ns();
void sleep_ms(double ms);

struct pty_pair {
    int master = -1;
    int slave = -1;    // kept open by the bench so the master never sees a hang-up
    std::string path;  // the slave's path
};

// A new pair; `raw` makes the slave raw (as `stty raw` would), otherwise it
// keeps the kernel's cooked defaults, as a fresh terminal window has them.
bool pty_open(pty_pair& p, bool raw, std::string& error);
void pty_close(pty_pair& p);

// One process seen in a session, with its start time so that a reused
// pid is never taken for it.
struct tracked_pid {
    pid_t pid;
    unsigned long long start;
};

struct process_tree {
    pid_t root = -1;
    int root_status = -1;  // wait status once reaped
    bool root_reaped = false;
    std::vector<tracked_pid> seen;
};

// Makes the bench the reaper of orphans of its children, so that every
// process a terminal leaves behind (a daemon of screen) stays ours to find.
void become_subreaper();

// Spawns argv in a new session whose controlling terminal is `console_slave`
// (stdin, stdout and stderr on it); `env` entries NAME=VALUE are added to the
// bench's environment, and unset when VALUE is empty.
pid_t spawn_on_console(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& console_slave, std::string& error);

// The same with no terminal: standard input and output /dev/null, standard
// error `err_fd`.
pid_t spawn_background(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       int err_fd, std::string& error);

// Adds the descendants of the root (and of the processes already seen) to
// the tree; reaps any child of the bench that has ended.
void tree_refresh(process_tree& t);
bool tree_alive(process_tree& t);  // any process of the tree still running

// CPU time of one process, all its threads (ns, from schedstat).
int64_t process_cpu_ns(pid_t pid);

// CPU time of the tree's live processes (ns, from schedstat).
int64_t tree_cpu_ns(process_tree& t);
// utime+stime in clock ticks, and context switches (voluntary + not).
void tree_ticks(process_tree& t, long long& ticks, long long& switches);
// utime and stime apart, in clock ticks.
void tree_user_sys(process_tree& t, long long& user, long long& sys);
// read and write system calls so far (syscr, syscw of /proc/PID/io).
void tree_syscalls(process_tree& t, long long& reads, long long& writes);
// Sum of VmHWM over the tree's live processes, KiB.
long tree_hwm_kib(process_tree& t);

// Waits until the root has ended (ms); true when it did.
bool tree_wait_root(process_tree& t, int timeout_ms);
// SIGTERM, then SIGKILL after a grace, to the tree's live processes only.
void tree_kill(process_tree& t);

// ---- bench_io.cpp: the host player and the console side ----

// One read into buf, never waiting; 0 when nothing was there, -1 on an
// error.
ssize_t read_some(int fd, char* buf, size_t size);

bool write_all(int fd, const std::string& data, int timeout_ms);
// Reads fd into `acc` until it holds `marker` (found from `from` on);
// false on timeout.
bool wait_for_text(int fd, std::string& acc, const std::string& marker, int timeout_ms,
                   size_t from = 0);
// Reads fd into `acc` until it holds anything; false on timeout.
bool wait_for_bytes(int fd, std::string& acc, int timeout_ms);
// Reads until fd has been quiet for quiet_ms (at most max_ms); returns the
// bytes read.
std::string drain_quiet(int fd, int quiet_ms, int max_ms);

enum class check_mode {
    exact,   // the reader must see exactly `expected`, nothing more
    suffix,  // what the reader sees must end with `expected` (after a prompt)
    count,   // only counted: the end is when the reader goes quiet
    // exactly `expected` once a time stamp "[HH:MM:SS.mmm] " at the start
    // of a line (the stream's first byte, or after LF) is taken out
    stamped,
};

struct transfer {
    // what the bench writes, and where
    int out_fd = -1;
    const std::string* out = nullptr;
    // the measured reader
    int in_fd = -1;
    const std::string* expected = nullptr;
    check_mode mode = check_mode::exact;
    // another side to keep drained, collected
    int other_fd = -1;
    int stall_ms = 10000;       // no progress for this long: a failure
    int count_quiet_ms = 1000;  // count mode: quiet that marks the end
    int64_t start_ns = 0;       // 0: from the first write
    // at most this many bytes written ahead of what the reader has seen
    // (counted in the written text's bytes); 0: as fast as out_fd takes them
    size_t ahead_max = 0;

    // results
    bool ok = false;
    std::string failure;
    int64_t end_ns = 0;  // the last expected byte arrived
    uint64_t in_bytes = 0;
    std::string in_tail;  // count and suffix modes: what was read (suffix: all)
    uint64_t stamps = 0;  // stamped mode: the stamps taken out
    std::string other_seen;
};

// Pumps `out` into out_fd while reading in_fd (checking it) and other_fd.
void run_transfer(transfer& x);

struct latency_result {
    bool ok = false;
    std::string failure;
    std::vector<double> ms;  // one per sample
};

// `samples` times: writes one byte to write_fd and times its arrival on
// read_fd, draining drain_fd between samples; the times are added to `r`.
// With `echo` (0-255), read_fd answers each byte with it, as a far end
// that echoes.
void measure_latency(int write_fd, int read_fd, int drain_fd, char byte, int samples,
                     latency_result& r, int echo = -1);

// The median and the 99th percentile of the samples.
double median_ms(std::vector<double> ms);
double p99_ms(std::vector<double> ms);

// ---- loaded_latency.cpp: key-to-line under a full-speed receive ----

struct loaded_receive {
    int port_fd = -1;                   // the serial master: the text goes in, the keys come out
    int console_fd = -1;                // the console master: the keys go in, the screen comes out
    const std::string* text = nullptr;  // played over and over
    const std::string* screen = nullptr;  // the console bytes of one pass
    check_mode mode = check_mode::exact;  // exact, or count for a terminal that redraws
    char key = 'k';
    int samples = 0;
};

// `samples` keys, one at a time 1-3 ms apart, while the text streams at
// full speed; the times are added to `r`.
void measure_latency_under_receive(const loaded_receive& in, latency_result& r);

// ---- bench_text.cpp: the test text and its translations ----

// CR LF lines of `columns` columns (at least 3, the CR LF among them), printable.
std::string make_text(size_t size, size_t columns);
std::string cr_to_crlf(const std::string& s);
std::string crlf_to_cr(const std::string& s);  // the upload's line ends
std::string without_cr(const std::string& s);  // lines that end in a bare LF
// The end of the text's last line that holds a character (at most 20
// characters of it), for a screen that is only counted; "" when none does.
std::string last_line_end(const std::string& text);
// CR LF lines of Shift_JIS text: hiragana and kanji (two bytes), half-width
// katakana (one) and ASCII; and the same in UTF-8 ("" when iconv fails).
std::string make_sjis_text(size_t size, size_t columns);
std::string sjis_to_utf8(const std::string& sjis);
bool write_file(const std::string& path, const std::string& data);
bool read_file(const std::string& path, std::string& data);
// Where a and b first differ, as a short text for a failure message.
std::string first_difference(const std::string& got, const std::string& want);
