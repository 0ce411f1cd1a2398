// The line's record: its file and its life (line_log.h). The forms of the
// text are in line_log_format.cpp.
#include "comdrv/record/line_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "comdrv/line_tap.h"
#include "comdrv/port_access.h"
#include "comdrv/record/line_log_echo.h"
#include "comdrv/record/line_log_files.h"
#include "comdrv/record/line_log_format.h"
#include "comdrv/record/line_log_lines.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/home_path.h"
#include "os/signals.h"

namespace {

// The most the log holds in memory: bytes that come while it is this far
// behind are counted and said, not kept.
constexpr size_t buffer_bound = 256 * 1024;
// As much as this waiting is written at once, without waiting for the
// program's next wait.
constexpr size_t write_at = 64 * 1024;
// At the end, the log's file gets this long to take what is left.
constexpr int end_drain_ms = 1000;

struct line_log {
    uint16_t port = 0;
    port_entry entry;
    std::string target;      // the path, ~/ expanded
    bool directory = false;  // a file of its own a day in it
    std::string file;        // the file open or to be opened
    long long day_ends = 0;  // directory: the wall-clock time the file's day ends
    int fd = -1;
    bool failed = false;

    std::string buffer;  // formed, not yet written from `at` on
    size_t at = 0;
    size_t switch_at = std::string::npos;  // directory: where the next day's file begins
    std::string next_file;
    long long refused_since = -1;  // the file took nothing from then on

    log_form_state form;
    log_echo_state echo;
    size_t left_out = 0;               // bytes not kept while the file was behind
    size_t dropped = 0;                // bytes to be sent that the line did not take
    std::string news;                  // lines still to be said (a note, why it was given up)
    std::string incomplete;            // why the record lacks bytes; "" while it holds them all
    log_tail before = log_tail::none;  // how the record already in the file ends
};

std::vector<std::unique_ptr<line_log>> logs;
// A log opened for comdrv set before its answer, taken by the change.
std::unique_ptr<line_log> prepared;
// What the session's end says on standard error: records that lack bytes.
std::vector<std::pair<uint16_t, std::string>> incomplete_records;
int active_logs;  // logs neither failed nor ended
extern const wait_source log_source;

line_log* log_of(uint16_t port)
{
    for (auto& l : logs)
        if (l->port == port)
            return l.get();
    return nullptr;
}

void listen_as_needed();

void on_line(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n, long long ms);

// The driver looks at the port's news again (the quick path skips it).
void tell_driver(uint16_t number)
{
    comdrv_port_news(number);
}

void close_file(line_log& l)
{
    if (l.fd >= 0)
        close(l.fd);
    l.fd = -1;
}

// A line to be said about the log, after those still waiting.
void add_news(line_log& l, const std::string& line)
{
    if (l.news.empty())
        ++line_log_news;
    else
        l.news += '\n';
    l.news += line;
}

std::string shown_file(const line_log& l)
{
    return l.file.empty() ? l.target : l.file;
}

// Gives the log up with its line; the session goes on without it.
void give_up(line_log& l, const std::string& reason)
{
    close_file(l);
    bool was_on = !l.failed;
    if (was_on)
        --active_logs;
    l.failed = true;
    add_news(l, "log: " + shown_file(l) + ": " + reason + "; no more is logged");
    if (was_on && l.incomplete.empty())
        l.incomplete = reason;
    std::string().swap(l.buffer);
    l.at = 0;
    l.switch_at = std::string::npos;
    listen_as_needed();
    tell_driver(l.port);
}

bool open_file(line_log& l)
{
    std::string why;
    l.fd = line_log_open_file(l.file, !l.directory, why);
    if (l.fd >= 0)
        return true;
    give_up(l, why);
    return false;
}

// Writes what waits, never waiting.
void write_out(line_log& l)
{
    if (l.failed)
        return;
    while (l.at < l.buffer.size()) {
        if (l.at == l.switch_at) {
            close_file(l);
            l.file = l.next_file;
            l.switch_at = std::string::npos;
        }
        if (l.fd < 0 && !open_file(l))
            return;
        size_t end = l.switch_at != std::string::npos ? l.switch_at : l.buffer.size();
        ssize_t n = write(l.fd, l.buffer.data() + l.at, end - l.at);
        if (n > 0) {
            l.at += static_cast<size_t>(n);
            l.refused_since = -1;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            give_up(l, std::strerror(errno));
            return;
        }
        long long now = now_ms();
        if (l.refused_since < 0)
            l.refused_since = now;
        else if (now - l.refused_since >= stall_bound_ms)
            give_up(l, "it took nothing for " + std::to_string(stall_bound_ms / 1000) + " s");
        return;
    }
    l.buffer.clear();
    l.at = 0;
}

// What has been written is let go of once it is half of what is held.
void compact(line_log& l)
{
    if (l.at > 0 && l.at >= l.buffer.size() / 2) {
        l.buffer.erase(0, l.at);
        if (l.switch_at != std::string::npos)
            l.switch_at -= l.at;
        l.at = 0;
    }
}

// A directory log whose day has ended goes on in the next day's file.
void next_day(line_log& l, long long ms)
{
    if (!l.directory || ms < l.day_ends || l.switch_at != std::string::npos)
        return;
    log_echo_settle(l.echo, l.form, l.buffer, ms, true);
    log_form_end_line(l.form, l.buffer);
    l.switch_at = l.buffer.size();
    l.next_file = l.target + "/" + line_log_file_name(l.entry, ms);
    l.day_ends = line_log_day_end(ms);
}

// What happened without a line of its own yet: bytes left out, drops.
void catch_up(line_log& l, long long ms)
{
    if (l.left_out > 0) {
        log_form_event(l.form, l.buffer,
                       std::to_string(l.left_out) + " bytes not logged: the log fell behind", ms);
        l.left_out = 0;
    }
    if (l.dropped > 0) {
        log_form_event(l.form, l.buffer,
                       std::to_string(l.dropped) +
                           " bytes to be sent were dropped: the line took nothing",
                       ms);
        l.dropped = 0;
    }
}

void add_event(line_log& l, const std::string& text)
{
    long long ms = wall_ms();
    next_day(l, ms);
    log_echo_settle(l.echo, l.form, l.buffer, ms, true);
    catch_up(l, ms);
    log_form_event(l.form, l.buffer, text, ms);
}

void on_line(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n, long long ms)
{
    line_log* l = log_of(port);
    if (l == nullptr || l->failed)
        return;
    if (l->buffer.size() - l->at >= buffer_bound) {
        if (l->incomplete.empty())
            l->incomplete = "bytes were not logged: the log fell behind";
        l->left_out += n;
        return;
    }
    next_day(*l, ms);
    if (l->left_out > 0 || (l->dropped > 0 && direction == line_direction::sent))
        catch_up(*l, ms);
    // A far end that echoes (echo=off): what it does not echo back is not
    // kept, in the forms that are read.
    const port_entry& e = l->entry;
    bool hold = (e.terminal & term_echo_off) && e.log_form != log_format::raw && !e.log_sent_all;
    if (hold != l->echo.on || l->echo.wait_ms != e.log_echo_ms)
        log_echo_set(l->echo, l->form, l->buffer, hold, e.log_echo_ms);
    log_echo_bytes(l->echo, l->form, l->buffer, direction, bytes, n, ms);
    if (l->buffer.size() - l->at >= write_at) {
        write_out(*l);
        compact(*l);
    }
}

// The log as something the program's waits look after: what is formed is
// written out whenever the program waits. A log given up here has its line
// to say, which the driver gives as received data.
unsigned source_ready(unsigned want)
{
    long long wall = -1;
    bool news = false;
    for (auto& l : logs) {
        bool had_news = !l->news.empty();
        if (l->failed)
            continue;
        long long echo_due = log_echo_due(l->echo);
        if (echo_due >= 0) {
            if (wall < 0)
                wall = wall_ms();
            if (wall >= echo_due)
                log_echo_settle(l->echo, l->form, l->buffer, wall, false);
        }
        long long due = log_form_pause_due(l->form);
        if (due >= 0) {
            if (wall < 0)
                wall = wall_ms();
            if (wall >= due)
                log_form_end_line(l->form, l->buffer);
        }
        if (l->at < l->buffer.size())
            write_out(*l);
        compact(*l);
        news |= !had_news && !l->news.empty();
    }
    return news ? want & ev_port_data : 0;
}

int source_setup(pollfd* fds, int max, unsigned)
{
    int n = 0;
    for (auto& l : logs)
        if (n < max && !l->failed && l->fd >= 0 && l->refused_since >= 0)
            fds[n++] = pollfd{l->fd, POLLOUT, 0};
    return n;
}

void source_result(const pollfd*, int) {}

int source_timeout(unsigned)
{
    long long wait = -1;
    auto sooner = [&wait](long long ms) {
        if (ms < 0)
            ms = 0;
        if (wait < 0 || ms < wait)
            wait = ms;
    };
    long long wall = -1;
    for (auto& l : logs) {
        if (l->failed)
            continue;
        if (l->refused_since >= 0)
            sooner(l->refused_since + stall_bound_ms - now_ms());
        for (long long due : {log_form_pause_due(l->form), log_echo_due(l->echo)}) {
            if (due < 0)
                continue;
            if (wall < 0)
                wall = wall_ms();
            sooner(due - wall);
        }
    }
    return static_cast<int>(wait);
}

const wait_source log_source = {source_ready, source_setup, source_result, source_timeout};

void listen_as_needed()
{
    if (active_logs > 0) {
        line_tap_listen(on_line);
        wait_register(&log_source);
    } else {
        line_tap_stop(on_line);
        wait_unregister(&log_source);
    }
}

// A log for the entry, its file open (or given up, with the reason), not
// yet one of the logs.
std::unique_ptr<line_log> make_log(uint16_t port, const port_entry& entry)
{
    auto l = std::make_unique<line_log>();
    l->port = port;
    l->entry = entry;
    l->form.form = entry.log_form;
    std::string no_home;
    if (!home_expand(entry.log, l->target, no_home)) {
        l->file = l->target = entry.log;
        l->failed = true;
        l->incomplete = no_home;
        return l;
    }
    long long ms = wall_ms();
    l->form.stamp.form = entry.log_stamp;
    l->form.stamp.start_ms = ms;
    l->file = line_log_file_for(l->target, entry, ms, l->directory, l->day_ends);
    std::string note;
    std::string refused =
        line_log_check_directory(l->directory ? l->target : line_log_directory_of(l->file), note);
    if (!note.empty())
        add_news(*l, "log: " + note);
    // A log that cannot be opened keeps why in `incomplete`.
    if (!refused.empty()) {
        l->failed = true;
        l->incomplete = refused;
        return l;
    }
    l->fd = line_log_open_file(l->file, !l->directory, l->incomplete);
    l->failed = l->fd < 0;
    // A file a log of this process still writes (moved to another form)
    // gets that log's own end line.
    auto writes_it = [&](const auto& o) { return o->fd >= 0 && line_log_same_file(l->fd, o->fd); };
    if (!l->failed && entry.log_form != log_format::raw &&
        std::none_of(logs.begin(), logs.end(), writes_it))
        l->before = line_log_tail(l->fd);
    return l;
}

// The log becomes the port's, with its first line.
void install(std::unique_ptr<line_log> made, const char* what)
{
    line_log& l = *made;
    logs.push_back(std::move(made));
    if (l.failed) {
        add_news(l, "log: " + l.file + ": " + l.incomplete + "; no more is logged");
        tell_driver(l.port);
        return;
    }
    ++active_logs;
    listen_as_needed();
    // The file reads line by line, whoever wrote it before.
    if (l.before == log_tail::cut_short)
        l.buffer += '\n';
    if (l.before == log_tail::cut_short || l.before == log_tail::no_end)
        add_event(l, line_log_cut_short_line);
    add_event(l, line_log_opening(l.entry, l.port, what));
}

void begin(uint16_t port, const port_entry& entry, const char* what)
{
    if (entry.log.empty())
        return;
    std::unique_ptr<line_log> made;
    if (prepared != nullptr && prepared->port == port && prepared->entry.log == entry.log &&
        prepared->entry.log_form == entry.log_form)
        made = std::move(prepared);
    else
        made = make_log(port, entry);
    prepared.reset();
    made->entry = entry;
    install(std::move(made), what);
}

void forget(uint16_t port)
{
    for (auto it = logs.begin(); it != logs.end(); ++it)
        if ((*it)->port == port) {
            close_file(**it);
            if (!(*it)->failed)
                --active_logs;
            if (!(*it)->news.empty())
                --line_log_news;
            if (!(*it)->incomplete.empty())
                incomplete_records.push_back({port, "log: the record in " + shown_file(**it) +
                                                        " is incomplete (" + (*it)->incomplete +
                                                        ")"});
            logs.erase(it);
            break;
        }
    listen_as_needed();
}

std::string program_name = "session";

}  // namespace

void line_log_name_program(const char* name)
{
    program_name = name;
}

void line_log_start(uint16_t port, const port_entry& entry)
{
    forget(port);
    begin(port, entry, (program_name + " start").c_str());
}

void line_log_event(uint16_t port, const std::string& text)
{
    line_log* l = log_of(port);
    if (l != nullptr && !l->failed)
        add_event(*l, text);
}

void line_log_dropped(uint16_t port, size_t n)
{
    line_log* l = log_of(port);
    if (l != nullptr && !l->failed)
        l->dropped += n;
}

namespace {

// Whether the entry's log settings start a log anew: another path or form,
// or the path of a log that was given up.
bool starts_anew(uint16_t port, const port_entry& entry)
{
    line_log* l = log_of(port);
    if (l == nullptr)
        return !entry.log.empty();
    return l->failed || l->entry.log != entry.log || l->entry.log_form != entry.log_form;
}

}  // namespace

bool line_log_prepare(uint16_t port, const port_entry& entry, std::string& lines)
{
    prepared.reset();
    lines.clear();
    if (entry.log.empty() || !starts_anew(port, entry))
        return true;
    std::unique_ptr<line_log> made = make_log(port, entry);
    // What it has to say goes with the answer, not again on the screen.
    if (!made->news.empty())
        --line_log_news;
    lines = std::move(made->news);
    made->news.clear();
    if (made->failed) {
        lines += (lines.empty() ? "" : "\n") + ("log: " + made->file + ": " + made->incomplete);
        return false;
    }
    prepared = std::move(made);
    return true;
}

void line_log_change(uint16_t port, const port_entry& entry)
{
    line_log* l = log_of(port);
    if (l != nullptr) {
        if (!starts_anew(port, entry)) {
            l->entry = entry;
            l->form.stamp.form = entry.log_stamp;
            return;
        }
        if (l->failed)
            forget(port);
        else
            line_log_end(port,
                         entry.log.empty()
                             ? line_log_off_line
                             : (line_log_moved_line + line_log_expand_home(entry.log)).c_str());
    }
    begin(port, entry, "log start (the session is under way)");
}

void line_log_end(uint16_t port, const char* why)
{
    line_log* l = log_of(port);
    if (l == nullptr)
        return;
    if (!l->failed) {
        std::string text = why != nullptr ? why : program_name + " end";
        const char* sig = line_log_signal_name(signals_ending_signal());
        if (sig != nullptr && why == nullptr)
            text += std::string(" (") + sig + ")";
        add_event(*l, text);
        log_form_end_line(l->form, l->buffer);
        long long deadline = now_ms() + end_drain_ms;
        for (;;) {
            write_out(*l);
            if (l->failed || l->at == l->buffer.size())
                break;
            long long left = deadline - now_ms();
            if (left <= 0) {
                give_up(*l, "it did not take the last of the log");
                break;
            }
            pollfd out{l->fd, POLLOUT, 0};
            poll(&out, 1, static_cast<int>(left));
        }
    }
    for (std::string line = line_log_take_news(port); !line.empty();
         line = line_log_take_news(port))
        comdrv_port_warning(port, line);
    forget(port);
    // Only at the program's end (not a log given up or moved).
    if (why != nullptr)
        return;
    for (auto it = incomplete_records.begin(); it != incomplete_records.end();) {
        if (it->first != port) {
            ++it;
            continue;
        }
        comdrv_port_warning(port, it->second);
        it = incomplete_records.erase(it);
    }
}

void line_log_discard(uint16_t port)
{
    forget(port);
}

std::string line_log_path(uint16_t port)
{
    line_log* l = log_of(port);
    if (l == nullptr || l->failed)
        return {};
    return l->switch_at != std::string::npos ? l->next_file : l->file;
}

int line_log_news;

bool line_log_news_for(uint16_t port)
{
    line_log* l = log_of(port);
    return l != nullptr && !l->news.empty();
}

std::string line_log_take_news(uint16_t port)
{
    line_log* l = log_of(port);
    if (l == nullptr || l->news.empty())
        return {};
    size_t end = l->news.find('\n');
    std::string line = l->news.substr(0, end);
    l->news.erase(0, end == std::string::npos ? end : end + 1);
    if (l->news.empty())
        --line_log_news;
    return line;
}

void line_log_serve()
{
    comdrv_on_record({line_log_start, line_log_event, line_log_dropped, line_log_change,
                      line_log_end, line_log_discard, &line_log_news, line_log_news_for,
                      line_log_take_news});
}
