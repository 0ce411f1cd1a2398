// Instructions under callgrind: solkav and the relay receiving 80- and
// 10-column lines, and solkav with each of its features on, as the
// difference between a session that receives nothing and one that
// receives a part of the text. And the list of the functions the
// sessions run, for the link's code order (`make order`).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <tuple>

#include "bench_run.h"

namespace {

// Instructions for the whole run, from the out file's totals line.
bool callgrind_total(const std::string& file, double& ir)
{
    std::ifstream f(file);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) {
            ir = std::stod(line.substr(line.find(':') + 1));
            return true;
        }
    return false;
}

// The text's whole lines within its first `n` bytes.
std::string whole_lines(const std::string& text, size_t n)
{
    if (n >= text.size())
        return text;
    size_t end = text.rfind('\n', n - 1);
    return end == std::string::npos ? text.substr(0, n) : text.substr(0, end + 1);
}

std::vector<std::string> valgrind(const std::string& out, bool mangled = false)
{
    std::vector<std::string> v{"/usr/bin/valgrind", "--tool=callgrind", "-q",
                               "--callgrind-out-file=" + out};
    if (mangled)
        v.push_back("--demangle=no");
    return v;
}

// A plain session under callgrind, receiving `part` unless it is empty;
// "" when it went well.
std::string plain_session(const terminal& t, const run_env& env, const bench_options& o,
                          const std::string& part, const std::vector<std::string>& prefix)
{
    live s;
    std::string error;
    bool ok = start(t, env, s, error, "", prefix);
    if (ok && !part.empty()) {
        figure speed, cpu;
        ok = receive(t, s, part, screen_bytes(t, part), speed, cpu, o, 60000);
        if (!ok)
            error = speed.note;
    }
    stop(t, env, s, 30000);
    return ok ? "" : error;
}

// Variant v's part of the text, and what the console shows of it.
void variant_part(const terminal& t, variant_id v, const bench_options& o, const std::string& text,
                  std::string& sent, std::string& shown)
{
    sent = whole_lines(variant_text(v, o, text), o.callgrind_size);
    if (variant_of(v).bare_lf) {
        shown.clear();
        for (char c : sent) {
            if (c == '\n')
                shown.push_back('\r');
            shown.push_back(c);
        }
    } else {
        shown = screen_bytes(t, sent);
    }
}

// Instructions per MiB of `bytes` from the two runs, or why not.
figure per_mib(const std::string& idle_out, const std::string& busy_out, size_t bytes,
               const std::string& failure)
{
    double ir[2] = {0, 0};
    if (!failure.empty())
        return fail_figure(failure);
    if (!callgrind_total(idle_out, ir[0]) || !callgrind_total(busy_out, ir[1]))
        return fail_figure("no callgrind totals in " + busy_out);
    return value_figure((ir[1] - ir[0]) / (double(bytes) / mib));
}

}  // namespace

void measure_callgrind(const terminal& t, const run_env& env, const bench_options& o,
                       const std::string& text, results& r)
{
    figure* all[] = {&r.callgrind_ir, &r.callgrind_short};
    if (!o.callgrind || access("/usr/bin/valgrind", X_OK) != 0) {
        for (figure* f : all)
            *f = na_figure(o.callgrind ? "no valgrind" : "skipped");
        return;
    }
    std::string base = env.tmpdir + "/callgrind-" + t.name;
    std::string idle = base + "-idle.out";
    std::string failure = plain_session(t, env, o, "", valgrind(idle));
    const std::string* texts[] = {&text, &short_lines_text(o.size)};
    for (int i = 0; i < 2; i++) {
        std::string part = whole_lines(*texts[i], o.callgrind_size);
        std::string busy = base + "-" + std::to_string(i) + ".out";
        std::string why =
            failure.empty() ? plain_session(t, env, o, part, valgrind(busy)) : failure;
        *all[i] = per_mib(idle, busy, part.size(), why);
    }
    for (int v = 0; v < variant_count; v++) {
        figure& f = r.variant_ir[v];
        if (!t.solkav) {
            f = na_figure("solkav's own");
            continue;
        }
        if (!o.wants(variant_of(variant_id(v)).part) && !o.parts.empty() &&
            o.parts != "callgrind") {
            f = na_figure("skipped");
            continue;
        }
        std::string sent, shown;
        variant_part(t, variant_id(v), o, text, sent, shown);
        std::string idle_v = base + "-v" + std::to_string(v) + "-idle.out";
        std::string busy_v = base + "-v" + std::to_string(v) + ".out";
        figure speed, cpu;
        long hwm = 0;
        std::string why =
            variant_session(t, env, o, variant_id(v), "", "", valgrind(idle_v), speed, cpu, hwm);
        if (why.empty())
            why = variant_session(t, env, o, variant_id(v), sent, shown, valgrind(busy_v), speed,
                                  cpu, hwm);
        f = per_mib(idle_v, busy_v, sent.size(), why);
    }
}

namespace {

// The functions of `program` that ran in a callgrind out file, with the
// instructions of each (its own, not those of what it called).
void functions_run(const std::string& file, const std::string& program,
                   std::map<std::string, double>& cost)
{
    std::ifstream f(file);
    std::map<std::string, std::string> objects, names;
    std::string line, object, function;
    bool after_call = false;
    // "ob=(3) /path", "fn=(12) name", "cfn=(12)": a name is given once and
    // referred to by its number after that
    static const std::regex named(R"(^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$)");
    std::smatch m;
    while (std::getline(f, line)) {
        if (std::regex_match(line, m, named)) {
            auto& table = m[1].str().back() == 'b' ? objects : names;
            if (m[3].matched)
                table[m[2].str()] = m[3].str();
            if (m[1] == "ob")
                object = objects[m[2].str()];
            else if (m[1] == "fn")
                function = names[m[2].str()];
            continue;
        }
        if (line.rfind("calls=", 0) == 0) {
            after_call = true;  // the next cost line is the call's, not the function's
            continue;
        }
        if (line.empty() || !(std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '+' ||
                              line[0] == '-' || line[0] == '*'))
            continue;
        if (after_call) {
            after_call = false;
            continue;
        }
        size_t space = line.find(' ');
        if (object == program && space != std::string::npos)
            cost[function] += std::atof(line.c_str() + space + 1);
    }
}

// The name without the suffixes the optimiser gives local functions and
// their clones, which change from build to build.
std::string stable_name(std::string name)
{
    static const std::regex suffix(R"(\.(lto_priv|constprop|part|isra)\.[0-9]+|\.cold$)");
    std::string before;
    while (before != name) {
        before = name;
        name = std::regex_replace(name, suffix, "");
    }
    return name;
}

}  // namespace

bool write_code_order(const terminal& t, const run_env& env, const bench_options& o,
                      const std::string& text, const std::string& path)
{
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        std::fprintf(stderr, "solkav_bench: the code order needs valgrind\n");
        return false;
    }
    std::vector<std::string> outs;
    auto out = [&]() {
        outs.push_back(env.tmpdir + "/order-" + std::to_string(outs.size()) + ".out");
        return valgrind(outs.back(), true);
    };
    std::string failure;
    // plain sessions: 80- and 10-column lines
    for (const std::string* s : {&text, &short_lines_text(o.size)})
        if (failure.empty())
            failure = plain_session(t, env, o, whole_lines(*s, o.callgrind_size), out());
    // each feature on
    for (int v = 0; v < variant_count && failure.empty(); v++) {
        std::string sent, shown;
        variant_part(t, variant_id(v), o, text, sent, shown);
        figure speed, cpu;
        long hwm = 0;
        failure = variant_session(t, env, o, variant_id(v), sent, shown, out(), speed, cpu, hwm);
    }
    // a capture by F2, and an upload by F1
    if (failure.empty()) {
        live s;
        std::string part = whole_lines(text, o.callgrind_size);
        std::string capture = env.tmpdir + "/order-capture.txt";
        figure speed, cpu;
        if (!start(t, env, s, failure, "", out()))
            failure = "no session: " + failure;
        else if (!(failure = open_capture_by_key(s, capture)).empty() ||
                 !receive(t, s, part, screen_bytes(t, part), speed, cpu, o, 60000))
            failure = failure.empty() ? speed.note : failure;
        else
            failure = close_capture_by_key(s);
        if (failure.empty()) {
            std::string upload = env.tmpdir + "/order-upload.txt";
            write_file(upload, part);
            write_all(s.console.master, "\x1bOP", 1000);  // F1
            if (!wait_for_text(s.console.master, s.seen, "Up-load File : ", 10000))
                failure = "F1 gave no prompt";
            write_all(s.console.master, upload + "\r", 1000);
            s.seen += drain_quiet(s.port.master, 2000, 60000);
            s.seen += drain_quiet(s.console.master, 500, 10000);
        }
        stop(t, env, s, 30000);
        unlink(capture.c_str());
    }
    // Shift_JIS
    if (failure.empty()) {
        terminal k = t;
        k.entry_settings = ",charset=sjis";
        std::string sjis =
            whole_lines(make_sjis_text(o.callgrind_size, o.line_width), o.callgrind_size);
        std::string shown = cr_to_crlf(sjis_to_utf8(sjis));
        live s;
        figure speed, cpu;
        if (!start(k, env, s, failure, "", out()))
            failure = "no session: " + failure;
        else if (!receive(k, s, sjis, shown, speed, cpu, o, 60000))
            failure = speed.note;
        stop(k, env, s, 30000);
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "solkav_bench: code order: %s\n", failure.c_str());
        return false;
    }
    // What every session runs comes first, so that a plain session's code
    // lies together at the start; then what fewer sessions run; the busiest
    // first among equals.
    struct use {
        int sessions = 0;
        double ir = 0;
    };
    std::map<std::string, use> uses;
    for (const std::string& f : outs) {
        std::map<std::string, double> cost;
        functions_run(f, t.program, cost);
        std::map<std::string, double> stable;
        for (const auto& [name, ir] : cost)
            stable[stable_name(name)] += ir;
        for (const auto& [name, ir] : stable) {
            uses[name].sessions++;
            uses[name].ir += ir;
        }
    }
    std::vector<std::tuple<int, double, std::string>> ranked;
    static const std::regex usable(R"(^[A-Za-z_][A-Za-z0-9_.$]*$)");
    for (const auto& [name, u] : uses)
        if (std::regex_match(name, usable))
            ranked.push_back({-u.sessions, -u.ir, name});
    std::sort(ranked.begin(), ranked.end());
    std::string list =
        "# The functions the benchmark's sessions run, those that every session runs\n"
        "# first, the busiest first among equals: the link lays them out together\n"
        "# (cmake/code_order.cmake). Written by `make order` from the sessions under\n"
        "# callgrind; a name the build no longer has is passed over.\n";
    for (const auto& [sessions, ir, name] : ranked)
        list += name + "\n";
    if (!write_file(path, list)) {
        std::fprintf(stderr, "solkav_bench: cannot write %s\n", path.c_str());
        return false;
    }
    std::fprintf(stderr, "%zu functions into %s\n", ranked.size(), path.c_str());
    return true;
}
