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

// Runs one terminal at a time in sessions opened by start(), drives its port and console, and
// turns times, byte comparisons and process-tree counters into figures. measure_terminal does the
// parts needed once per terminal, while measure_round can be called repeatedly with the same
// round_samples, adding samples until a part's done flag or failure text stops it. finish_rounds
// then reduces those samples to medians in the results that measure_terminal returned. A session
// ends with stop() even when its start failed, and its peak memory is read before that, while the
// processes still exist.
void measure_startup(const terminal& t, const run_env& env, const bench_options& o, results& r,
                     long& hwm)
{
    std::vector<double> ms;
    for (int i = 0; i < o.startup_runs; i++) {
        live s;
        std::string error;
        bool ok = start(t, env, s, error);
        if (ok) {
            ms.push_back(double(s.ready_ns) / 1e6);
            hwm = std::max(hwm, tree_hwm_kib(s.tree));
        }
        // Stop before looking at ok, so that whatever a failed start left behind is ended too.
        stop(t, env, s);
        if (!ok) {
            // One failed run fails the whole figure; the times already collected are dropped.
            r.startup_ms = fail_figure(error);
            return;
        }
    }
    // The median is the element at size / 2 after sorting: the third smallest of five runs, and
    // also the third smallest of four, as the two middle values are not averaged.
    std::sort(ms.begin(), ms.end());
    r.startup_ms = value_figure(ms[ms.size() / 2], t.ready_marker.empty());
}

// Reads the counters of the whole process tree before and after a sleep and reports the
// differences, so that the work of starting up is not counted. The figures are totals over
// o.idle_seconds, not rates, which is why the table puts the seconds in the row label.
void measure_idle(const terminal& t, const run_env& env, const bench_options& o, results& r,
                  long& hwm)
{
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        stop(t, env, s);
        for (figure* f : {&r.idle_ticks, &r.idle_wakeups})
            *f = fail_figure(error);
        return;
    }

    if (o.wants("idle")) {
        long long ticks0, sw0, ticks1, sw1;
        tree_ticks(s.tree, ticks0, sw0);
        sleep_ms(o.idle_seconds * 1000.0);
        tree_ticks(s.tree, ticks1, sw1);
        r.idle_ticks = value_figure(double(ticks1 - ticks0));
        r.idle_wakeups = value_figure(double(sw1 - sw0));
        // Console output is collected only after the second reading, so that the drain cannot
        // influence the counters.
        s.seen += drain_quiet(s.console.master, 50, 1000);
    }
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// Sets both figures from one latency run. A run that is ok but holds no samples counts as a
// failure, since there is nothing to take a median of; both figures then carry the same note.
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
    // Works out what one reception should leave in the file, according to how this terminal writes
    // line ends.
    switch (t.capture_check) {
    case terminal::capture_form::identity: one = text; break;
    case terminal::capture_form::cr_crlf: one = cr_to_crlf(text); break;
    // Only the CR bytes go: "ab\r\n" is expected in the file as "ab\n".
    case terminal::capture_form::cr_dropped:
        for (char c : text)
            if (c != '\r')
                one.push_back(c);
        break;
    // Nothing to expect here: check_capture returns before it asks for the bytes of an unchecked
    // form.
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
    if (!read_file(path, got))
        return "no capture file " + path;
    // The file must exist and be readable even for this form; beyond that only its size is noted,
    // and capture_once marks the figures approximate.
    if (t.capture_check == terminal::capture_form::unchecked) {
        note(o, t.name, "capture file " + std::to_string(got.size()) + " bytes (not checked)");
        return "";
    }
    std::string want = capture_bytes(t, text, streams);
    if (got == want)
        return "";
    // The counts read as found of expected, so "(900 of 1000 bytes)" means the file is 100 bytes
    // short.
    return "capture file differs " + first_difference(got, want) + " (" +
           std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes)";
}

// Fills the capture figures of `acc`.
void capture_once(const terminal& t, const run_env& env, const bench_options& o,
                  const std::string& text, round_samples& acc)
{
    // One n/a sample together with the done flag keeps later rounds from trying again, and
    // finish_rounds still has a note to pass on.
    if (t.capture == capture_kind::none) {
        acc.capture_speeds = acc.capture_cpus = {na_figure("no capture")};
        acc.capture_done = true;
        return;
    }
    const bool by_key = t.capture == capture_kind::f2_prompt;
    const bool approximate = t.capture_check == terminal::capture_form::unchecked;
    std::string path = env.tmpdir + "/capture-" + t.name + ".txt";
    // Remove a file from an earlier round first, or it could pass for the capture of this one.
    unlink(path.c_str());
    live s;
    std::string failure;
    bool not_there = false;  // the command is missing, not broken
    figure speed, cpu;
    // Each step is tried only if the one before it succeeded, and some conditions do the work
    // themselves. A terminal that opens its capture by key is started with an empty capture path,
    // then gets the key, the text and the closing key; the others get the path at start and need
    // only the text.
    if (!start(t, env, s, failure, by_key ? "" : path)) {
        // failure says why
    } else if (by_key && !(failure = open_capture_by_key(s, path)).empty()) {
        // A capture that cannot be opened by key is reported as n/a, while a failure in any other
        // step becomes FAIL.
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
        // A single failure replaces the samples of earlier rounds, so that no median can hide it.
        figure f = not_there ? na_figure(failure) : fail_figure(failure);
        acc.capture_speeds = acc.capture_cpus = {f};
        acc.capture_done = true;
        return;
    }
    // The figures are exact only if both the screen and the file were compared; an unchecked file
    // makes them approximate even when the receive itself was exact.
    speed.approximate = cpu.approximate = speed.approximate || approximate;
    acc.capture_speeds.push_back(speed);
    acc.capture_cpus.push_back(cpu);
    acc.capture_done = !repeat_again(o, acc.capture_speeds.size(), speed.value, text.size());
}

// One upload of `text`: solkav's F1, or a paste on the console for the others.
figure upload_once(const terminal& t, const bench_options& o, live& s, const std::string& path,
                   const std::string& text, const std::string& host_expected)
{
    // The uploaded bytes are read from the port, and the console is the other descriptor, whose
    // output during the transfer ends up in other_seen.
    transfer x;
    x.in_fd = s.port.master;
    x.other_fd = s.console.master;
    if (t.upload == upload_kind::f1_prompt) {
        // Remember where the earlier output ends. Uploads repeat within one session, and without
        // this mark the prompt of the previous upload would satisfy the wait at once.
        size_t from = s.seen.size();
        write_all(s.console.master, "\x1bOP", 1000);  // F1
        if (!wait_for_text(s.console.master, s.seen, "Up-load File : ", 3000, from))
            return na_figure("F1 gave no \"Up-load File : \" prompt");
        write_all(s.console.master, path, 1000);
        // Return is sent only after the whole name has been echoed, so that it cannot overtake the
        // name.
        if (!wait_for_text(s.console.master, s.seen, path, 3000, from))
            return na_figure("the upload file name was not echoed");
        x.expected = &host_expected;
        write_all(s.console.master, "\r", 1000);
        // The terminal reads the file itself, so there is no text to write here and the clock
        // starts just after Return.
        x.start_ns = now_ns();
    } else {
        // For a paste the same text is both written to the console and expected on the port, byte
        // for byte.
        x.out_fd = s.console.master;
        x.out = &text;
        x.expected = &text;
    }
    // The usage readings enclose only the transfer, so the prompt and the typing of the file name
    // are left out.
    usage before = usage_now(s.tree);
    run_transfer(x);
    note_usage(o, t.name, "upload", text.size(), before, usage_now(s.tree));
    if (!x.ok)
        return fail_figure(x.failure);
    // The rate counts the bytes of the text, not those that reach the port, where F1 sends fewer
    // because of the line ends. A text of 2 MiB in 0.5 s gives 4 MiB/s. The wait for the echo
    // below is not part of the time.
    figure f = value_figure(double(text.size()) / mib / (double(x.end_ns - x.start_ns) / 1e9));
    if (t.upload == upload_kind::f1_prompt) {
        // the local echo: each line as in the file, CR LF
        std::string& echo = x.other_seen;
        // The echo may lag behind the port, so give it up to about ten seconds to reach the length
        // of the text.
        int64_t deadline = now_ns() + 10000000000LL;
        while (echo.size() < text.size() && now_ns() < deadline)
            echo += drain_quiet(s.console.master, 200, 1000);
        // Other console output may come before the echo, so reaching the length does not mean that
        // its end has arrived. This last drain fetches the rest, along with anything surplus.
        echo += drain_quiet(s.console.master, 200, 1000);
        // The first 64 bytes of the text locate the start of the echo, and what stands before it
        // is skipped. From there to the end it must equal the text, so surplus bytes at the end
        // fail as well.
        size_t at = echo.find(text.substr(0, 64));
        if (at == std::string::npos || echo.compare(at, std::string::npos, text) != 0)
            return fail_figure(
                "local echo differs " +
                first_difference(at == std::string::npos ? echo : echo.substr(at), text));
        s.seen += echo;
    } else {
        // Clear the console so that its output does not run into the next upload.
        drain_quiet(s.console.master, 50, 1000);
    }
    return f;
}

// Repeats the upload within one session. The F1 way reads upload.txt from the temporary directory,
// which measure_terminal has to write before this is called.
void measure_upload(const terminal& t, const run_env& env, const bench_options& o,
                    const std::string& text, results& r, long& hwm)
{
    std::string path = env.tmpdir + "/upload.txt";
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        stop(t, env, s);
        r.upload = fail_figure(error);
        return;
    }
    // With F1 the host should see lines ending in CR alone: "ab\r\n" in the file arrives as
    // "ab\r".
    std::string host_expected = t.upload == upload_kind::f1_prompt ? crlf_to_cr(text) : text;
    std::vector<figure> speeds;
    do {
        figure f = upload_once(t, o, s, path, text, host_expected);
        if (!f.measured || !f.ok) {
            // A failed or unavailable upload displaces the earlier speeds, and as the only entry
            // it is passed on below with its note intact.
            speeds = {f};
            break;
        }
        speeds.push_back(f);
    } while (repeat_again(o, speeds.size(), speeds.back().value, text.size()));
    r.upload = speeds.size() == 1 ? speeds[0] : median_figure(speeds);
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// ---- under a full-speed receive, and short lines ----

// Key-to-line while the host streams whole lines of the text, at most
// 256 KiB of them over and over, and the console is checked as it goes.
void key_to_line_loaded(const terminal& t, live& s, const std::string& text, int samples,
                        latency_result& r)
{
    // Cuts the text at a line end. The search starts at n - 2 so that the CR LF found ends within
    // the first n bytes: with n = 10 a match at 8 gives a piece of exactly 10 bytes. Without any
    // line end the whole text is used, whatever its size.
    size_t n = std::min<size_t>(text.size(), 256 * 1024);
    size_t end = n >= 2 ? text.rfind("\r\n", n - 2) : std::string::npos;
    std::string piece = end == std::string::npos ? text : text.substr(0, end + 2);
    std::string screen = screen_bytes(t, piece);
    loaded_receive in;
    in.port_fd = s.port.master;
    in.console_fd = s.console.master;
    in.text = &piece;
    in.screen = &screen;
    // Only an exact screen check is kept; every other mode is reduced to counting.
    in.mode = t.screen == check_mode::exact ? check_mode::exact : check_mode::count;
    in.key = '#';  // no character of the text
    in.samples = samples;
    measure_latency_under_receive(in, r);
}

// ---- end of under a full-speed receive, and short lines ----

}  // namespace

// Takes one round of samples. Capture, the variants, the held port and the waiting expect come
// first through their own functions; latency, receive, short lines and loaded latency then share
// one session, in that order. Latency goes first, before the large streams, and the loaded run
// goes last.
void measure_round(const terminal& t, const run_env& env, const bench_options& o,
                   const std::string& text, int latency_samples, round_samples& acc)
{
    // A failure in either direction ends both latency parts for later rounds. A sample count of
    // zero switches off this part and the loaded one.
    bool latency = latency_samples > 0 && o.wants("latency") &&
                   acc.line_to_screen.failure.empty() && acc.key_to_line.failure.empty();
    bool receiving = o.wants("receive") && !acc.receive_done;
    bool loaded =
        latency_samples > 0 && o.wants("loaded") && acc.key_to_line_loaded.failure.empty();
    bool short_lines = o.wants("short") && !acc.short_done;
    if (o.wants("capture") && !acc.capture_done)
        capture_once(t, env, o, text, acc);
    for (int v = 0; v < variant_count; v++)
        if (o.wants(variant_of(variant_id(v)).part) && !acc.variants[v].done)
            variant_once(t, env, o, text, variant_id(v), acc.variants[v], acc.feature_hwm_kib);
    if (o.wants("hold"))
        held_once(t, env, o, text, latency_samples, acc.held, acc.feature_hwm_kib);
    if (o.wants("expect"))
        expect_wait_once(t, env, latency_samples, acc.key_to_line_expect);
    // No shared session is started when nothing is left for it, for instance once the receive
    // parts are done and latency is not wanted.
    if (!latency && !receiving && !loaded && !short_lines)
        return;
    live s;
    std::string error;
    if (!start(t, env, s, error)) {
        // A start that fails is recorded for each part that was waiting for this session, which
        // also keeps those parts out of later rounds.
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
    // Take the start-up output off the console first, so that it is not mistaken for an answer to
    // the first latency sample.
    s.seen += drain_quiet(s.console.master, 50, 1000);
    if (latency) {
        // First from the port to the console, then the other way. The second direction is tried
        // only if the first one worked.
        measure_latency(s.port.master, s.console.master, -1, 'x', latency_samples,
                        acc.line_to_screen);
        if (acc.line_to_screen.ok)
            measure_latency(s.console.master, s.port.master, s.console.master, 'k', latency_samples,
                            acc.key_to_line);
    }
    if (receiving) {
        // a line end, so that the stream starts on a fresh line for every terminal
        write_all(s.port.master, "\r\n", 1000);
        // Both sides are emptied, so that the receive check starts with the text itself and not
        // with leftovers of the latency keys or the line end.
        drain_quiet(s.console.master, 200, 3000);
        drain_quiet(s.port.master, 10, 100);
        figure speed, cpu;
        if (!receive(t, s, text, screen_bytes(t, text), speed, cpu, o)) {
            // The failure replaces the samples of earlier rounds, and sound below reads it from
            // the back of the list.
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
    if (sound && (loaded || short_lines)) {
        // The previous stream may have ended in the middle of a line, so the next part gets a
        // fresh line and empty buffers as well.
        write_all(s.port.master, "\r\n", 1000);
        drain_quiet(s.console.master, 200, 3000);
        drain_quiet(s.port.master, 10, 100);
    }
    if (sound && short_lines) {
        const std::string& lines = short_lines_text(o.size);
        figure speed, cpu;
        // The result goes into sound, so a failed short-line receive also keeps the loaded latency
        // from running on this session.
        sound = receive(t, s, lines, screen_bytes(t, lines), speed, cpu, o);
        acc.short_speeds.push_back(speed);
        acc.short_cpus.push_back(cpu);
        acc.short_done =
            !sound || !repeat_again(o, acc.short_speeds.size(), speed.value, lines.size());
        if (!sound) {
            acc.short_speeds = {speed};
            acc.short_cpus = {cpu};
        }
    }
    if (sound && loaded)
        key_to_line_loaded(t, s, text, latency_samples, acc.key_to_line_loaded);
    acc.hwm_kib = std::max(acc.hwm_kib, tree_hwm_kib(s.tree));
    stop(t, env, s);
}

// Reduces the collected samples to figures. A part with neither samples nor a failure is left as
// it stands in r, so that a part that was not asked for is not turned into a failure.
void finish_rounds(const round_samples& acc, results& r)
{
    // The first direction decides for both. If it failed, key-to-line may never have run, and
    // latency_figures then gives it the note "no samples".
    if (acc.line_to_screen.ok || !acc.line_to_screen.failure.empty()) {
        latency_figures(acc.line_to_screen, r.l2s_median, r.l2s_p99);
        latency_figures(acc.key_to_line, r.k2l_median, r.k2l_p99);
    }
    if (!acc.speeds.empty()) {
        r.receive = median_figure(acc.speeds);
        r.cpu_receive = median_figure(acc.cpus);
    }
    if (!acc.capture_speeds.empty()) {
        r.capture = median_figure(acc.capture_speeds);
        r.cpu_capture = median_figure(acc.capture_cpus);
    }
    if (acc.key_to_line_loaded.ok || !acc.key_to_line_loaded.failure.empty())
        latency_figures(acc.key_to_line_loaded, r.k2l_loaded_median, r.k2l_loaded_p99);
    if (!acc.short_speeds.empty()) {
        r.receive_short = median_figure(acc.short_speeds);
        r.cpu_receive_short = median_figure(acc.short_cpus);
    }
    if (acc.held.key_to_line.ok || !acc.held.key_to_line.failure.empty())
        latency_figures(acc.held.key_to_line, r.k2l_held_median, r.k2l_held_p99);
    if (!acc.held.speeds.empty()) {
        r.held_receive = median_figure(acc.held.speeds);
        r.cpu_held = median_figure(acc.held.cpus);
    }
    if (acc.key_to_line_expect.ok || !acc.key_to_line_expect.failure.empty())
        latency_figures(acc.key_to_line_expect, r.k2l_expect_median, r.k2l_expect_p99);
    for (int v = 0; v < variant_count; v++)
        if (!acc.variants[v].speeds.empty()) {
            r.variant_speed[v] = median_figure(acc.variants[v].speeds);
            r.variant_cpu[v] = median_figure(acc.variants[v].cpus);
        }
    // the first watch's cost, and that of each one more
    const figure& one = r.variant_cpu[v_watch];
    const figure& eight = r.variant_cpu[v_watch8];
    // These two are differences of medians and need the variant and receive figures set above.
    // With a plain receive at 4.0 ms/MiB, one watch at 4.6 and eight at 6.7, the first watch costs
    // 0.6 and each of the seven others 2.1 / 7 = 0.3.
    if (one.measured && one.ok && r.cpu_receive.measured && r.cpu_receive.ok)
        r.watch_first_cpu = value_figure(one.value - r.cpu_receive.value);
    if (one.measured && one.ok && eight.measured && eight.ok)
        r.watch_more_cpu = value_figure((eight.value - one.value) / 7);
    if (acc.feature_hwm_kib > 0)
        r.rss_feature_mib = value_figure(double(acc.feature_hwm_kib) / 1024.0);
    double mib_peak = double(acc.hwm_kib) / 1024.0;
    // The peak is only ever raised here: 3072 KiB from the rounds becomes 3.0 MiB if
    // measure_terminal found less or had no valid figure.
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
    // The path does not depend on the terminal, so the file is written once and then reused as
    // long as its size matches the text.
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
    // These figures exist for solkav alone; the other terminals keep what results starts with.
    if (o.wants("hold") && t.solkav) {
        std::fprintf(stderr, "%s: hold idle\n", t.name.c_str());
        measure_hold_idle(t, env, o, r);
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
    bool sessions = false;  // a part that keeps a session's peak resident set
    // Some of these parts run only later, in measure_round. Wanting one of them is enough to make
    // a missing peak a failure rather than n/a.
    for (const char* part : {"startup", "idle", "upload", "latency", "receive", "capture", "log"})
        sessions = sessions || o.wants(part);
    // hwm is the largest peak of the sessions run above. If only round parts are wanted it is
    // still 0 here, and the failure set below stands until finish_rounds replaces it with the peak
    // of the rounds.
    if (hwm > 0)
        r.rss_mib = value_figure(double(hwm) / 1024.0);
    else
        r.rss_mib = sessions ? fail_figure("no VmHWM") : na_figure("no session measured it");
    // Failures are printed at once, while n/a notes appear only in verbose mode.
    for (figure* f :
         {&r.receive, &r.capture, &r.upload, &r.startup_ms, &r.callgrind_ir, &r.callgrind_short})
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
    if (t.name == "solkav") {
        // The setting goes into the copy k, so the caller's terminal keeps its own; start, receive
        // and stop below must all be given k.
        k.entry_settings = ",charset=sjis";
        sent = sjis;
        expected = cr_to_crlf(utf8);
    }
    // Converts from bytes sent to bytes of UTF-8. If 200 bytes of Shift_JIS become 300 bytes of
    // UTF-8 the factor is 1.5, so 10 MiB/s becomes 15 and 6 ms/MiB becomes 4. For text sent as
    // UTF-8 the factor is 1.
    double per_text = utf8.empty() ? 1 : double(utf8.size()) / double(sent.size());
    if (utf8.empty()) {
        r.receive_sjis = r.cpu_receive_sjis = fail_figure("iconv has no Shift_JIS");
        return;
    }
    std::vector<figure> speeds, cpus;
    long hwm = 0;
    for (int i = 0; i < o.repeats; i++) {
        live s;
        std::string error;
        figure speed, cpu;
        if (!start(k, env, s, error)) {
            speed = cpu = fail_figure(error);
        } else {
            write_all(s.port.master, "\r\n", 1000);
            drain_quiet(s.console.master, 200, 3000);
            // Only a successful receive is rescaled; after a failure the figures are kept as they
            // are, with their notes.
            if (receive(k, s, sent, expected, speed, cpu, o)) {
                speed.value *= per_text;
                cpu.value /= per_text;
            }
        }
        hwm = std::max(hwm, tree_hwm_kib(s.tree));
        stop(k, env, s);
        speeds.push_back(speed);
        cpus.push_back(cpu);
        // The failed sample is already in the list, so the medians below still see it; more
        // sessions are not tried.
        if (!speed.ok)
            break;
    }
    r.rss_sjis_mib = hwm > 0 ? value_figure(double(hwm) / 1024.0) : fail_figure("no VmHWM");
    r.receive_sjis = median_figure(speeds);
    r.cpu_receive_sjis = median_figure(cpus);
    if (r.receive_sjis.measured && !r.receive_sjis.ok)
        std::fprintf(stderr, "  %s sjis: FAIL: %s\n", t.name.c_str(), r.receive_sjis.note.c_str());
}
