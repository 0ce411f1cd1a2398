// The table: one row per figure, one column per terminal, each cell the
// figure and its ratio to the relay's; the last column holds solkav's goals.
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>

#include "bench_run.h"

namespace {

// Turns the results of all terminals into one text table with notes below it. format_table builds
// a list of rows, each holding functions that pick a figure out of a results, and applies every
// row to every column; cell writes the value and its ratio, and the goal functions judge solkav in
// a last column that appears only when both solkav and the relay were measured. Rows are filled in
// by position, so a new field belongs at the end with a default. The order in which rows are
// appended is the order in which they are printed.
struct row {
    // A label that ends in "/5s" is rewritten when the idle time is not five seconds.
    std::string label;
    // Gives a reference into the caller's results, so those must outlive the formatting.
    std::function<const figure&(const results&)> get;
    const char* format;             // printf format of the value
    // With 1e6 the cell shows millions. The ratio and the goals use the undivided values.
    double scale;                   // the value is divided by this for display
    bool ratio_to_receive = false;  // the ratio is to the relay's receive figure
    // Empty when the row has no goal. The relay's whole results are passed too, for goals that
    // look at another figure than the row's own.
    std::function<std::string(const figure& solkav, const figure& relay, const results& relay_r)>
        goal;
    // when set, the relay's figure that the ratio is to
    std::function<const figure&(const results&)> base = nullptr;
    // a goal against solkav's own figures
    std::function<std::string(const results& solkav)> own_goal = nullptr;
};

// Formats one double; f must hold exactly one floating-point conversion. Text beyond 63 characters
// is cut off.
std::string fmt(const char* f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Writes one cell. The n/a and FAIL checks come before the value is used, since in those cases it
// means nothing.
std::string cell(const figure& f, const figure* base, const row& rw)
{
    if (!f.measured)
        return "n/a";
    if (!f.ok)
        return "FAIL";
    std::string s;
    if (f.approximate)
        s = "~";
    s += fmt(rw.format, f.value / rw.scale);
    // The ratio is to the base, so 9 against 10 gives "9.00 (0.90)" in a "%.2f" row. A valid base
    // of zero, as with idle ticks, gives "(-)" instead of a division by zero, and a base that is
    // missing or failed gives no ratio.
    if (base != nullptr && base->measured && base->ok && base->value > 0)
        s += " (" + fmt("%.2f", f.value / base->value) + ")";
    else if (base != nullptr && base->measured && base->ok)
        s += " (-)";
    return s;
}

// Appends the outcome to the goal text. Callers work out met even for unusable figures, so
// measured has to be tested first; the result is then an open "?" rather than a miss.
std::string verdict(bool measured, bool met, const std::string& goal)
{
    if (!measured)
        return goal + " ?";
    return goal + (met ? " ok" : " MISS");
}

bool usable(const figure& f)
{
    return f.measured && f.ok;
}

// For figures where more is better. With a share of 0.90 and the relay at 10, solkav needs 9.0:
// 9.5 gives ">=0.90x ok" and 8.9 gives ">=0.90x MISS". The share is captured by value because the
// returned function outlives this call.
std::function<std::string(const figure&, const figure&, const results&)> at_least(double share)
{
    return [share](const figure& s, const figure& r, const results&) {
        return verdict(usable(s) && usable(r), s.value >= share * r.value,
                       ">=" + fmt("%.2f", share) + "x");
    };
}

// Against the relay's receive, whatever the row's own figure.
std::function<std::string(const figure&, const figure&, const results&)>
at_least_receive(double share)
{
    // The relay's figure for the row is ignored in favour of its receive speed, which is also what
    // the ratio in such a row must refer to, by ratio_to_receive or base.
    return [share](const figure& s, const figure&, const results& relay) {
        return verdict(usable(s) && usable(relay.receive), s.value >= share * relay.receive.value,
                       ">=" + fmt("%.2f", share) + "x recv");
    };
}

// For costs, where less is better: with a share of 2.0 and the relay at 3 ms, up to 6 ms is ok.
std::function<std::string(const figure&, const figure&, const results&)> at_most(double share)
{
    return [share](const figure& s, const figure& r, const results&) {
        return verdict(usable(s) && usable(r), s.value <= share * r.value,
                       "<=" + fmt("%.2f", share) + "x");
    };
}

// Allows a fixed number of milliseconds instead of a share: with the relay at 0.4 ms and an
// allowance of 1, up to 1.4 ms is ok. The text shows the allowance without decimals, so a fraction
// would not be visible there.
std::function<std::string(const figure&, const figure&, const results&)> at_most_plus(double ms)
{
    return [ms](const figure& s, const figure& r, const results&) {
        return verdict(usable(s) && usable(r), s.value <= r.value + ms,
                       "<=relay+" + fmt("%.0f", ms) + "ms");
    };
}

std::function<std::string(const figure&, const figure&, const results&)>
absolute_max(double v, const char* text)
{
    // The relay's value plays no part. Only the pointer to the text is kept, so it has to outlive
    // the table; the callers pass string literals.
    return [v, text](const figure& s, const figure&, const results&) {
        return verdict(usable(s), s.value <= v, text);
    };
}

std::function<std::string(const figure&, const figure&, const results&)>
absolute_below(double v, const char* text)
{
    // Unlike absolute_max the limit itself is a miss: with a limit of 5.0, 4.99 is ok and 5.0 is
    // not.
    return [v, text](const figure& s, const figure&, const results&) {
        return verdict(usable(s), s.value < v, text);
    };
}

std::string pad(const std::string& s, size_t w)
{
    // Widths are counted in bytes, so the columns line up for plain ASCII text. A longer string is
    // returned uncut.
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

}  // namespace

std::string format_table(const std::vector<column>& cols, const bench_options& o)
{
    using get_fn = std::function<const figure&(const results&)>;
    // Makes a getter from a member pointer. The reference in the lambda's return type is needed:
    // without it the figure would be copied and the caller would hold a reference to a temporary.
    auto get = [](figure results::*f) -> get_fn {
        return [f](const results& r) -> const figure& { return r.*f; };
    };
    // The same for a member that is an array with one figure per variant; v is captured by value
    // because it is a loop counter at the call sites.
    auto by_variant = [](figure(results::*f)[variant_count], int v) -> get_fn {
        return [f, v](const results& r) -> const figure& { return (r.*f)[v]; };
    };
    // A nullptr goal becomes an empty std::function, which tests false when the goal column is
    // written.
    std::vector<row> rows = {
        {"receive MiB/s", get(&results::receive), "%.2f", 1, false, at_least(0.90)},
        {"receive+capture MiB/s", get(&results::capture), "%.2f", 1, true, at_least_receive(0.80)},
        {"CPU ms/MiB receive", get(&results::cpu_receive), "%.1f", 1, false, at_most(2.0)},
        {"CPU ms/MiB capture", get(&results::cpu_capture), "%.1f", 1, false, nullptr},
    };
    // solkav's receive with a feature on, against the relay's receive (of
    // the same lines); the goals as far as there are any
    struct feature_goal {
        double speed_share;  // at least this share of the relay's speed (0: none)
        double cpu_share;    // at most this share of its CPU (0: none)
    };
    // Indexed by variant number, so the order must follow variant_id. A variant added without an
    // entry here gets zeros, which means no goal, and the compiler does not complain.
    const feature_goal goals[variant_count] = {{0.90, 1.2}, {0, 1.5},  {0, 1.3},   {0, 1.2},
                                               {0, 0},      {0.90, 0}, {0.95, 1.6}};
    for (int v = 0; v < variant_count; v++) {
        const variant& d = variant_of(variant_id(v));
        // A variant that streams the short lines is held against the relay's short-line receive,
        // so that both sides of a ratio come from the same text.
        get_fn speed_base = get(d.short_lines ? &results::receive_short : &results::receive);
        get_fn cpu_base = get(d.short_lines ? &results::cpu_receive_short : &results::cpu_receive);
        // Builds the goal for either direction: most = true sets an upper limit for CPU, false a
        // lower limit for speed. The base getter is copied into the closure, because the loop
        // variable it comes from is gone when the goal is evaluated.
        auto ratio_goal = [](get_fn base, double share, bool most) {
            std::function<std::string(const figure&, const figure&, const results&)> g =
                [base, share, most](const figure& s, const figure&, const results& relay) {
                    // The same base is given to the row for its ratio, so the number in the cell
                    // and the verdict agree: with a share of 0.95 and the base at 10, 9.6 shows as
                    // 0.96 and passes.
                    const figure& b = base(relay);
                    return verdict(usable(s) && usable(b),
                                   most ? s.value <= share * b.value : s.value >= share * b.value,
                                   (most ? "<=" : ">=") + fmt("%.2f", share) + "x recv");
                };
            return g;
        };
        rows.push_back({std::string("receive ") + d.name + " MiB/s",
                        by_variant(&results::variant_speed, v), "%.2f", 1, false,
                        goals[v].speed_share > 0
                            ? ratio_goal(speed_base, goals[v].speed_share, false)
                            : nullptr,
                        speed_base});
        rows.push_back(
            {std::string("CPU ms/MiB ") + d.name, by_variant(&results::variant_cpu, v), "%.1f", 1,
             false,
             goals[v].cpu_share > 0 ? ratio_goal(cpu_base, goals[v].cpu_share, true) : nullptr,
             cpu_base});
    }
    // The ratio is to the relay's plain receive CPU, so it tells how much of an ordinary receive
    // one watch costs.
    rows.push_back({"CPU ms/MiB the first watch", get(&results::watch_first_cpu), "%.2f", 1, false,
                    nullptr, get(&results::cpu_receive)});
    rows.push_back({"CPU ms/MiB each watch more", get(&results::watch_more_cpu), "%.2f", 1, false,
                    nullptr, get(&results::cpu_receive),
                    // the eighth watch costs no more than the first
                    [](const results& r) {
                        // Both figures are solkav's own. With 0.6 ms/MiB for the first watch and
                        // 0.3 for each further one the cell reads "<=first ok"; if either is
                        // unusable it ends in "?".
                        const figure& more = r.watch_more_cpu;
                        const figure& first = r.watch_first_cpu;
                        return verdict(usable(more) && usable(first), more.value <= first.value,
                                       "<=first");
                    }});
    // Kept in a list of its own so that these rows follow those of the variants; they are appended
    // right after it.
    std::vector<row> rest = {
        {"receive sjis MiB/s", get(&results::receive_sjis), "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB sjis", get(&results::cpu_receive_sjis), "%.1f", 1, false, nullptr},
        {"upload MiB/s", get(&results::upload), "%.2f", 1, false, at_least(0.50)},
        {"key-to-line median ms", get(&results::k2l_median), "%.3f", 1, false, at_most(1.10)},
        {"key-to-line p99 ms", get(&results::k2l_p99), "%.3f", 1, false, at_most_plus(1.0)},
        {"line-to-screen median ms", get(&results::l2s_median), "%.3f", 1, false, at_most(1.10)},
        {"line-to-screen p99 ms", get(&results::l2s_p99), "%.3f", 1, false, at_most_plus(1.0)},
        // under a full-speed receive, and a text of short lines
        {"key-to-line under receive median ms", get(&results::k2l_loaded_median), "%.3f", 1, false,
         at_most(1.05)},
        {"key-to-line under receive p99 ms", get(&results::k2l_loaded_p99), "%.3f", 1, false,
         at_most_plus(1.0)},
        {"receive 10-col lines MiB/s", get(&results::receive_short), "%.2f", 1, false, nullptr},
        {"CPU ms/MiB 10-col lines", get(&results::cpu_receive_short), "%.1f", 1, false,
         at_most(1.30)},
        {"idle CPU ticks/5s", get(&results::idle_ticks), "%.0f", 1, false, absolute_max(0, "=0")},
        {"idle wake-ups/5s", get(&results::idle_wakeups), "%.0f", 1, false, absolute_max(0, "=0")},
        {"peak RSS MiB", get(&results::rss_mib), "%.2f", 1, false, absolute_max(2.0, "<=2MiB")},
        {"peak RSS sjis MiB", get(&results::rss_sjis_mib), "%.2f", 1, false,
         absolute_max(2.3, "<=2.3MiB")},
        {"peak RSS, a feature on, MiB", get(&results::rss_feature_mib), "%.2f", 1, false, nullptr,
         get(&results::rss_mib)},
        {"start-up ms", get(&results::startup_ms), "%.2f", 1, false, absolute_below(5.0, "<5ms")},
        {"callgrind Ir/MiB (M)", get(&results::callgrind_ir), "%.3g", 1e6, false, nullptr},
        {"callgrind Ir/MiB 10-col (M)", get(&results::callgrind_short), "%.3g", 1e6, false,
         nullptr},
    };
    for (row& rw : rest)
        rows.push_back(rw);
    // solkav on a held port, and while an expect waits: against solkav's
    // own direct figures
    auto own_at_most = [](get_fn mine, get_fn direct, double share) {
        // Compares two figures of the same results, so a slow or fast relay does not change the
        // verdict, although the ratio in the row is still to the relay. With a share of 1.5 and a
        // direct figure of 2.0, up to 3.0 is ok.
        std::function<std::string(const results&)> g = [mine, direct, share](const results& r) {
            const figure& m = mine(r);
            const figure& d = direct(r);
            return verdict(usable(m) && usable(d), m.value <= share * d.value,
                           "<=" + fmt("%.2f", share) + "x direct");
        };
        return g;
    };
    // These rows name a base explicitly, because otherwise the ratio would be to the relay's
    // figure of the same row and not to its direct one. The two hold idle rows do without, as
    // their goal is an absolute zero.
    std::vector<row> held_rows = {
        {"receive on a held port MiB/s", get(&results::held_receive), "%.2f", 1, false,
         at_least_receive(0.95), get(&results::receive)},
        {"CPU ms/MiB held, hold+session", get(&results::cpu_held), "%.1f", 1, false, nullptr,
         get(&results::cpu_receive),
         own_at_most(get(&results::cpu_held), get(&results::cpu_receive), 1.5)},
        {"key-to-line held median ms", get(&results::k2l_held_median), "%.3f", 1, false, nullptr,
         get(&results::k2l_median),
         own_at_most(get(&results::k2l_held_median), get(&results::k2l_median), 1.1)},
        {"key-to-line held p99 ms", get(&results::k2l_held_p99), "%.3f", 1, false, nullptr,
         get(&results::k2l_p99)},
        {"hold idle CPU ticks/5s", get(&results::hold_idle_ticks), "%.0f", 1, false,
         absolute_max(0, "=0")},
        {"hold idle wake-ups/5s", get(&results::hold_idle_wakeups), "%.0f", 1, false,
         absolute_max(0, "=0")},
        {"key-to-line, expect waits, median ms", get(&results::k2l_expect_median), "%.3f", 1, false,
         nullptr, get(&results::k2l_median),
         own_at_most(get(&results::k2l_expect_median), get(&results::k2l_median), 1.1)},
        {"key-to-line, expect waits, p99 ms", get(&results::k2l_expect_p99), "%.3f", 1, false,
         nullptr, get(&results::k2l_p99)},
    };
    for (row& rw : held_rows)
        rows.push_back(rw);
    for (int v = 0; v < variant_count; v++) {
        const variant& d = variant_of(variant_id(v));
        // Instruction counts are shown in millions with three significant digits: 250000000 prints
        // as 250, and 1234000000 as 1.23e+03. The base is the relay's count for the same kind of
        // text.
        rows.push_back({std::string("callgrind Ir/MiB ") + d.name + " (M)",
                        by_variant(&results::variant_ir, v), "%.3g", 1e6, false, nullptr,
                        get(d.short_lines ? &results::callgrind_short : &results::callgrind_ir)});
    }
    // Speeds here have a lower limit and CPU an upper one, each against the relay's figure in the
    // same row.
    std::vector<row> zmodem_rows = {
        {"ZMODEM via F5 MiB/s", get(&results::zmodem), "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB ZMODEM", get(&results::cpu_zmodem), "%.1f", 1, false, at_most(0.50)},
        {"ZMODEM, pty port MiB/s", get(&results::zmodem_pty), "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB ZMODEM pty", get(&results::cpu_zmodem_pty), "%.1f", 1, false, at_most(0.50)},
        {"ZMODEM from far MiB/s", get(&results::zmodem_from), "%.2f", 1, false, at_least(0.90)},
        {"ZMODEM from far, socat MiB/s", get(&results::zmodem_from_socat), "%.2f", 1, false,
         at_least(0.95)},
        {"CPU ms/MiB ZMODEM from far", get(&results::cpu_zmodem_from), "%.1f", 1, false,
         at_most(0.50)},
        {"ZMODEM from far, pty MiB/s", get(&results::zmodem_from_pty), "%.2f", 1, false,
         at_least(0.90)},
        {"CPU ms/MiB from far pty", get(&results::cpu_zmodem_from_pty), "%.1f", 1, false,
         at_most(0.50)},
    };
    for (row& rw : zmodem_rows)
        rows.push_back(rw);
    // Has to come after all rows are appended. The character before the last is the 5, so ten
    // seconds turn "/5s" into "/10s". The length test comes first because the subtraction is
    // unsigned and would wrap for a shorter label.
    if (o.idle_seconds != 5)
        for (row& rw : rows)
            if (rw.label.size() > 3 && rw.label.compare(rw.label.size() - 3, 3, "/5s") == 0)
                rw.label.replace(rw.label.size() - 2, 1, std::to_string(o.idle_seconds));

    // Pointers into cols, null when that terminal was not measured. Without the relay there are no
    // ratios, and without either of the two there is no goal column.
    const results* relay = nullptr;
    const results* solkav = nullptr;
    for (const column& c : cols) {
        if (c.name == "relay")
            relay = &c.r;
        if (c.name == "solkav")
            solkav = &c.r;
    }

    std::vector<std::vector<std::string>> grid;
    std::vector<std::string> head{"figure"};
    for (const column& c : cols)
        head.push_back(c.name);
    // The condition must stay the same as the one that adds the goal cell to each row below: the
    // width list is sized from this header, and a longer row would index past its end.
    if (solkav != nullptr && relay != nullptr)
        head.push_back("solkav goal");
    grid.push_back(head);
    for (const row& rw : rows) {
        std::vector<std::string> line{rw.label};
        for (const column& c : cols) {
            const figure* base = nullptr;
            // An explicit base wins, then the relay's receive, then the relay's figure for the
            // same row. In the last case the relay's own column shows (1.00) unless its value is
            // zero.
            if (relay != nullptr)
                base = rw.base               ? &rw.base(*relay)
                       : rw.ratio_to_receive ? &relay->receive
                                             : &rw.get(*relay);
            line.push_back(cell(rw.get(c.r), base, rw));
        }
        // A goal against solkav's own figures goes before one against the relay. A row with
        // neither gets an empty cell, so that all lines keep the same number of cells.
        if (solkav != nullptr && relay != nullptr)
            line.push_back(rw.own_goal ? rw.own_goal(*solkav)
                           : rw.goal   ? rw.goal(rw.get(*solkav), rw.get(*relay), *relay)
                                       : "");
        grid.push_back(line);
    }
    // Each column is as wide as its longest cell, the header included, plus two spaces of gap.
    std::vector<size_t> width(grid[0].size(), 0);
    for (const auto& line : grid)
        for (size_t i = 0; i < line.size(); i++)
            width[i] = std::max(width[i], line[i].size() + 2);
    std::string out;
    for (size_t k = 0; k < grid.size(); k++) {
        std::string text;
        for (size_t i = 0; i < grid[k].size(); i++)
            text += pad(grid[k][i], width[i]);
        // The padding after the last filled cell is removed, so lines do not end in blanks; the
        // rule below the header is therefore as long as the visible header.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + "\n";
        if (k == 0)
            out += std::string(text.size(), '-') + "\n";
    }

    out +=
        "\n(x.xx) = ratio to the relay in this run (receive+capture and the rows of a feature on:"
        " to the relay's receive, of the same lines);"
        " ~ = counted, not checked byte for byte; FAIL = a byte lost, corrupt or a timeout.\n"
        "ZMODEM: the relay column is sz to rz directly on one pseudo-terminal pair, and its CPU"
        " that of sz and rz; solkav's is sz run by F5 on $SOLKAV_LINE to rz as the far end of"
        " a tcp: port, and its CPU solkav's own. pty port: rz on a second pair, solkav's port;"
        " the relay column two pumps of blocking reads and writes between the two pairs. from"
        " far: the other way, sz at the far end (the relay's: sz on the pair's master, or"
        " the second pair's) and rz in F5 (the relay's: rz on the first pair's slave). from far,"
        " socat: the relay's column sz at the far end of a bare socat relay from the TCP"
        " connection to a pseudo-terminal (TCP_NODELAY), rz on it; solkav's its from far.\n";
    for (const column& c : cols) {
        const results& r = c.r;
        // Figures whose notes can appear below the table. Of a latency pair only the median is
        // listed, since latency_figures gives the p99 the same failure note.
        const std::pair<const char*, const figure*> all[] = {
            {"receive", &r.receive},
            {"capture", &r.capture},
            {"upload", &r.upload},
            {"key-to-line", &r.k2l_median},
            {"line-to-screen", &r.l2s_median},
            {"key-to-line under receive", &r.k2l_loaded_median},
            {"10-col lines", &r.receive_short},
            {"start-up", &r.startup_ms},
            {"callgrind", &r.callgrind_ir},
            {"idle", &r.idle_ticks},
            {"zmodem", &r.zmodem},
            {"zmodem pty", &r.zmodem_pty},
            {"zmodem from far", &r.zmodem_from},
            {"zmodem from far pty", &r.zmodem_from_pty}};
        // Copied into pairs that own their names, because the callgrind names added below are put
        // together at run time and a plain pointer to them would dangle.
        std::vector<std::pair<std::string, const figure*>> listed(std::begin(all), std::end(all));
        for (int v = 0; v < variant_count; v++) {
            listed.push_back({variant_of(variant_id(v)).name, &r.variant_speed[v]});
            listed.push_back(
                {std::string("callgrind ") + variant_of(variant_id(v)).name, &r.variant_ir[v]});
        }
        listed.push_back({"callgrind 10-col", &r.callgrind_short});
        listed.push_back({"on a held port", &r.held_receive});
        listed.push_back({"key-to-line held", &r.k2l_held_median});
        listed.push_back({"hold idle", &r.hold_idle_ticks});
        listed.push_back({"key-to-line, expect waits", &r.k2l_expect_median});
        listed.push_back({"zmodem from far, socat", &r.zmodem_from_socat});
        // A figure without a note is passed over. A note on a measured figure is printed as a
        // failure for every terminal; the reason for an n/a is given only for solkav and the
        // relay, so that the many parts the others lack do not swamp the list.
        for (const auto& [what, f] : listed)
            if (!f->note.empty() && (f->measured || c.name == "solkav" || c.name == "relay") &&
                f->note != "solkav's own")
                out += "  " + c.name + " " + what + ": " + (f->measured ? "FAIL: " : "n/a: ") +
                       f->note + "\n";
    }
    return out;
}
