// The terminals under test, the measurements taken of each, and the table.
#pragma once

#include <string>
#include <vector>

#include "bench.h"

// ---- terminals.cpp ----

enum class capture_kind { none, f2_prompt, argument };
enum class upload_kind { f1_prompt, paste };

struct terminal {
    std::string name;
    std::string program;  // absolute path, or a name looked up in PATH
    bool available = false;
    std::string ready_marker;  // empty: the first byte on the console
    check_mode screen = check_mode::exact;
    bool screen_cr_crlf = false;  // a received CR is shown as CR LF
    capture_kind capture = capture_kind::none;
    // what the capture file must hold: the received text as it came, with
    // each CR followed by LF, with CRs left out, or unchecked
    enum class capture_form { unchecked, identity, cr_crlf, cr_dropped };
    capture_form capture_check = capture_form::unchecked;
    upload_kind upload = upload_kind::paste;
    std::string quit_keys;                // typed to leave; empty: a signal
    std::string quit_confirm;             // typed after a pause, when leaving asks
    bool quit_by_screen_command = false;  // `screen -S NAME -X quit`
    bool solkav = false;                  // a build of solkav (the one measured, or a base)
    std::string entry_settings;           // solkav: after the port in COMDRV (",charset=sjis")
    std::vector<std::string> env;         // solkav: more NAME=VALUE for its sessions
};

struct run_env {
    std::string tmpdir;   // this run's own directory
    std::string session;  // a name unique to this run (screen's session name)
};

// The control sockets and the lock files of the run's own directory, for
// the sessions and the commands that must find each other there (a hold
// and the session that attaches to it, a script and its session).
std::vector<std::string> own_control_env(const run_env& env);
// comdrv, beside the solkav of t.
std::string comdrv_of(const terminal& t);

// base_bin: another build of solkav to measure beside it ("base"), or "".
std::vector<terminal> all_terminals(const std::string& solkav_bin, const std::string& relay_bin,
                                    const std::string& base_bin);
std::vector<std::string> terminal_argv(const terminal& t, const run_env& env,
                                       const std::string& port, const std::string& capture_path);
// `entry_settings` go after the port in solkav's COMDRV entry (",log=...").
std::vector<std::string> terminal_env(const terminal& t, const run_env& env,
                                      const std::string& port,
                                      const std::string& entry_settings = "");
// Ends the terminal the way its user would; the caller kills what is left.
void terminal_quit(const terminal& t, const run_env& env, int console_master);

struct figure {
    bool measured = false;     // false: n/a
    bool ok = false;           // false when measured: FAIL
    bool approximate = false;  // counted, not checked byte for byte
    double value = 0;
    std::string note;  // why n/a, or what failed
};

struct bench_options {
    size_t size = 16u << 20;
    int samples = 1000;
    int idle_seconds = 5;
    int startup_runs = 10;
    size_t callgrind_size = 2u << 20;
    size_t line_width = 80;  // the text's columns, its CR LF among them
    bool callgrind = true;
    bool verbose = false;
    int repeats = 3;  // each transfer that takes under 5 s; the median is kept
    size_t zmodem_size = 8u << 20;
    int zmodem_rounds = 9;  // each of the eight ways; the median is kept
    // empty: all; else a comma list of startup,idle,latency,receive,capture,
    // watch,log,hex,stamp,lf,upload,callgrind,zmodem,sjis, loaded
    // (key-to-line under a receive), short (10-column lines), hold (a
    // session on a held port, and the hold idle), expect (key-to-line
    // while an expect waits)
    std::string parts;
    bool wants(const char* part) const
    {
        if (parts.empty())
            return true;
        std::string list = ",";
        list += parts;
        list += ",";
        std::string item = ",";
        item += part;
        item += ",";
        return list.find(item) != std::string::npos;
    }
};

// ---- session.cpp: one session of a terminal under test ----

constexpr double mib = 1024.0 * 1024.0;

struct live {
    pty_pair port, console;
    process_tree tree;
    std::string seen;      // the console's bytes up to the ready marker and the quiet after it
    int64_t ready_ns = 0;  // spawn to the ready marker
};

// Opens the two pairs (those not open yet) and starts the terminal (after `prefix`, valgrind
// and its options, when given); waits for its ready marker and for the
// console to go quiet after it.
bool start(const terminal& t, const run_env& env, live& s, std::string& error,
           const std::string& capture_path = "", const std::vector<std::string>& prefix = {},
           const std::string& entry_settings = "");
// Ends the terminal as its user would, then whatever of it is left.
void stop(const terminal& t, const run_env& env, live& s, int exit_timeout_ms = 3000);

figure fail_figure(const std::string& why);
figure value_figure(double v, bool approximate = false);
figure na_figure(const std::string& why);
// The middle of the repeats' figures.
figure median_figure(std::vector<figure> v);
// Another repeat is worth it only for a transfer that was quick.
bool repeat_again(const bench_options& o, size_t done, double mib_per_s, size_t bytes);
// With --verbose: a line on standard error.
void note(const bench_options& o, const std::string& name, const std::string& text);

// The terminal's CPU ticks and read and write calls so far.
struct usage {
    long long user = 0, sys = 0, reads = 0, writes = 0;
};
usage usage_now(process_tree& tree);
// With --verbose: what a transfer cost the terminal.
void note_usage(const bench_options& o, const std::string& name, const char* what, size_t bytes,
                const usage& a, const usage& b);

// The expected console bytes for received text.
std::string screen_bytes(const terminal& t, const std::string& text);
// Streams `text` from the host to the console, the console checked as
// `mode` says (the terminal's own when count, else as given), the host at
// most `ahead_max` bytes ahead of the screen when given; fills speed and
// CPU.
bool receive(const terminal& t, live& s, const std::string& text, const std::string& expected,
             figure& speed, figure& cpu, const bench_options& o, int stall_ms = 10000,
             check_mode mode = check_mode::exact, size_t ahead_max = 0);
// solkav's F2: the prompt, the name, Enter; "" when the capture is open.
std::string open_capture_by_key(live& s, const std::string& path);
// F2 again, until its "Closed" message; "" when it came.
std::string close_capture_by_key(live& s);
// The text again in lines of 10 columns (8 characters and CR LF), made once.
const std::string& short_lines_text(size_t size);

// `script` run by /bin/sh in the session's environment, its standard
// streams on /dev/null, with comdrv (beside the solkav of t) as $0, `path`
// as $1 and `more` after it; the shell's PID.
pid_t start_comdrv_shell(const terminal& t, const run_env& env, const live& s,
                         const std::string& script, const std::string& path,
                         const std::vector<std::string>& more = {});
// The command the shell started (its child) waits on the session's socket.
bool comdrv_on_socket(pid_t shell);
// The whole of a file, "" when it cannot be read.
std::string slurp(const std::string& path);

// ---- variants.cpp: solkav's receive with a feature on ----

enum variant_id {
    v_log,        // log= (the line's record, in its text form)
    v_log_short,  // the same on 10-column lines
    v_hex,        // log= with logformat=hex
    v_stamp,      // stamp=on: the time at the start of each line shown
    v_lf,         // lf=crlf: the host's lines end in a bare LF, shown as CR LF
    v_watch,      // one `comdrv watch` connected
    v_watch8,     // eight of them
    variant_count
};

struct variant {
    const char* name;      // in the table
    const char* part;      // the word of --parts that takes it
    bool short_lines;      // the text of 10-column lines
    bool log;              // log=FILE in the entry, checked after the session
    const char* settings;  // after it in the entry
    int watches;           // `comdrv watch` connected
    bool stamped;          // each line shown starts with a stamp
    bool bare_lf;          // the text's lines end in LF alone
};
const variant& variant_of(variant_id v);

// What the host sends for variant v: the text, its 10-column lines, or
// the text with bare LF line ends.
const std::string& variant_text(variant_id v, const bench_options& o, const std::string& text);
// What the console must show for it.
std::string variant_screen(const terminal& t, variant_id v, const bench_options& o,
                           const std::string& text);

// One session of variant v (after `prefix`, valgrind, when given): `sent`
// streamed, the console checked against `shown`, then the log and the
// watches' copies checked; "" when all was right. The speed and CPU of
// the receive, the session's peak resident set into `hwm`.
std::string variant_session(const terminal& t, const run_env& env, const bench_options& o,
                            variant_id v, const std::string& sent, const std::string& shown,
                            const std::vector<std::string>& prefix, figure& speed, figure& cpu,
                            long& hwm);

struct variant_samples {
    std::vector<figure> speeds, cpus;
    bool done = false;  // failed, repeated enough, or too slow to repeat
};
// One receive of variant v into `acc` (n/a for any terminal but solkav).
void variant_once(const terminal& t, const run_env& env, const bench_options& o,
                  const std::string& text, variant_id v, variant_samples& acc, long& hwm);

// ---- held.cpp: solkav on a port that `comdrv hold` holds ----

struct held_samples {
    latency_result key_to_line;
    std::vector<figure> speeds, cpus;  // CPU: the hold's and the session's
    bool done = false;                 // failed, repeated enough, or too slow to repeat
};
// One session attached to a held port (a hold of its own): latency_samples
// of key-to-line, then a receive of the text while another is worth it.
// n/a for any terminal but solkav.
void held_once(const terminal& t, const run_env& env, const bench_options& o,
               const std::string& text, int latency_samples, held_samples& acc, long& hwm);

// ---- expect_wait.cpp: key-to-line while an expect waits ----

// One session with `comdrv 0 expect --backlog` of (a|b|c)*z waiting after
// 64 KiB of `a`: latency_samples of key-to-line added to `acc`, the far end
// echoing an `a` for each key (solkav only).
void expect_wait_once(const terminal& t, const run_env& env, int latency_samples,
                      latency_result& acc);

// ---- measure.cpp ----

struct results {
    figure receive, capture, upload;
    figure cpu_receive, cpu_capture;
    figure receive_sjis, cpu_receive_sjis;  // Shift_JIS text; solkav with charset=sjis
    figure k2l_median, k2l_p99, l2s_median, l2s_p99;
    figure idle_ticks, idle_wakeups;
    figure rss_mib, startup_ms;
    figure rss_sjis_mib;                   // the Shift_JIS sessions' peak
    figure rss_feature_mib;                // the peak of the sessions with a feature on
    figure callgrind_ir, callgrind_short;  // instructions per MiB: 80- and 10-column lines
    figure zmodem, cpu_zmodem;             // through solkav: its port a tcp: connection
    figure zmodem_pty, cpu_zmodem_pty;     // its port a pseudo-terminal pair
    // the other way: sz at the port's far end, rz in F5
    figure zmodem_from, cpu_zmodem_from;
    figure zmodem_from_pty, cpu_zmodem_from_pty;
    // the relay's column: the same from far through a bare socat TCP to
    // pseudo-terminal relay; solkav's: its from far again, as a ratio to it
    figure zmodem_from_socat;
    // key-to-line while the host streams the text at full speed
    figure k2l_loaded_median, k2l_loaded_p99;
    // receive of a text of 10-column lines
    figure receive_short, cpu_receive_short;
    // solkav's receive with a feature on: speed, CPU, instructions per MiB
    figure variant_speed[variant_count], variant_cpu[variant_count], variant_ir[variant_count];
    // what the first watch adds to the receive's CPU, and each of the
    // seven more on average
    figure watch_first_cpu, watch_more_cpu;
    // solkav on a held port: receive, the CPU of the hold and the session
    // together, key-to-line; the hold alone over the idle window
    figure held_receive, cpu_held, k2l_held_median, k2l_held_p99;
    figure hold_idle_ticks, hold_idle_wakeups;
    // key-to-line while an expect waits against a full backlog
    figure k2l_expect_median, k2l_expect_p99;
};

// Everything but latency, receive and receive with capture.
results measure_terminal(const terminal& t, const run_env& env, const bench_options& o,
                         const std::string& text);

// Latency, receive and receive with capture are measured in rounds, fresh
// sessions of every terminal in turn in each, so that a shared machine's
// drift over the run falls on all of them alike. A round takes
// `latency_samples` of each latency (idle, and key-to-line under a
// receive), one receive, one of 10-column lines and one receive with a
// capture, while another is worth it.
struct round_samples {
    latency_result line_to_screen, key_to_line;
    std::vector<figure> speeds, cpus;
    bool receive_done = false;  // failed, repeated enough, or too slow to repeat
    std::vector<figure> capture_speeds, capture_cpus;
    bool capture_done = false;
    latency_result key_to_line_loaded;
    std::vector<figure> short_speeds, short_cpus;
    bool short_done = false;
    variant_samples variants[variant_count];
    held_samples held;
    latency_result key_to_line_expect;
    long hwm_kib = 0;          // the plain sessions' peak resident set
    long feature_hwm_kib = 0;  // the variants' sessions'
};
void measure_round(const terminal& t, const run_env& env, const bench_options& o,
                   const std::string& text, int latency_samples, round_samples& acc);
void finish_rounds(const round_samples& acc, results& r);

// Receive of Japanese text (`sjis`, CR LF lines in Shift_JIS): the relay
// passes its UTF-8 form as it is, solkav with charset=sjis gets it in
// Shift_JIS and shows it in UTF-8; both per MiB of the UTF-8 text, each
// the median of o.repeats sessions.
void measure_receive_sjis(const terminal& t, const run_env& env, const bench_options& o,
                          const std::string& sjis, results& r);

// held.cpp: the hold of a present port with nobody attached, its ticks
// and wake-ups over the idle window (solkav only).
void measure_hold_idle(const terminal& t, const run_env& env, const bench_options& o, results& r);

// ---- callgrind.cpp ----

// Instructions per MiB received: the plain receive of 80- and 10-column
// lines (solkav and the relay) and each variant (solkav).
void measure_callgrind(const terminal& t, const run_env& env, const bench_options& o,
                       const std::string& text, results& r);
// Runs solkav's sessions (plain, each variant, a capture and an upload, a
// Shift_JIS receive) under callgrind and writes the functions they ran to
// `path`, the busiest first, one a line, for the link's code order.
bool write_code_order(const terminal& solkav, const run_env& env, const bench_options& o,
                      const std::string& text, const std::string& path);

// ---- zmodem.cpp ----

// A file of zmodem_size random bytes sent with ZMODEM: sz to rz directly on
// one pseudo-terminal pair and across two with pumps between them (into
// `direct`, the relay's column) and through solkav, sz run by F5 on
// $SOLKAV_LINE (into `through`), rz on the far end of a tcp: port (zmodem)
// and of a pseudo-terminal pair (zmodem_pty); and each the other way, sz at
// the far end and rz in F5 (zmodem_from, zmodem_from_pty). All in turn,
// each `zmodem_rounds` times. CPU: sz and rz's for the direct transfer,
// solkav's own through it.
void measure_zmodem(const terminal& solkav, const run_env& env, const bench_options& o,
                    results& direct, results& through);

// ---- report.cpp ----

struct column {
    std::string name;
    results r;
};

// The table, with every figure also as a ratio to the relay's, and a last
// column of the goals for solkav.
std::string format_table(const std::vector<column>& cols, const bench_options& o);
