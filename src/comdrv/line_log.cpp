// The line's record: its file and its life (line_log.h). The forms of the
// text are in line_log_format.cpp.
#include "comdrv/line_log.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "comdrv/line_log_format.h"
#include "comdrv/line_tap.h"
#include "comdrv/port.h"
#include "os/clock.h"
#include "os/event_wait.h"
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
    size_t left_out = 0;  // bytes not kept while the file was behind
    size_t dropped = 0;   // bytes to be sent that the line did not take
    std::string news;     // why it was given up, still to be said
};

std::vector<std::unique_ptr<line_log>> logs;
int active_logs;  // logs neither failed nor ended
extern const wait_source log_source;

long long wall_ms()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The wall-clock time the local day of `ms` ends.
long long day_end(long long ms)
{
    time_t second = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&second, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += 1;
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local)) * 1000;
}

line_log* log_of(uint16_t port)
{
    for (auto& l : logs)
        if (l->port == port)
            return l.get();
    return nullptr;
}

void listen_as_needed();

void on_line(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n);

// The driver looks at the port's news again (the quick path skips it).
void tell_driver(uint16_t number)
{
    if (port* p = find(number))
        settle_quick(*p);
}

std::string expand_home(const std::string& path)
{
    if (path.rfind("~/", 0) != 0)
        return path;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : "";
    }
    return std::string(home) + path.substr(1);
}

void close_file(line_log& l)
{
    if (l.fd >= 0)
        close(l.fd);
    l.fd = -1;
}

// Gives the log up with its line; the session goes on without it.
void give_up(line_log& l, const std::string& reason)
{
    close_file(l);
    if (!l.failed)
        --active_logs;
    l.failed = true;
    if (l.news.empty())
        ++line_log_news;
    l.news = "log: " + (l.file.empty() ? l.target : l.file) + ": " + reason + "; no more is logged";
    std::string().swap(l.buffer);
    l.at = 0;
    l.switch_at = std::string::npos;
    listen_as_needed();
    tell_driver(l.port);
}

bool open_file(line_log& l)
{
    l.fd = open(l.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                S_IRUSR | S_IWUSR);
    if (l.fd >= 0)
        return true;
    give_up(l, errno == ENXIO ? "a FIFO that nobody reads" : std::strerror(errno));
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
    log_form_end_line(l.form, l.buffer);
    l.switch_at = l.buffer.size();
    l.next_file = l.target + "/" + line_log_file_name(l.entry, ms);
    l.day_ends = day_end(ms);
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
    catch_up(l, ms);
    log_form_event(l.form, l.buffer, text, ms);
}

void on_line(uint16_t port, line_direction direction, const uint8_t* bytes, size_t n)
{
    line_log* l = log_of(port);
    if (l == nullptr || l->failed)
        return;
    if (l->buffer.size() - l->at >= buffer_bound) {
        l->left_out += n;
        return;
    }
    long long ms = wall_ms();
    next_day(*l, ms);
    if (l->left_out > 0 || (l->dropped > 0 && direction == line_direction::sent))
        catch_up(*l, ms);
    log_form_bytes(l->form, l->buffer, direction, bytes, n, ms);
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
        long long due = log_form_pause_due(l->form);
        if (due >= 0) {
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

std::string settings_of(const port_entry& e)
{
    std::string text;
    auto add = [&text](const std::string& part) {
        if (!part.empty())
            text += (text.empty() ? "" : " ") + part;
    };
    if (e.speed != 0)
        add(std::to_string(e.speed));
    if (e.data_bits != 0)
        add(std::string{char('0' + e.data_bits), e.parity, char('0' + e.stop_bits)});
    static const char* const flows[] = {"", "none", "rtscts", "xonxoff"};
    add(flows[static_cast<int>(e.flow)]);
    if (e.char_delay_ms != 0)
        add("cdelay=" + std::to_string(e.char_delay_ms));
    if (e.line_delay_ms != 0)
        add("ldelay=" + std::to_string(e.line_delay_ms));
    add(terminal_settings_text(e.terminal));
    add(log_settings_text(e));
    return text;
}

// The log's first line: who, which port, how.
std::string opening(const port_entry& entry, uint16_t port, const char* what)
{
    return std::string(what) + ": " + program_invocation_short_name + " " SOLKAV_VERSION " (pid " +
           std::to_string(getpid()) + "), port " + std::to_string(port) + ", entry " + entry.text +
           ", settings " + settings_of(entry);
}

void begin(uint16_t port, const port_entry& entry, const char* what)
{
    if (entry.log.empty())
        return;
    auto l = std::make_unique<line_log>();
    l->port = port;
    l->entry = entry;
    l->target = expand_home(entry.log);
    l->form.form = entry.log_form;
    struct stat st {};
    long long ms = wall_ms();
    l->directory = stat(l->target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (l->directory) {
        while (l->target.size() > 1 && l->target.back() == '/')
            l->target.pop_back();
        l->file = l->target + "/" + line_log_file_name(entry, ms);
        l->day_ends = day_end(ms);
    } else {
        l->file = l->target;
    }
    line_log& added = *l;
    logs.push_back(std::move(l));
    ++active_logs;
    listen_as_needed();
    add_event(added, opening(entry, port, what));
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
            logs.erase(it);
            break;
        }
    listen_as_needed();
}

// The name's characters fit for a file name; others become '_'.
std::string file_safe(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_'
                   ? c
                   : '_';
    return out;
}

const char* signal_name(int sig)
{
    switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGQUIT: return "SIGQUIT";
    }
    return nullptr;
}

}  // namespace

std::string line_log_file_name(const port_entry& entry, long long ms)
{
    std::string name;
    switch (entry.kind) {
    case port_kind::tty: {
        // A path without /dev/, a usb: form as it is written.
        std::string device = entry.device;
        if (device.rfind("/dev/", 0) == 0)
            device = device.substr(5);
        for (char& c : device)
            if (c == '/' || c == ':')
                c = '-';
        name = file_safe(device);
        break;
    }
    case port_kind::loop: name = "loop"; break;
    case port_kind::tcp: name = "tcp-" + file_safe(entry.host) + "-" + entry.service; break;
    case port_kind::rfc2217: name = "rfc2217-" + file_safe(entry.host) + "-" + entry.service; break;
    case port_kind::telnet: name = "telnet-" + file_safe(entry.host) + "-" + entry.service; break;
    }
    return name + "-" + log_stamp(ms).substr(0, 10) + ".log";
}

namespace {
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

void line_log_change(uint16_t port, const port_entry& entry)
{
    line_log* l = log_of(port);
    bool same = l != nullptr && l->entry.log == entry.log && l->entry.log_form == entry.log_form;
    if (l != nullptr) {
        if (same || (l->failed && entry.log == l->entry.log)) {
            l->entry = entry;
            return;
        }
        line_log_end(port, entry.log.empty()
                               ? "log=off: no more is logged"
                               : ("the log goes on in " + expand_home(entry.log)).c_str());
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
        const char* sig = signal_name(signals_ending_signal());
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
    if (!l->news.empty())
        write_message(2, comdrv_port_prefix(port) + ": " + l->news + "\n");
    forget(port);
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
    if (l == nullptr)
        return {};
    std::string news = std::move(l->news);
    if (!news.empty())
        --line_log_news;
    l->news.clear();
    return news;
}
