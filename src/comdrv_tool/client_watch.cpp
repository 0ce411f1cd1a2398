// comdrv watch: the sessions' records of their lines, shown as they come:
// the received bytes as they are, or with --both, --stamp or --hex in
// lines, each beginning with the time its first byte crossed the line
// (--stamp, or --stamp=FORM) and its direction, '<' from the line and
// '>' to it (--both);
// a new line at each line end and at each change of direction; with
// --hex, rows of 16 bytes, cut short by a change of direction or a pause
// of more than log_pause_ms, as the line's record cuts them. The port's
// loss and return are lines of their own, marked '#', in all but the
// bytes alone.
//
// Several sessions at once (or --prefix) are shown in whole lines, each
// beginning with its port's name as the command line gave it, in the
// order they are read: a session's line is held until it ends, or until
// its session has been quiet for log_pause_ms, or until it is long.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "comdrv/control/control_watch.h"
#include "comdrv/record/line_log_format.h"
#include "comdrv_tool/client_scripts.h"
#include "os/clock.h"
#include "os/stamp_text.h"

namespace {

// A line held whole is shown once it has this many bytes, as if it ended
// there: a far end that never ends its line and never pauses is shown in
// pieces, not held for ever.
constexpr size_t held_line_max = 4096;

// What is shown of one session, line by line.
struct shown_lines {
    const script_plan* plan = nullptr;
    std::string prefix;  // "NAME: " before each line, or ""
    bool whole = false;  // lines are held until they end
    bool at_start = true;
    char direction = 0;
    std::string line;            // the line being made
    size_t line_bytes = 0;       // the line's bytes from the line, without its prefix
    std::string hex_bytes;       // --hex: the bytes of the row being filled
    long long last_when = 0;     // the time of the last byte, as the session stamped it
    long long last_arrival = 0;  // when it came here (now_ms)
    std::string* out = nullptr;  // what all the sessions show, in order
    stamp_clock stamp{.with_date = true};
};

// One session's watch: its connection and what came on it.
struct watched {
    const watch_port* port = nullptr;
    bool several = false;  // one of several sessions watched at once
    int fd = -1;
    std::string in;
    bool status_seen = false;
    int status = -1;  // once it is over: the exit status it gives
    shown_lines s;
};

bool write_all(const char* bytes, size_t n)
{
    while (n > 0) {
        ssize_t w = write(1, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The line's stamp in the form asked for (the date and time unless
// --stamp=FORM says otherwise), and the blank after it.
std::string stamp_line(shown_lines& s, long long ms)
{
    char text[stamp_text_max];
    std::string line(text, stamp_text(s.stamp, ms, text));
    return line + ' ';
}

bool plain(const shown_lines& s)
{
    return !s.plan->both && !s.plan->stamp && !s.plan->hex && !s.whole;
}

// The line made is shown.
void commit(shown_lines& s)
{
    *s.out += s.line;
    s.line.clear();
}

void begin_line(shown_lines& s, long long when)
{
    s.line += s.prefix;
    s.line_bytes = 0;
    if (s.plan->stamp)
        s.line += stamp_line(s, when);
    if (s.plan->both)
        s.line += s.direction == 's' ? "> " : "< ";
    s.at_start = false;
}

void end_hex_line(shown_lines& s)
{
    if (s.hex_bytes.empty())
        return;
    char cell[4];
    for (size_t i = 0; i < 16; ++i) {
        if (i < s.hex_bytes.size())
            std::snprintf(cell, sizeof cell, "%02x ", static_cast<unsigned char>(s.hex_bytes[i]));
        else
            std::strcpy(cell, "   ");
        s.line += cell;
    }
    s.line += ' ';
    for (char c : s.hex_bytes)
        s.line += (c >= 0x20 && c < 0x7f) ? c : '.';
    s.line += '\n';
    s.hex_bytes.clear();
    s.at_start = true;
    commit(s);
}

void end_line(shown_lines& s)
{
    if (s.plan->hex) {
        end_hex_line(s);
    } else if (!s.at_start) {
        s.line += '\n';
        s.at_start = true;
        commit(s);
    }
}

void show_event(shown_lines& s, long long when, const char* text, size_t n)
{
    if (plain(s))
        return;
    end_line(s);
    s.line += s.prefix;
    if (s.plan->stamp)
        s.line += stamp_line(s, when);
    s.line += "# ";
    s.line.append(text, n);
    s.line += '\n';
    commit(s);
}

void show(shown_lines& s, char direction, long long when, const char* bytes, size_t n)
{
    const script_plan& plan = *s.plan;
    if (plain(s)) {
        s.out->append(bytes, n);
        return;
    }
    if (direction != s.direction || (plan.hex && when - s.last_when > log_pause_ms)) {
        end_line(s);
        s.direction = direction;
    }
    s.last_when = when;
    s.last_arrival = now_ms();
    for (size_t i = 0; i < n; ++i) {
        if (s.at_start)
            begin_line(s, when);
        if (plan.hex) {
            s.hex_bytes += bytes[i];
            if (s.hex_bytes.size() == 16)
                end_hex_line(s);
            continue;
        }
        s.line += bytes[i];
        if (bytes[i] == '\n') {
            s.at_start = true;
            commit(s);
        } else if (s.whole && ++s.line_bytes == held_line_max) {
            end_line(s);
        }
    }
    // A line of one session alone is shown as it comes.
    if (!s.whole && !plan.hex)
        commit(s);
}

// The session's watch is over: a line held is shown as it is (a line
// of one session alone has been shown already).
void finish(shown_lines& s)
{
    if (s.whole)
        end_line(s);
    else
        end_hex_line(s);
}

// A row or a line held back for more: when it is to be shown as it is,
// -1 when none is.
long long held_until(const shown_lines& s)
{
    bool held = !s.hex_bytes.empty() || (s.whole && !s.line.empty());
    return held ? s.last_arrival + log_pause_ms + 1 : -1;
}

// Takes the records that came whole; false once the watch is over
// (w.status says how).
bool take_records(watched& w)
{
    size_t at = 0;
    if (!w.status_seen) {
        if (w.in[0] != '0')
            return true;  // refused: the reason follows, to the end
        w.status_seen = true;
        at = 1;
    }
    bool over = false;
    while (!over && w.in.size() - at >= watch_head_size) {
        const char* head = w.in.data() + at;
        uint32_t count;
        int64_t when;
        std::memcpy(&count, head + 4, sizeof count);
        std::memcpy(&when, head + 8, sizeof when);
        if (w.in.size() - at - watch_head_size < count)
            break;
        const char* body = head + watch_head_size;
        if (head[0] == '#') {
            show_event(w.s, when, body, count);
        } else if (head[0] == 'e') {
            finish(w.s);
            if (w.several)
                show_event(w.s, when, "the session ended", 17);
            w.status = 0;
            over = true;
        } else {
            show(w.s, head[0], when, body, count);
        }
        at += watch_head_size + count;
    }
    w.in.erase(0, at);
    return !over;
}

// The connection ended before the session's end record.
void cut_off(watched& w)
{
    if (!w.status_seen && !w.in.empty()) {
        std::fwrite(w.in.data() + 1, 1, w.in.size() - 1, stderr);
        w.status = 2;
        return;
    }
    finish(w.s);
    std::string who = w.several ? w.port->name + ": " : "";
    if (!w.status_seen) {
        std::fprintf(stderr, "comdrv: watch: %sthe session gave no answer\n", who.c_str());
        w.status = 2;
        return;
    }
    std::fprintf(stderr,
                 "comdrv: watch: %sdropped by the session: this watch fell %zu KiB behind the "
                 "line (or the session was ended)\n",
                 who.c_str(), watch_bound / 1024);
    w.status = 1;
}

// Reads what the session sent, first waiting for it when `wait`; false
// once its watch is over.
bool take(watched& w, bool wait)
{
    static char buf[256 * 1024];
    for (;;) {
        ssize_t n = recv(w.fd, buf, sizeof buf, wait ? 0 : MSG_DONTWAIT);
        wait = false;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            cut_off(w);
            return false;
        }
        w.in.append(buf, static_cast<size_t>(n));
        if (!take_records(w))
            return false;
        if (static_cast<size_t>(n) < sizeof buf)
            return true;
    }
}

}  // namespace

int script_watch(const script_plan& plan, const std::vector<watch_port>& ports)
{
    std::vector<watched> all(ports.size());
    std::string out;
    std::string request =
        std::string(plan.both ? "watch both" : "watch") + (plan.backlog ? " backlog" : "") + "\n";
    for (size_t i = 0; i < ports.size(); ++i) {
        watched& w = all[i];
        w.port = &ports[i];
        w.several = ports.size() > 1;
        w.s.plan = &plan;
        w.s.out = &out;
        w.s.stamp.form = plan.stamp_as;
        w.s.stamp.start_ms = wall_ms();
        w.s.whole = plan.prefix || ports.size() > 1;
        if (plan.prefix)
            w.s.prefix = ports[i].name + ": ";
        w.fd = ports[i].connect();
        if (w.fd < 0 || send(w.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(request.size())) {
            if (w.fd >= 0)
                std::fprintf(stderr, "comdrv: watch: the session did not take the request\n");
            for (watched& o : all)
                if (o.fd >= 0)
                    close(o.fd);
            return 2;
        }
    }
    int status = 0;
    size_t left = all.size();
    while (left > 0) {
        std::vector<pollfd> fds;
        std::vector<watched*> of;
        long long soonest = -1;
        for (watched& w : all) {
            if (w.fd < 0)
                continue;
            fds.push_back(pollfd{w.fd, POLLIN, 0});
            of.push_back(&w);
            long long due = held_until(w.s);
            if (due >= 0 && (soonest < 0 || due < soonest))
                soonest = due;
        }
        int wait = soonest < 0 ? -1 : static_cast<int>(std::max(0LL, soonest - now_ms()));
        // One session with nothing held is simply read.
        bool one = fds.size() == 1 && wait < 0;
        int r = one ? 1 : poll(fds.data(), fds.size(), wait);
        if (r < 0 && errno != EINTR)
            break;
        for (size_t k = 0; r > 0 && k < fds.size(); ++k) {
            watched& w = *of[k];
            if ((!one && fds[k].revents == 0) || take(w, one))
                continue;
            close(w.fd);
            w.fd = -1;
            status = std::max(status, w.status);
            --left;
        }
        long long now = now_ms();
        for (watched& w : all) {
            long long due = held_until(w.s);
            if (due >= 0 && due <= now)
                end_line(w.s);
        }
        if (!write_all(out.data(), out.size())) {
            status = std::max(status, 1);  // nowhere to show it
            break;
        }
        out.clear();
    }
    for (watched& w : all)
        if (w.fd >= 0)
            close(w.fd);
    return status;
}
