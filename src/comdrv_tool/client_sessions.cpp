// The sessions of this user. Each is asked who it is ("session", which a
// session answers at once, before any request it is running), and its PID
// comes from the kernel (SO_PEERCRED), not from its word.
#include "comdrv_tool/client_sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comdrv/control/control_access.h"
#include "os/clock.h"

namespace {

// How long a session gets to say who it is.
constexpr int who_time_ms = 2000;
// How long a connect waits for room when the session's queue is full.
constexpr int connect_time_ms = 5000;

// The PID at the other end when it is of user `owner`, else 0.
pid_t peer_of(int fd, uid_t owner)
{
    uid_t uid = 0;
    pid_t pid = 0;
    return control_peer(fd, uid, pid) && uid == owner ? pid : 0;
}

}  // namespace

std::string control_printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

int control_connect(const control_dir_handle& dir, const std::string& name, bool& gone,
                    std::string& error)
{
    gone = false;
    std::string path = dir.path + "/" + name;
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            gone = true;
        else
            error = path + ": " + std::strerror(errno);
        return -1;
    }
    if (!S_ISSOCK(st.st_mode) || !control_trusts(dir, st.st_uid)) {
        error = path + (dir.service ? " is not the service's control socket; not used"
                                    : " is not this user's control socket; not used");
        return -1;
    }
    std::string address = control_address(dir, name);
    if (address.empty()) {
        error = path + ": path too long for a socket";
        return -1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    timeval limit{connect_time_ms / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        if (e == ECONNREFUSED || e == ENOENT) {
            // Left by a session that ended without removing it.
            gone = true;
            control_probe(dir, name, true);
        } else if (e == EAGAIN || e == EWOULDBLOCK) {
            error = "the session is busy (its queue is full); try again";
        } else {
            error = path + ": " + std::strerror(e);
        }
        return -1;
    }
    // The one who listens is the socket's owner: nobody else took its
    // name meanwhile.
    if (peer_of(fd, st.st_uid) == 0) {
        close(fd);
        error = path + (dir.service ? ": the hold there is not the service's; not used"
                                    : ": the session there is not this user's; not used");
        return -1;
    }
    return fd;
}

int control_exchange(int fd, const std::string& request, std::string& reply, int time_ms)
{
    std::string line = request + "\n";
    // A session that turns the client away (busy) answers and closes
    // without reading: its answer is read all the same.
    bool sent =
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
    long long deadline = now_ms() + time_ms;
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A session that closes before it read the request resets the
        // connection after its answer.
        if (n < 0)
            return errno == ECONNRESET && !reply.empty() ? 0 : -1;
        if (n == 0)
            return sent || !reply.empty() ? 0 : -1;
        reply.append(buf, static_cast<size_t>(n));
    }
}

std::vector<control_session> control_sessions(const control_dir_handle& dir)
{
    std::vector<control_session> found;
    for (const std::string& name : control_names(dir, "")) {
        bool gone = false;
        std::string error;
        int fd = control_connect(dir, name, gone, error);
        if (fd < 0)
            continue;
        control_session s;
        s.name = name;
        uid_t uid = 0;
        control_peer(fd, uid, s.pid);
        std::string reply;
        // "0PORT\tDEVICE\tIDENTITY[\tGONE]\n"
        if (control_exchange(fd, "session", reply, who_time_ms) == 0 && reply.size() > 2 &&
            reply[0] == '0') {
            size_t tab = reply.find('\t');
            std::string port = reply.substr(1, tab == std::string::npos ? 0 : tab - 1);
            if (!port.empty() && port.size() <= 5 &&
                port.find_first_not_of("0123456789") == std::string::npos) {
                s.port = std::stoi(port);
                s.device = reply.substr(tab + 1);
                if (!s.device.empty() && s.device.back() == '\n')
                    s.device.pop_back();
                size_t second = s.device.find('\t');
                if (second != std::string::npos) {
                    s.identity = s.device.substr(second + 1);
                    s.device.erase(second);
                }
                size_t third = s.identity.find('\t');
                if (third != std::string::npos) {
                    s.gone = s.identity.substr(third + 1);
                    size_t fourth = s.gone.find('\t');
                    if (fourth != std::string::npos) {
                        s.hold = s.gone.substr(fourth + 1) == "hold";
                        s.gone.erase(fourth);
                    }
                    s.identity.erase(third);
                }
            }
        } else if (reply.size() > 1 && reply[0] == '2') {
            // Turned away (busy): the session's own line.
            s.refused = reply.substr(1);
            if (s.refused.back() == '\n')
                s.refused.pop_back();
        }
        close(fd);
        found.push_back(s);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.port != b.port ? (a.port >= 0 && (b.port < 0 || a.port < b.port)) : a.pid < b.pid;
    });
    return found;
}

std::vector<control_session> control_service_sessions(const control_dir_handle& own,
                                                      control_dir_handle& dir)
{
    std::string ignored;
    if (!control_service_dir_open(dir, ignored, nullptr))
        return {};
    // The service's directory may be this user's own (the service's user
    // asking): its sessions are not told twice.
    if (control_same_dir(own, dir)) {
        control_dir_close(dir);
        return {};
    }
    std::vector<control_session> found = control_sessions(dir);
    for (control_session& s : found)
        s.service = true;
    return found;
}

int control_list_sessions()
{
    control_dir_handle dir;
    std::string error;
    bool missing = false;
    if (!control_dir_open(false, dir, error, &missing) && !missing) {
        std::fprintf(stderr, "comdrv: %s\n", error.c_str());
        return 2;
    }
    std::vector<control_session> sessions;
    if (dir.fd >= 0)
        sessions = control_sessions(dir);
    control_dir_handle served;
    for (control_session& s : control_service_sessions(dir, served))
        sessions.push_back(s);
    std::string served_path = served.path;
    control_dir_close(served);
    control_dir_close(dir);
    if (sessions.empty()) {
        std::printf("no solkav session of this user is running\n");
        return 0;
    }
    std::vector<std::string> ports, pids;
    size_t port_width = 4, pid_width = 3;
    for (const control_session& s : sessions) {
        ports.push_back(s.port >= 0 ? std::to_string(s.port) : "?");
        pids.push_back(s.pid > 0 ? std::to_string(s.pid) : "?");
        port_width = std::max(port_width, ports.back().size());
        pid_width = std::max(pid_width, pids.back().size());
    }
    std::printf("%-*s  %-*s  %s\n", int(port_width), "PORT", int(pid_width), "PID", "DEVICE");
    for (size_t i = 0; i < sessions.size(); ++i) {
        const control_session& s = sessions[i];
        std::string device = s.port < 0 ? "(did not say which)" : control_printable(s.device);
        // A port that hung up for good names no device any more: its
        // number may be another program's by now.
        if (s.port >= 0 && s.gone == "lost")
            device = "lost (was " + device + ")";
        else if (s.port >= 0 && s.gone == "waiting")
            device += " (lost; waiting for it)";
        else if (s.port >= 0 && s.gone == "awaited")
            device += " (not there yet; waiting for it)";
        else if (s.port >= 0 && !s.gone.empty())
            device += " (" + control_printable(s.gone) + ")";
        if (s.service)
            device += " (the service's hold, " + control_printable(served_path) + ")";
        std::printf("%-*s  %-*s  %s\n", int(port_width), ports[i].c_str(), int(pid_width),
                    pids[i].c_str(), device.c_str());
    }
    return 0;
}
