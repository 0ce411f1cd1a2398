// The held port: a connection to the hold's control socket, attached as
// the one who types. What the hold received comes in its records (the
// watch's form): the bytes of each become received bytes, a note becomes a
// line of its own among them, and the port's loss or the hold's end is a
// hang-up, after which the driver looks for the hold again as for any
// lost port (never for the device itself). What is sent goes to the hold
// as it is, which hands it to the line.
#include "comdrv/control/held.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "comdrv/control/control_access.h"
#include "comdrv/control/control_attach.h"
#include "comdrv/control/control_path.h"
#include "comdrv/control/control_watch.h"
#include "comdrv/control/held_port.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/port_access.h"

namespace {

constexpr int answer_time_ms = 2000;

// The number of the port last attached, for a reopen (a loopback plug's
// socket is named by it).
unsigned attached_number;

int connect_to(const control_dir_handle& dir, const std::string& name)
{
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        !control_trusts(dir, st.st_uid))
        return -1;
    std::string address = control_address(dir, name);
    if (address.empty())
        return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address.data(), address.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    uid_t peer = 0;
    pid_t pid = 0;
    // The one who listens is the socket's owner: nobody else took its
    // name meanwhile.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        !control_peer(fd, peer, pid) || peer != st.st_uid) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& text)
{
    for (size_t at = 0; at < text.size();) {
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// The answer after its status byte, to its end.
std::string refusal(int fd)
{
    std::string text;
    char buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, answer_time_ms) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // "comdrv: port N: " goes: the driver says whose port it is.
    size_t colon = text.find(": ", text.find(": ") + 2);
    return colon != std::string::npos && text.rfind("comdrv: ", 0) == 0 ? text.substr(colon + 2)
                                                                        : text;
}

void* attach(const port_entry& entry, unsigned number, bool& held, std::string& error)
{
    held = false;
    int fd = held_connect(number, entry);
    if (fd < 0)
        return nullptr;
    std::string request = "attach held since";
    if (entry.replay_lines > 0)
        request += " replay=" + std::to_string(entry.replay_lines);
    char status = 0;
    pollfd p{fd, POLLIN, 0};
    if (!send_all(fd, request + "\n") || poll(&p, 1, answer_time_ms) <= 0 ||
        recv(fd, &status, 1, 0) != 1) {
        close(fd);
        return nullptr;
    }
    if (status != '0') {
        std::string why = refusal(fd);
        close(fd);
        // A session answers that it is no hold: the port is its own.
        if (why.find("not held") != std::string::npos)
            return nullptr;
        held = true;
        error = "held by comdrv hold: " + why;
        return nullptr;
    }
    held = true;
    auto* h = new (std::nothrow) held_port;
    if (h == nullptr) {
        close(fd);
        error = "out of memory";
        return nullptr;
    }
    h->fd = fd;
    h->number = number;
    h->entry = entry;
    attached_number = number;
    return h;
}

void* held_open(const port_entry& entry, const open_context&, std::string& error, int)
{
    bool held = false;
    void* h = attach(entry, attached_number, held, error);
    if (h == nullptr && error.empty())
        error = "no hold serves the port";
    return h;
}

// Takes what the hold sent, at most n - 2 bytes of it, so that what it
// gives (a note's line ends added, the records' heads taken out) fits
// in n.
long held_read(void* port, uint8_t* buf, size_t n)
{
    auto* h = static_cast<held_port*>(port);
    if (h->ended || n < 4) {
        if (h->ended)
            errno = EIO;
        return h->ended ? -1 : 0;
    }
    uint8_t in[16384];
    size_t ask = std::min(n - 2, sizeof in);
    ssize_t got = recv(h->fd, in, ask, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (got <= 0) {
        errno = EIO;
        return -1;
    }
    size_t out = 0;
    for (size_t at = 0; at < static_cast<size_t>(got) && !h->ended;) {
        if (h->head_got < watch_head_size) {
            size_t k = std::min(watch_head_size - h->head_got, static_cast<size_t>(got) - at);
            std::memcpy(h->head + h->head_got, in + at, k);
            h->head_got += k;
            at += k;
            if (h->head_got < watch_head_size)
                break;
            h->kind = static_cast<char>(h->head[0]);
            std::memcpy(&h->left, h->head + 4, sizeof h->left);
            if (h->kind == attach_lost || h->kind == 'e')
                h->ended = true;
            if (h->kind == attach_note) {
                std::memcpy(buf + out, "\r\n", 2);
                out += 2;
            }
        }
        size_t k = std::min<size_t>(h->left, static_cast<size_t>(got) - at);
        if (h->kind == 'r' || h->kind == attach_note) {
            std::memcpy(buf + out, in + at, k);
            out += k;
        }
        at += k;
        h->left -= static_cast<uint32_t>(k);
        if (h->left == 0) {
            if (h->kind == attach_note) {
                std::memcpy(buf + out, "\r\n", 2);
                out += 2;
            }
            h->head_got = 0;
        }
    }
    if (out == 0 && h->ended) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(out);
}

long held_write(void* port, const uint8_t* buf, size_t n)
{
    auto* h = static_cast<held_port*>(port);
    ssize_t sent = send(h->fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 0;
    if (sent < 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<long>(sent);
}

int held_cts(void*)
{
    return 1;
}

int held_fd(void* port)
{
    return static_cast<held_port*>(port)->fd;
}

void held_close(void* port)
{
    auto* h = static_cast<held_port*>(port);
    close(h->fd);
    delete h;
}

// The hold never waits for its clients; what it cannot pass on it says.
int held_pauses_sender(void*)
{
    return 1;
}

}  // namespace

// The user's own hold of the port, else, for a port another user can
// hold too (not a loopback plug, each session's own), the service's.
int held_connect(unsigned number, const port_entry& entry)
{
    std::string name = control_name(number, entry);
    control_dir_handle dir;
    std::string ignored;
    int fd = -1;
    if (control_dir_open(false, dir, ignored))
        fd = connect_to(dir, name);
    if (fd < 0 && entry.kind != port_kind::loop) {
        control_dir_handle served;
        if (control_service_dir_open(served, ignored, nullptr) && !control_same_dir(dir, served))
            fd = connect_to(served, name);
        control_dir_close(served);
    }
    control_dir_close(dir);
    return fd;
}

void* held_attach(const port_entry& entry, unsigned number, bool& held, std::string& error)
{
    return attach(entry, number, held, error);
}

// The line's settings, its modem lines, its BREAK, its RS-485 mode, its
// queues, its counts and its record are the hold's: a request for them goes on to the hold
// (held_control.cpp).
const port_ops held_port_ops = {"held",
                                held_open,
                                held_read,
                                held_write,
                                held_cts,
                                held_fd,
                                held_close,
                                nullptr,
                                held_pauses_sender,
                                nullptr,
                                held_configure,
                                held_modem_lines,
                                held_set_line,
                                nullptr,
                                nullptr,
                                nullptr,
                                nullptr,
                                held_break,
                                held_set_rs485,
                                nullptr,
                                held_record_request,
                                held_record_request};

void held_serve()
{
    comdrv_on_hold(held_attach, &held_port_ops);
}
