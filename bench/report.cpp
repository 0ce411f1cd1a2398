// The table: one row per figure, one column per terminal, each cell the
// figure and its ratio to the relay's; the last column holds solkav's goals.
#include <cstdio>
#include <functional>
#include <string>

#include "bench_run.h"

namespace {

// One line of the table. get picks the same figure out of any terminal's results, so it serves the
// cells, the ratio and the goal alike. An empty goal leaves the goal cell blank.
struct row {
    const char* label;
    std::function<const figure&(const results&)> get;
    const char* format;             // printf format of the value
    // With 1e6 a value of 3200000 shows as 3.2 under "%.3g". Ratios and goals use the unscaled
    // values.
    double scale;                   // the value is divided by this for display
    // Affects the displayed ratio only; the goal chooses its own figure to compare with.
    bool ratio_to_receive = false;  // the ratio is to the relay's receive figure
    std::function<std::string(const figure& solkav, const figure& relay, const results& relay_r)>
        goal;
    // when set, the relay's figure that the ratio is to
    std::function<const figure&(const results&)> base = nullptr;
};

// Output beyond 63 characters is cut off by snprintf, so a format should stay short.
std::string fmt(const char* f, double v)
{
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

// Not measured is tested before failed, so a figure that never ran shows "n/a" even if ok is
// false. For a value of 45 against a relay's 50, "%.2f" gives "45.00 (0.90)". A usable base of
// zero or less gives "(-)" instead of a division, and a null, unmeasured or failed base gives no
// ratio at all.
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
    if (base != nullptr && base->measured && base->ok && base->value > 0)
        s += " (" + fmt("%.2f", f.value / base->value) + ")";
    else if (base != nullptr && base->measured && base->ok)
        s += " (-)";
    return s;
}

// When measured is false, met is ignored and the goal ends in "?", so a comparison made on
// unusable values does no harm.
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

// Builds a goal for figures where more is better. The share is captured by value because the
// returned function runs long after this call has ended. With a share of 0.90 and a relay at 50
// the bound is 45: 46 gives ">=0.90x ok" and 44 gives ">=0.90x MISS".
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
    // The relay's figure for the row itself is left unnamed and unchecked: the verdict needs only
    // its receive figure to be usable.
    return [share](const figure& s, const figure&, const results& relay) {
        return verdict(usable(s) && usable(relay.receive), s.value >= share * relay.receive.value,
                       ">=" + fmt("%.2f", share) + "x recv");
    };
}

// The counterpart for figures where less is better: with a share of 2.0 and a relay at 3, up to 6
// is met.
std::function<std::string(const figure&, const figure&, const results&)> at_most(double share)
{
    return [share](const figure& s, const figure& r, const results&) {
        return verdict(usable(s) && usable(r), s.value <= share * r.value,
                       "<=" + fmt("%.2f", share) + "x");
    };
}

// Allows a fixed distance above the relay instead of a factor: a relay at 2.5 and ms of 1.0 put
// the limit at 3.5. The label prints ms without decimals, so a fractional allowance would be shown
// rounded.
std::function<std::string(const figure&, const figure&, const results&)> at_most_plus(double ms)
{
    return [ms](const figure& s, const figure& r, const results&) {
        return verdict(usable(s) && usable(r), s.value <= r.value + ms,
                       "<=relay+" + fmt("%.0f", ms) + "ms");
    };
}

// The limit itself passes, so a maximum of 0 is met by exactly 0. The relay's figure plays no part
// in the verdict. The lambda keeps the text pointer, not a copy, so the text must outlive the
// rows; string literals do.
std::function<std::string(const figure&, const figure&, const results&)>
absolute_max(double v, const char* text)
{
    return [v, text](const figure& s, const figure&, const results&) {
        return verdict(usable(s), s.value <= v, text);
    };
}

// Strict, unlike absolute_max: with a limit of 5.0, a value of 5.0 misses and 4.99 is met.
std::function<std::string(const figure&, const figure&, const results&)>
absolute_below(double v, const char* text)
{
    return [v, text](const figure& s, const figure&, const results&) {
        return verdict(usable(s), s.value < v, text);
    };
}

// The size test comes first because w - s.size() is unsigned and would wrap to a huge count for a
// string wider than w.
std::string pad(const std::string& s, size_t w)
{
    return s.size() >= w ? s : s + std::string(w - s.size(), ' ');
}

}  // namespace

// Builds the rows, turns them into a grid of strings, and only then lays the grid out, since a
// column's width depends on all its cells. The ratio and goal columns need results under the exact
// names "relay" and "solkav"; without them the table is still made, with less in it.
std::string format_table(const std::vector<column>& cols, const bench_options& o)
{
    // Each lambda spells out its reference return type: without it the figure would be returned by
    // value, and both cell and the address taken for base need the object inside results. Rows
    // that end before the last field get an empty base.
    std::vector<row> rows = {
        {"receive MiB/s", [](const results& r) -> const figure& { return r.receive; }, "%.2f", 1,
         false, at_least(0.90)},
        {"receive+capture MiB/s", [](const results& r) -> const figure& { return r.capture; },
         "%.2f", 1, true, nullptr},
        {"receive+watch MiB/s", [](const results& r) -> const figure& { return r.watch; }, "%.2f",
         1, true, at_least_receive(0.90)},
        {"CPU ms/MiB receive", [](const results& r) -> const figure& { return r.cpu_receive; },
         "%.1f", 1, false, at_most(2.0)},
        {"CPU ms/MiB capture", [](const results& r) -> const figure& { return r.cpu_capture; },
         "%.1f", 1, false, nullptr},
        {"receive with log= MiB/s", [](const results& r) -> const figure& { return r.log_receive; },
         "%.2f", 1, true, nullptr},
        {"CPU ms/MiB log=", [](const results& r) -> const figure& { return r.cpu_log; }, "%.1f", 1,
         false, nullptr, [](const results& r) -> const figure& { return r.cpu_receive; }},
        {"receive sjis MiB/s", [](const results& r) -> const figure& { return r.receive_sjis; },
         "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB sjis", [](const results& r) -> const figure& { return r.cpu_receive_sjis; },
         "%.1f", 1, false, nullptr},
        {"upload MiB/s", [](const results& r) -> const figure& { return r.upload; }, "%.2f", 1,
         false, at_least(0.50)},
        {"key-to-line median ms", [](const results& r) -> const figure& { return r.k2l_median; },
         "%.3f", 1, false, at_most(1.10)},
        {"key-to-line p99 ms", [](const results& r) -> const figure& { return r.k2l_p99; }, "%.3f",
         1, false, at_most_plus(1.0)},
        {"line-to-screen median ms", [](const results& r) -> const figure& { return r.l2s_median; },
         "%.3f", 1, false, at_most(1.10)},
        {"line-to-screen p99 ms", [](const results& r) -> const figure& { return r.l2s_p99; },
         "%.3f", 1, false, at_most_plus(1.0)},
        // under a full-speed receive, and a text of short lines
        {"key-to-line under receive median ms",
         [](const results& r) -> const figure& { return r.k2l_loaded_median; }, "%.3f", 1, false,
         at_most(1.05)},
        {"key-to-line under receive p99 ms",
         [](const results& r) -> const figure& { return r.k2l_loaded_p99; }, "%.3f", 1, false,
         at_most_plus(1.0)},
        {"receive 10-col lines MiB/s",
         [](const results& r) -> const figure& { return r.receive_short; }, "%.2f", 1, false,
         nullptr},
        {"CPU ms/MiB 10-col lines",
         [](const results& r) -> const figure& { return r.cpu_receive_short; }, "%.1f", 1, false,
         at_most(1.30)},
        {"idle CPU ticks/5s", [](const results& r) -> const figure& { return r.idle_ticks; },
         "%.0f", 1, false, absolute_max(0, "=0")},
        {"idle wake-ups/5s", [](const results& r) -> const figure& { return r.idle_wakeups; },
         "%.0f", 1, false, absolute_max(0, "=0")},
        {"peak RSS MiB", [](const results& r) -> const figure& { return r.rss_mib; }, "%.2f", 1,
         false, absolute_max(2.0, "<=2MiB")},
        {"start-up ms", [](const results& r) -> const figure& { return r.startup_ms; }, "%.2f", 1,
         false, absolute_below(5.0, "<5ms")},
        {"callgrind Ir/MiB (M)", [](const results& r) -> const figure& { return r.callgrind_ir; },
         "%.3g", 1e6, false, nullptr},
        {"ZMODEM via F5 MiB/s", [](const results& r) -> const figure& { return r.zmodem; }, "%.2f",
         1, false, at_least(0.90)},
        {"CPU ms/MiB ZMODEM", [](const results& r) -> const figure& { return r.cpu_zmodem; },
         "%.1f", 1, false, at_most(0.50)},
        {"ZMODEM, pty port MiB/s", [](const results& r) -> const figure& { return r.zmodem_pty; },
         "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB ZMODEM pty",
         [](const results& r) -> const figure& { return r.cpu_zmodem_pty; }, "%.1f", 1, false,
         at_most(0.50)},
        {"ZMODEM from far MiB/s", [](const results& r) -> const figure& { return r.zmodem_from; },
         "%.2f", 1, false, at_least(0.90)},
        {"CPU ms/MiB ZMODEM from far",
         [](const results& r) -> const figure& { return r.cpu_zmodem_from; }, "%.1f", 1, false,
         at_most(0.50)},
        {"ZMODEM from far, pty MiB/s",
         [](const results& r) -> const figure& { return r.zmodem_from_pty; }, "%.2f", 1, false,
         at_least(0.90)},
        {"CPU ms/MiB from far pty",
         [](const results& r) -> const figure& { return r.cpu_zmodem_from_pty; }, "%.1f", 1, false,
         at_most(0.50)},
    };
    // Goals against the relay's receive, set by the row's label so that a
    // row added above them cannot move them to another.
    auto goal_of = [&rows](const char* label) -> auto&
    {
        // Labels are char pointers, so they are compared as strings. The result refers into rows,
        // which therefore must not grow while it is in use.
        for (row& rw : rows)
            if (std::string(rw.label) == label)
                return rw.goal;
        return rows.back().goal;
    };
    // The row's own relay figure is ignored: with a relay receive of 50, a capture rate of 41 is
    // met and 39 is not.
    goal_of("receive+capture MiB/s") = [](const figure& s, const figure&, const results& relay) {
        return verdict(usable(s) && usable(relay.receive), s.value >= 0.80 * relay.receive.value,
                       ">=0.80x recv");
    };
    goal_of("receive with log= MiB/s") = [](const figure& s, const figure&, const results& relay) {
        return verdict(usable(s) && usable(relay.receive), s.value >= 0.90 * relay.receive.value,
                       ">=0.90x recv");
    };
    // A cost, so the bound is an upper one, and it is taken from the relay's receive CPU, the same
    // figure this row's base uses for the ratio.
    goal_of("CPU ms/MiB log=") = [](const figure& s, const figure&, const results& relay) {
        return verdict(usable(s) && usable(relay.cpu_receive),
                       s.value <= 2.0 * relay.cpu_receive.value, "<=2.00x recv");
    };
    // The row labels name five seconds, so another duration needs new text. The strings are static
    // because a row holds only a pointer to its label, and both are assigned in full before c_str
    // is taken, as a later assignment could invalidate that pointer.
    if (o.idle_seconds != 5) {
        static std::string a, b;
        a = "idle CPU ticks/" + std::to_string(o.idle_seconds) + "s";
        b = "idle wake-ups/" + std::to_string(o.idle_seconds) + "s";
        for (row& rw : rows) {
            if (std::string(rw.label) == "idle CPU ticks/5s")
                rw.label = a.c_str();
            else if (std::string(rw.label) == "idle wake-ups/5s")
                rw.label = b.c_str();
        }
    }

    // These point into cols and stay null when no column has the name; if a name occurs twice, the
    // last one wins.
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
    // The same condition decides below whether a row gets a goal cell. The two must agree, because
    // the widths are counted from the header and a longer row would index past them.
    if (solkav != nullptr && relay != nullptr)
        head.push_back("solkav goal");
    grid.push_back(head);
    for (const row& rw : rows) {
        std::vector<std::string> line{rw.label};
        for (const column& c : cols) {
            // A row's own base goes first, then the relay's receive, then the relay's figure for
            // the same row. In the last case the relay's own column shows 1.00 when its value is
            // positive. With no relay column base stays null and the cells carry no ratio.
            const figure* base = nullptr;
            if (relay != nullptr)
                base = rw.base               ? &rw.base(*relay)
                       : rw.ratio_to_receive ? &relay->receive
                                             : &rw.get(*relay);
            line.push_back(cell(rw.get(c.r), base, rw));
        }
        if (solkav != nullptr && relay != nullptr)
            line.push_back(rw.goal ? rw.goal(rw.get(*solkav), rw.get(*relay), *relay) : "");
        grid.push_back(line);
    }
    // Each column is as wide as its longest cell plus two spaces, which keep it apart from the
    // next one.
    std::vector<size_t> width(grid[0].size(), 0);
    for (const auto& line : grid)
        for (size_t i = 0; i < line.size(); i++)
            width[i] = std::max(width[i], line[i].size() + 2);
    std::string out;
    for (size_t k = 0; k < grid.size(); k++) {
        std::string text;
        for (size_t i = 0; i < grid[k].size(); i++)
            text += pad(grid[k][i], width[i]);
        // Padding also follows the last cell, so it is trimmed here, along with that of blank goal
        // cells.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        out += text + "\n";
        // The rule goes under the header only and takes the length of the trimmed header, so a
        // longer row can reach past it.
        if (k == 0)
            out += std::string(text.size(), '-') + "\n";
    }

    out +=
        "\n(x.xx) = ratio to the relay in this run (receive+capture, receive+watch, receive with "
        "log=: to the relay's receive);"
        " ~ = counted, not checked byte for byte; FAIL = a byte lost, corrupt or a timeout.\n"
        "ZMODEM: the relay column is sz to rz directly on one pseudo-terminal pair, and its CPU"
        " that of sz and rz; solkav's is sz run by F5 on $SOLKAV_LINE to rz as the far end of"
        " a tcp: port, and its CPU solkav's own. pty port: rz on a second pair, solkav's port;"
        " the relay column two pumps of blocking reads and writes between the two pairs. from"
        " far: the other way, sz at the far end (the relay's: sz on the pair's master, or"
        " the second pair's) and rz in F5 (the relay's: rz on the first pair's slave).\n";
    // Below the table come the notes that explain its "FAIL" and "n/a" cells, one line each and
    // grouped by terminal. The pointers refer to figures inside this column's results. A figure
    // without an entry in the list has its note left out of the output.
    for (const column& c : cols) {
        const results& r = c.r;
        const std::pair<const char*, const figure*> all[] = {
            {"receive", &r.receive},
            {"capture", &r.capture},
            {"log=", &r.log_receive},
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
        // An empty note prints nothing. The reason for a missing measurement is given for solkav
        // and the relay only; for other terminals a note appears just when the figure was
        // measured.
        for (const auto& [what, f] : all)
            if (!f->note.empty() && (f->measured || c.name == "solkav" || c.name == "relay"))
                out += "  " + c.name + " " + what + ": " + (f->measured ? "FAIL: " : "n/a: ") +
                       f->note + "\n";
    }
    return out;
}
