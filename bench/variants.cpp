// solkav's receive with one of its features on, each a session of its
// own: the line's record (text, and hex), the time stamps on the screen,
// bare LF line ends shown as CR LF, and one or eight `comdrv watch`
// connected. Each checks what the feature makes: the log, the stamps, every
// watch's copy.
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "bench_run.h"

namespace {

const variant variants[variant_count] = {
    {"log=", "log", false, true, ",logformat=text", 0, false, false},
    {"log= 10-col", "log", true, true, ",logformat=text", 0, false, false},
    {"logformat=hex", "hex", false, true, ",logformat=hex", 0, false, false},
    {"stamp=on", "stamp", false, false, ",stamp=on", 0, true, false},
    {"lf=crlf", "lf", false, false, ",lf=crlf", 0, false, true},
    {"1 watch", "watch", false, false, "", 1, false, false},
    {"8 watches", "watch", false, false, "", 8, false, false},
};

// A `comdrv watch` of the session's port, its output into `path`, what it
// says into path.err and its exit status into path.status once it ends (the bench reaps every child
// of its own as a session's orphans are reaped); the PID of the shell
// that runs it.
pid_t start_watch(const terminal& t, const run_env& env, const live& s, const std::string& path)
{
    return start_comdrv_shell(t, env, s,
                              "\"$0\" 0 watch >\"$1\" 2>\"$1.err\"; echo $? >\"$1.status\"", path);
}

// The status of the watch once the session has ended, -1 when it did not
// end in time (it is killed then).
int end_watch(pid_t shell, const std::string& path)
{
    for (int i = 0; i < 500; i++) {
        std::ifstream f(path + ".status");
        int status = -1;
        if (f >> status)
            return status;
        sleep_ms(10);
    }
    kill(shell, SIGKILL);
    return -1;
}

// A text log holds the text's last line, and is at least as long.
std::string check_text_log(const std::string& got, const std::string& text)
{
    std::string last = last_line_end(text);
    if (got.size() < text.size() || got.find(last + "\n") == std::string::npos)
        return "the log lacks the text (" + std::to_string(got.size()) + " bytes)";
    return "";
}

// A hex log's rows from the line, their characters put together, are the
// text with each byte that is no printable character a '.'.
std::string check_hex_log(const std::string& got, const std::string& text)
{
    std::string shown;
    size_t at = 0;
    while (at < got.size()) {
        size_t end = got.find('\n', at);
        if (end == std::string::npos)
            end = got.size();
        std::string line = got.substr(at, end - at);
        at = end + 1;
        size_t open = line.find("  |");
        if (line.find(" < ") == std::string::npos || open == std::string::npos ||
            line.back() != '|')
            continue;
        shown += line.substr(open + 3, line.size() - open - 4);
    }
    std::string want;
    for (char c : text)
        want.push_back(c >= 0x20 && c < 0x7f ? c : '.');
    if (shown != want)
        return "the hex log differs " + first_difference(shown, want);
    return "";
}

}  // namespace

const variant& variant_of(variant_id v)
{
    return variants[v];
}

const std::string& variant_text(variant_id v, const bench_options& o, const std::string& text)
{
    static std::string bare;
    static size_t bare_from = 0;  // the size of the text it was made from
    const variant& d = variants[v];
    if (d.short_lines)
        return short_lines_text(o.size);
    if (d.bare_lf) {
        if (bare_from != text.size()) {
            bare = without_cr(text);
            bare_from = text.size();
        }
        return bare;
    }
    return text;
}

std::string variant_screen(const terminal& t, variant_id v, const bench_options& o,
                           const std::string& text)
{
    // a bare LF is shown as CR LF, as the text has it; else each CR as CR LF
    if (variants[v].bare_lf)
        return text;
    return screen_bytes(t, variant_text(v, o, text));
}

std::string variant_session(const terminal& t, const run_env& env, const bench_options& o,
                            variant_id v, const std::string& sent, const std::string& shown,
                            const std::vector<std::string>& prefix, figure& speed, figure& cpu,
                            long& hwm)
{
    const variant& d = variants[v];
    std::string tag = t.name + "-" + std::to_string(int(v));
    std::string log_path = env.tmpdir + "/line-" + tag + ".log";
    unlink(log_path.c_str());
    std::string settings = d.settings;
    if (d.log)
        settings = ",log=" + log_path + settings;
    live s;
    std::string failure;
    std::vector<pid_t> watchers;
    std::vector<std::string> watch_paths;
    int stall_ms = prefix.empty() ? 10000 : 60000;
    if (start(t, env, s, failure, "", prefix, settings)) {
        for (int i = 0; i < d.watches && failure.empty(); i++) {
            watch_paths.push_back(env.tmpdir + "/watch-" + tag + "-" + std::to_string(i) + ".txt");
            watchers.push_back(start_watch(t, env, s, watch_paths.back()));
            if (watchers.back() < 0 || !comdrv_on_socket(watchers.back()))
                failure = "comdrv watch did not reach the session";
        }
        if (failure.empty()) {
            // a line end, so that the stream starts on a fresh line
            write_all(s.port.master, "\r\n", 1000);
            s.seen += drain_quiet(s.console.master, 200, 3000);
        }
        if (failure.empty() && !sent.empty() &&
            !receive(t, s, sent, shown, speed, cpu, o, stall_ms,
                     d.stamped ? check_mode::stamped : check_mode::exact))
            failure = speed.note;
    }
    hwm = std::max(hwm, tree_hwm_kib(s.tree));
    stop(t, env, s, prefix.empty() ? 3000 : 30000);
    std::string sent_all = "\r\n" + sent;
    for (size_t i = 0; i < watchers.size(); i++) {
        int status = end_watch(watchers[i], watch_paths[i]);
        std::string watched = slurp(watch_paths[i]);
        std::string said = slurp(watch_paths[i] + ".err");
        said = said.substr(0, said.find('\n'));
        if (failure.empty() && status != 0)
            failure = "comdrv watch ended with status " + std::to_string(status) +
                      (said.empty() ? "" : ": " + said);
        else if (failure.empty() && watched != sent_all)
            failure = "a watch got " + std::to_string(watched.size()) + " bytes of " +
                      std::to_string(sent_all.size()) + ", or other bytes";
        unlink(watch_paths[i].c_str());
        unlink((watch_paths[i] + ".status").c_str());
        unlink((watch_paths[i] + ".err").c_str());
    }
    if (failure.empty() && d.log) {
        std::string got = slurp(log_path);
        failure = d.settings == std::string(",logformat=hex") ? check_hex_log(got, sent_all)
                                                              : check_text_log(got, sent);
    }
    unlink(log_path.c_str());
    return failure;
}

void variant_once(const terminal& t, const run_env& env, const bench_options& o,
                  const std::string& text, variant_id v, variant_samples& acc, long& hwm)
{
    if (!t.solkav) {
        acc.speeds = acc.cpus = {na_figure("solkav's own")};
        acc.done = true;
        return;
    }
    const std::string& sent = variant_text(v, o, text);
    std::string shown = variant_screen(t, v, o, text);
    figure speed, cpu;
    std::string failure = variant_session(t, env, o, v, sent, shown, {}, speed, cpu, hwm);
    if (!failure.empty()) {
        acc.speeds = acc.cpus = {fail_figure(failure)};
        acc.done = true;
        return;
    }
    acc.speeds.push_back(speed);
    acc.cpus.push_back(cpu);
    acc.done = !repeat_again(o, acc.speeds.size(), speed.value, sent.size());
}
