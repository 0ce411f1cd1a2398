// comdrv watch: the session's records of the line, shown as they come:
// the received bytes as they are, or with --both, --stamp or --hex in
// lines, each beginning with the time its first byte crossed the line
// (--stamp) and its direction, '<' from the line and '>' to it (--both);
// a new line at each line end and at each change of direction; with
// --hex, rows of 16 bytes, cut short by a change of direction or a pause
// of more than log_pause_ms, as the line's record cuts them. The port's
// loss and return are lines of their own, marked '#', in all but the
// bytes alone.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "comdrv/control/control_watch.h"
#include "comdrv/record/line_log_format.h"
#include "comdrv_tool/client_scripts.h"
#include "os/clock.h"

namespace {

struct shown_lines {
    const script_plan* plan = nullptr;
    bool at_start = true;
    char direction = 0;
    std::string hex_bytes;       // --hex: the bytes of the line being filled
    long long last_when = 0;     // the time of the last byte, as the session stamped it
    long long last_arrival = 0;  // when it came here (now_ms)
    std::string out;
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

std::string stamp_text(long long ms)
{
    time_t secs = static_cast<time_t>(ms / 1000);
    tm local{};
    localtime_r(&secs, &local);
    char text[80];  // room for any int in each field, as the compiler counts it
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

void begin_line(shown_lines& s, long long when)
{
    if (s.plan->stamp)
        s.out += stamp_text(when);
    if (s.plan->both) {
        s.out += s.direction == 's' ? "> " : "< ";
    }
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
        s.out += cell;
    }
    s.out += ' ';
    for (char c : s.hex_bytes)
        s.out += (c >= 0x20 && c < 0x7f) ? c : '.';
    s.out += '\n';
    s.hex_bytes.clear();
    s.at_start = true;
}

void end_line(shown_lines& s)
{
    if (s.plan->hex)
        end_hex_line(s);
    else if (!s.at_start)
        s.out += '\n', s.at_start = true;
}

void show_event(shown_lines& s, long long when, const char* text, size_t n)
{
    const script_plan& plan = *s.plan;
    if (!plan.both && !plan.stamp && !plan.hex)
        return;
    end_line(s);
    if (plan.stamp)
        s.out += stamp_text(when);
    s.out += "# ";
    s.out.append(text, n);
    s.out += '\n';
}

void show(shown_lines& s, char direction, long long when, const char* bytes, size_t n)
{
    const script_plan& plan = *s.plan;
    if (!plan.both && !plan.stamp && !plan.hex) {
        s.out.append(bytes, n);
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
        s.out += bytes[i];
        if (bytes[i] == '\n')
            s.at_start = true;
    }
}

// While a --hex row is half filled, waits for more from the session, and
// shows the row once no byte came for the pause. False when the wait or
// the write failed.
bool wait_for_more(int fd, shown_lines& s)
{
    while (!s.hex_bytes.empty()) {
        long long left = s.last_arrival + log_pause_ms + 1 - now_ms();
        if (left <= 0) {
            end_hex_line(s);
            if (!write_all(s.out.data(), s.out.size()))
                return false;
            s.out.clear();
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

int script_watch(const script_plan& plan, const script_connect& connect)
{
    int fd = connect();
    if (fd < 0)
        return 2;
    std::string request =
        std::string(plan.both ? "watch both" : "watch") + (plan.backlog ? " backlog" : "") + "\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        std::fprintf(stderr, "comdrv: watch: the session did not take the request\n");
        close(fd);
        return 2;
    }
    shown_lines s;
    s.plan = &plan;
    std::string in;
    size_t at = 0;
    bool status_seen = false;
    static char buf[256 * 1024];
    for (;;) {
        if (status_seen && !wait_for_more(fd, s))
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        if (!status_seen) {
            if (in[0] != '0') {
                // Refused: the rest is the reason.
                for (;;) {
                    n = recv(fd, buf, sizeof buf, 0);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                        break;
                    in.append(buf, static_cast<size_t>(n));
                }
                std::fwrite(in.data() + 1, 1, in.size() - 1, stderr);
                close(fd);
                return 2;
            }
            status_seen = true;
            at = 1;
        }
        while (in.size() - at >= watch_head_size) {
            const char* head = in.data() + at;
            uint32_t count;
            int64_t when;
            std::memcpy(&count, head + 4, sizeof count);
            std::memcpy(&when, head + 8, sizeof when);
            if (in.size() - at - watch_head_size < count)
                break;
            if (head[0] == '#') {
                show_event(s, when, head + watch_head_size, count);
                at += watch_head_size + count;
                continue;
            }
            if (head[0] == 'e') {
                end_hex_line(s);
                write_all(s.out.data(), s.out.size());
                close(fd);
                return 0;
            }
            show(s, head[0], when, head + watch_head_size, count);
            at += watch_head_size + count;
        }
        in.erase(0, at);
        at = 0;
        if (!write_all(s.out.data(), s.out.size())) {
            close(fd);
            return 1;
        }
        s.out.clear();
    }
    close(fd);
    end_hex_line(s);
    write_all(s.out.data(), s.out.size());
    if (!status_seen) {
        std::fprintf(stderr, "comdrv: watch: the session gave no answer\n");
        return 2;
    }
    std::fprintf(stderr,
                 "comdrv: watch: dropped by the session: this watch fell %zu KiB behind the "
                 "line (or the session was ended)\n",
                 watch_bound / 1024);
    return 1;
}
