// The benchmark driver: runs every terminal under test between the host
// player and the console side, prints the table and keeps it in a file.
//
//   solkav_bench --solkav PATH --relay PATH [--base PATH] [--only a,b] [--size MiB]
//                [--samples N] [--idle S] [--startup-runs N]
//                [--no-callgrind] [--results FILE] [--verbose] [--keep] [--repeats N]
//                [--parts startup,idle,latency,receive,capture,watch,log,hex,stamp,lf,upload,
//                         callgrind,zmodem,sjis,loaded,short,hold,expect]
//                [--zmodem-size MiB] [--zmodem-rounds N] [--line-width N]
//   solkav_bench --solkav PATH --relay PATH --order FILE
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "bench_run.h"

namespace {

// Turns the command line into options, sets up a private directory and runs the measurements in
// stages. Each terminal is first measured alone by measure_terminal; latency and throughput then
// run in rounds that visit every terminal in turn, and the Shift_JIS and zmodem parts follow for
// the terminals they apply to. Two parallel vectors carry the state: cols holds each column's
// results and measured the terminal behind it, under the same index. The order mode branches off
// before all this and only writes a code order file. The report is built once at the end, for
// standard output and the results file.
constexpr int latency_rounds = 10;

// Does not return: it exits with status 2. The option parser relies on that, since next() would
// otherwise read past the arguments.
void print_usage()
{
    std::fprintf(
        stderr,
        "usage: solkav_bench --solkav PATH --relay PATH [--base PATH] [--only a,b]\n"
        "       [--size MiB] [--samples N] [--idle S] [--startup-runs N] [--no-callgrind]\n"
        "       [--results FILE] [--verbose] [--keep] [--repeats N]\n"
        "       [--parts startup,idle,latency,receive,capture,watch,log,hex,stamp,lf,upload,\n"
        "                callgrind,zmodem,sjis,loaded,short,hold,expect]\n"
        "       [--zmodem-size MiB] [--zmodem-rounds N] [--line-width N]\n"
        "       solkav_bench --solkav PATH --relay PATH --order FILE\n");
    std::exit(2);
}

bool listed(const std::string& list, const std::string& name)
{
    if (list.empty())
        return true;
    // Commas around both the list and the name make only whole names match: "b" is not found in
    // "a,bc", because ",b," does not occur in ",a,bc,". An empty list lets everything through.
    std::string l = "," + list + ",";
    return l.find("," + name + ",") != std::string::npos;
}

std::string machine_line()
{
    utsname u;
    uname(&u);
    char date[64];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S %Z", localtime(&now));
    return std::string(date) + "  " + u.machine + ", " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (nproc), Linux " + u.release;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string solkav_bin, relay_bin, base_bin, only, results_file, order_file;
    bool keep = false;  // the run's directory stays, with its callgrind outputs
    bench_options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the option's value and moves i past it, so the loop does not read the value as an
        // option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                print_usage();
            return argv[++i];
        };
        if (a == "--solkav")
            solkav_bin = next();
        else if (a == "--relay")
            relay_bin = next();
        else if (a == "--base")
            base_bin = next();
        else if (a == "--only")
            only = next();
        else if (a == "--size")
            o.size = size_t(std::atof(next().c_str()) * 1024 * 1024);
        else if (a == "--samples")
            o.samples = std::atoi(next().c_str());
        else if (a == "--idle")
            o.idle_seconds = std::atoi(next().c_str());
        else if (a == "--startup-runs")
            o.startup_runs = std::atoi(next().c_str());
        else if (a == "--no-callgrind")
            o.callgrind = false;
        else if (a == "--results")
            results_file = next();
        else if (a == "--verbose")
            o.verbose = true;
        else if (a == "--keep")
            keep = true;
        else if (a == "--parts")
            o.parts = next();
        else if (a == "--repeats")
            o.repeats = std::atoi(next().c_str());
        else if (a == "--zmodem-size")
            o.zmodem_size = size_t(std::atof(next().c_str()) * 1024 * 1024);
        else if (a == "--line-width")
            o.line_width = size_t(std::atoi(next().c_str()));
        else if (a == "--order")
            order_file = next();
        else if (a == "--zmodem-rounds")
            o.zmodem_rounds = std::atoi(next().c_str());
        else
            print_usage();
    }
    // Catches values that atoi and atof turned into 0 as well as those out of range. A negative
    // line width became a huge size_t in the conversion, so the upper limit rejects it too. Three
    // columns is the least make_text accepts.
    if (solkav_bin.empty() || relay_bin.empty() || o.size < 1024 || o.samples < 1 ||
        o.startup_runs < 1 || o.idle_seconds < 1 || o.repeats < 1 || o.zmodem_size < 1024 ||
        o.zmodem_rounds < 1 || o.line_width < 3 || o.line_width > 4096)
        print_usage();
    // The callgrind part never asks for more text than the run has.
    if (o.callgrind_size > o.size)
        o.callgrind_size = o.size;
    // Made absolute so that the paths keep naming the same files whatever directory they are later
    // used from. The base is optional and stays empty when it was not given.
    solkav_bin = std::filesystem::absolute(solkav_bin).string();
    relay_bin = std::filesystem::absolute(relay_bin).string();
    if (!base_bin.empty())
        base_bin = std::filesystem::absolute(base_bin).string();

    // A write to a pipe or socket whose reader has gone now returns an error instead of ending the
    // bench. Both this and the subreaper setting are in place before the first terminal is
    // started.
    signal(SIGPIPE, SIG_IGN);
    become_subreaper();

    // Must be a writable array: mkdtemp replaces the X characters with the name it chose.
    char tmpl[] = "/tmp/solkav-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    run_env env;
    env.tmpdir = tmpl;
    // The process id keeps the session names of two benches running at once apart.
    env.session = "solkav-bench." + std::to_string(getpid());
    mkdir((env.tmpdir + "/home").c_str(), 0700);
    mkdir((env.tmpdir + "/screens").c_str(), 0700);
    mkdir((env.tmpdir + "/run").c_str(), 0700);
    mkdir((env.tmpdir + "/lock").c_str(), 0700);
    // The startup message would otherwise stand among the console bytes.
    write_file(env.tmpdir + "/screenrc", "startup_message off\n");

    if (!order_file.empty()) {
        // the sessions' code for the link's order: small parts of the text
        o.size = o.callgrind_size = std::min<size_t>(o.callgrind_size, 512 * 1024);
        std::string part = make_text(o.size, o.line_width);
        // Stays false when no terminal named "solkav" is in the list, so the exit status is then 1
        // as well.
        bool written = false;
        for (const terminal& t : all_terminals(solkav_bin, relay_bin, ""))
            if (t.name == "solkav")
                written = write_code_order(t, env, o, part, order_file);
        if (!keep)
            std::filesystem::remove_all(env.tmpdir);
        return written ? 0 : 1;
    }
    std::string text = make_text(o.size, o.line_width);
    std::vector<column> cols;
    std::vector<terminal> measured;
    std::string skipped;
    for (const terminal& t : all_terminals(solkav_bin, relay_bin, base_bin)) {
        // "relay" and "base" are measured whatever --only says, as the columns the others are
        // compared with. A terminal left out by --only is not reported as missing, since this test
        // comes before the one for availability.
        if (!listed(only, t.name) && t.name != "relay" && t.name != "base")
            continue;
        if (!t.available) {
            skipped += " " + t.name;
            continue;
        }
        // Both vectors grow together here and nowhere else; the later stages use one index for
        // both, so neither may be reordered or filtered on its own.
        cols.push_back({t.name, measure_terminal(t, env, o, text)});
        measured.push_back(t);
    }
    // Never more rounds than samples, so that each latency round has at least one sample to take.
    int latency = o.wants("latency") || o.wants("loaded") || o.wants("hold") || o.wants("expect")
                      ? std::min(latency_rounds, o.samples)
                      : 0;
    // True when the part of at least one receive variant was asked for.
    bool variants = false;
    for (int v = 0; v < variant_count; v++)
        variants = variants || o.wants(variant_of(variant_id(v)).part);
    // The larger of the two needs: with 10 latency rounds and 5 repeats there are 10 rounds, and
    // with no such part wanted there are none.
    int rounds = std::max(latency, o.wants("receive") || o.wants("capture") || variants ||
                                           o.wants("short") || o.wants("hold")
                                       ? o.repeats
                                       : 0);
    if (rounds > 0) {
        std::vector<round_samples> acc(measured.size());
        for (int round = 0; round < rounds; round++) {
            std::fprintf(stderr, "latency, receive and capture, round %d of %d\n", round + 1,
                         rounds);
            // Spreads the samples evenly and gives the remainder to the first rounds: 25 samples
            // in 10 rounds are 3 in each of the first five and 2 in the others. Rounds past the
            // latency ones take none; that test also keeps the division from running when latency
            // is 0.
            int samples =
                round >= latency ? 0 : o.samples / latency + (round < o.samples % latency ? 1 : 0);
            // Each round visits every terminal, so a slow drift of the machine's speed spreads
            // over all the columns instead of falling on the one measured last.
            for (size_t i = 0; i < measured.size(); i++)
                measure_round(measured[i], env, o, text, samples, acc[i]);
        }
        // Only after the last round are the collected samples turned into figures. A failed figure
        // is printed and keeps its note; the run goes on.
        for (size_t i = 0; i < measured.size(); i++) {
            results& r = cols[i].r;
            finish_rounds(acc[i], r);
            for (const figure* f :
                 {&r.l2s_median, &r.k2l_median, &r.receive, &r.capture, &r.k2l_loaded_median,
                  &r.receive_short, &r.held_receive, &r.k2l_held_median, &r.k2l_expect_median})
                if (f->measured && !f->ok)
                    std::fprintf(stderr, "  %s: FAIL: %s\n", cols[i].name.c_str(), f->note.c_str());
        }
    }
    if (o.wants("sjis")) {
        std::string sjis = make_sjis_text(o.size, o.line_width);
        for (size_t i = 0; i < measured.size(); i++) {
            // The other columns, "base" among them, get a note in place of a figure.
            if (measured[i].name != "relay" && measured[i].name != "solkav") {
                cols[i].r.receive_sjis.note = cols[i].r.cpu_receive_sjis.note =
                    "not measured for peers";
                continue;
            }
            std::fprintf(stderr, "%s: receive sjis\n", measured[i].name.c_str());
            measure_receive_sjis(measured[i], env, o, sjis, cols[i].r);
        }
    }
    if (o.wants("zmodem")) {
        // These point into cols, which no longer grows from here on; adding a column later would
        // leave them dangling.
        column* relay = nullptr;
        column* solkav = nullptr;
        for (column& c : cols) {
            if (c.name == "relay")
                relay = &c;
            if (c.name == "solkav")
                solkav = &c;
        }
        // One call fills the figures of both columns, so it runs only when relay and solkav were
        // both measured.
        for (size_t i = 0; i < measured.size(); i++)
            if (relay != nullptr && solkav != nullptr && measured[i].name == "solkav")
                measure_zmodem(measured[i], env, o, relay->r, solkav->r);
        for (column& c : cols)
            if (&c != relay && &c != solkav)
                for (figure* f :
                     {&c.r.zmodem, &c.r.cpu_zmodem, &c.r.zmodem_pty, &c.r.cpu_zmodem_pty,
                      &c.r.zmodem_from, &c.r.cpu_zmodem_from, &c.r.zmodem_from_pty,
                      &c.r.cpu_zmodem_from_pty, &c.r.zmodem_from_socat})
                    f->note = "not measured for peers";
        // Either pointer may still be null, when that terminal was not available.
        for (const column* c : {relay, solkav})
            if (c != nullptr)
                for (const figure* f :
                     {&c->r.zmodem, &c->r.zmodem_pty, &c->r.zmodem_from, &c->r.zmodem_from_pty})
                    if (f->measured && !f->ok)
                        std::fprintf(stderr, "  %s zmodem: FAIL: %s\n", c->name.c_str(),
                                     f->note.c_str());
    }
    // All measurements are over by now, and the report below needs nothing from the directory.
    if (keep)
        std::fprintf(stderr, "kept %s\n", env.tmpdir.c_str());
    else
        std::filesystem::remove_all(env.tmpdir);

    // Formatted apart because std::to_string would print six decimals.
    char size_text[64];
    std::snprintf(size_text, sizeof size_text, "%.1f", double(o.size) / (1024.0 * 1024.0));
    std::string report =
        "solkav benchmark  " + machine_line() + "\n" + "receive and upload: " + size_text +
        " MiB of " + std::to_string(o.line_width) +
        "-column CR LF text; both sides pseudo-terminals; latency: " + std::to_string(o.samples) +
        " samples 1-3 ms apart; start-up: median of " + std::to_string(o.startup_runs) +
        " runs; transfers: median of " + std::to_string(o.repeats) +
        " (one when it takes over 5 s); latency (" +
        std::to_string(std::min(latency_rounds, o.samples)) + " rounds) and receive (" +
        std::to_string(o.repeats) +
        ", with and without capture, with log=) in rounds of every terminal in turn\n";
    if (!skipped.empty())
        report += "not installed:" + skipped + "\n";
    report += "\n" + format_table(cols, o);
    std::fputs(report.c_str(), stdout);
    if (!results_file.empty()) {
        // An earlier file of that name is replaced. The report is already on standard output, so a
        // file that can't be opened costs only a message and leaves the exit status at 0.
        std::ofstream f(results_file, std::ios::trunc);
        f << report;
        if (!f)
            std::fprintf(stderr, "solkav_bench: cannot write %s\n", results_file.c_str());
    }
    return 0;
}
