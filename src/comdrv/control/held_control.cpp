// Line control of a held port, and its record: the session asks the hold,
// as `comdrv N` would, over a connection of its own to the hold's control
// socket, and gives back the hold's answer. The hold answers at once for a port of
// its own; one whose far end answers later (RFC 2217) takes at most the
// far end's time, which the session waits for.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "comdrv/control/control_request.h"
#include "comdrv/control/held_port.h"
#include "comdrv/table/line_controls.h"
#include "os/clock.h"

namespace {

// The far end's time to answer, and a little more for the hold itself.
constexpr int hold_answer_ms = control_answer_wait_ms + 1000;

// The hold's answer to `request`: its status (0, 1, 2), and its lines
// without the "comdrv: port N: " each begins with; -1 when it gave none
// within `time_ms`.
int ask(const held_port& h, const std::string& request, std::string& text, int time_ms)
{
    text.clear();
    int fd = held_connect(h.number, h.entry);
    if (fd < 0) {
        text = "the hold does not answer";
        return -1;
    }
    std::string line = request + "\n";
    std::string reply;
    bool sent =
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    long long until = now_ms() + time_ms;
    while (sent) {
        long long left = until - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[1024];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sent = n == 0;
            break;
        }
        // An answer is a few lines: more is not the hold's.
        if (reply.size() + static_cast<size_t>(n) > 16384)
            break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!sent || reply.empty() || reply[0] < '0' || reply[0] > '2') {
        text = "the hold does not answer";
        return -1;
    }
    for (size_t at = 1; at < reply.size();) {
        size_t end = reply.find('\n', at);
        if (end == std::string::npos)
            end = reply.size();
        std::string one = reply.substr(at, end - at);
        at = end + 1;
        size_t colon = one.find(": ", one.find(": ") + 2);
        if (one.rfind("comdrv: ", 0) == 0 && colon != std::string::npos)
            one.erase(0, colon + 2);
        if (!one.empty())
            text += (text.empty() ? "" : "\n") + one;
    }
    return reply[0] - '0';
}

std::string frame_text(const port_entry& e)
{
    return std::string{char('0' + e.data_bits), e.parity, char('0' + e.stop_bits)};
}

// The line settings that `change` sets, as an entry writes them.
std::string line_settings(const port_entry& change)
{
    std::string text;
    auto add = [&text](const std::string& s) { text += (text.empty() ? "" : ",") + s; };
    if (change.speed > 0)
        add(std::to_string(change.speed));
    if (change.data_bits != 0)
        add(frame_text(change));
    switch (change.flow) {
    case flow_control::none: add("none"); break;
    case flow_control::rtscts: add("rtscts"); break;
    case flow_control::xonxoff: add("xonxoff"); break;
    case flow_control::unset: break;
    }
    return text;
}

// One modem line's state in the hold's answer ("CTS on"): its bit is set
// in `lines` when on and in `known` when on or off.
void take_state(const std::string& answer, const char* name, unsigned bit, unsigned& lines,
                unsigned& known)
{
    std::string key = std::string(name) + " ";
    size_t at = answer.find(key);
    if (at == std::string::npos)
        return;
    std::string state = answer.substr(at + key.size(), 3);
    if (state.rfind("on", 0) == 0) {
        lines |= bit;
        known |= bit;
    } else if (state == "off") {
        known |= bit;
    }
}

}  // namespace

std::string held_configure(void* port, const port_entry& change, std::string& text)
{
    const auto& h = *static_cast<const held_port*>(port);
    std::string answer;
    int status = ask(h, "set " + line_settings(change), answer, hold_answer_ms);
    if (status != 0)
        return answer.empty() ? "the hold refused the settings" : answer;
    text = answer;
    return {};
}

std::string held_modem_lines(void* port, unsigned& lines, unsigned& known)
{
    const auto& h = *static_cast<const held_port*>(port);
    std::string answer;
    lines = known = 0;
    if (ask(h, "lines", answer, hold_answer_ms) != 0)
        return answer;
    take_state(answer, "CTS", TIOCM_CTS, lines, known);
    take_state(answer, "DSR", TIOCM_DSR, lines, known);
    take_state(answer, "DCD", TIOCM_CD, lines, known);
    take_state(answer, "RI", TIOCM_RI, lines, known);
    take_state(answer, "DTR", TIOCM_DTR, lines, known);
    take_state(answer, "RTS", TIOCM_RTS, lines, known);
    return {};
}

std::string held_set_line(void* port, unsigned line, bool on)
{
    const auto& h = *static_cast<const held_port*>(port);
    std::string answer;
    std::string request = std::string(line == TIOCM_DTR ? "dtr" : "rts") + (on ? " on" : " off");
    return ask(h, request, answer, hold_answer_ms) == 0 ? std::string() : answer;
}

// The hold times the BREAK: the answer comes once it ended.
std::string held_break(void* port, long ms, bool& used, std::string& note)
{
    const auto& h = *static_cast<const held_port*>(port);
    used = true;
    std::string answer;
    int status =
        ask(h, "break " + std::to_string(ms), answer, static_cast<int>(ms) + hold_answer_ms);
    if (status != 0)
        return answer;
    note = answer;
    return {};
}

// The RS-485 mode is the hold's device's: the hold sets it, and keeps it
// for its next opens.
std::string held_set_rs485(void* port, const rs485_mode& mode, std::string& took)
{
    const auto& h = *static_cast<const held_port*>(port);
    std::string asked = rs485_text(mode);
    std::string answer;
    int status = ask(h, "set " + asked, answer, hold_answer_ms);
    if (status != 0) {
        std::string said = asked + " not set: ";
        return answer.rfind(said, 0) == 0 ? answer.substr(said.size()) : answer;
    }
    const std::string device_took = "the device took ";
    size_t at = answer.find(device_took);
    if (at != std::string::npos)
        took =
            answer.substr(at + device_took.size(), answer.find('\n', at) - at - device_took.size());
    return {};
}

// The record, the queues and the counts are the hold's: its record's
// settings and file, a flush and the stats are asked of it.
int held_record_request(void* port, const std::string& request, std::string& text)
{
    const auto& h = *static_cast<const held_port*>(port);
    int status = ask(h, request, text, hold_answer_ms);
    return status < 0 ? 2 : status;
}
