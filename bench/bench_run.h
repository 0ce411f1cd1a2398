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
};

struct run_env {
    std::string tmpdir;   // this run's own directory
    std::string session;  // a name unique to this run (screen's session name)
};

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

// ---- measure.cpp ----

struct figure {
    bool measured = false;     // false: n/a
    bool ok = false;           // false when measured: FAIL
    bool approximate = false;  // counted, not checked byte for byte
    double value = 0;
    std::string note;  // why n/a, or what failed
};

struct results {
    figure receive, capture, upload;
    figure watch;  // receive with one `comdrv watch` connected (solkav only)
    figure cpu_receive, cpu_capture;
    figure log_receive, cpu_log;  // solkav: receive with log= (the line's record, text form)
    figure receive_sjis, cpu_receive_sjis;  // Shift_JIS text; solkav with charset=sjis
    figure k2l_median, k2l_p99, l2s_median, l2s_p99;
    figure idle_ticks, idle_wakeups;
    figure rss_mib, startup_ms;
    figure callgrind_ir;
    figure zmodem, cpu_zmodem;          // through solkav: its port a tcp: connection
    figure zmodem_pty, cpu_zmodem_pty;  // its port a pseudo-terminal pair
    // the other way: sz at the port's far end, rz in F5
    figure zmodem_from, cpu_zmodem_from;
    figure zmodem_from_pty, cpu_zmodem_from_pty;
    // key-to-line while the host streams the text at full speed
    figure k2l_loaded_median, k2l_loaded_p99;
    // receive of a text of 10-column lines
    figure receive_short, cpu_receive_short;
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
    std::string
        parts;  // empty: all; else a comma list of
                // startup,idle,latency,receive,capture,watch,log,upload,callgrind,zmodem,sjis,
                // loaded (key-to-line under a receive), short (10-column lines)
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
    std::vector<figure> watch_speeds;
    bool watch_done = false;
    latency_result key_to_line_loaded;
    std::vector<figure> short_speeds, short_cpus;
    bool short_done = false;
    std::vector<figure> log_speeds, log_cpus;
    bool log_done = false;
    long hwm_kib = 0;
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
