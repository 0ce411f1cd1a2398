/*
 * Opens a TCP connection within one overall deadline, then moves bytes over it and judges whether
 * its end was the server's refusal. net_connect resolves the host, then tries the addresses in
 * turn until one connects. The rest works on the connection: non-blocking reads and writes, a
 * buffer for early data, and tests of whether all the server said was one line of text. Lookups
 * that outlive their deadline and recent late refusals stay in two file-wide vectors without a
 * lock, so calls that reach them must not overlap.
 */
#include "comdrv/kinds/net_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "os/clock.h"

namespace {

// A deadline already past gives 0, never a negative number, which poll would take as wait forever.
int left_ms(long long deadline)
{
    long long left = deadline - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A name lookup runs in the C library's own thread, so that a slow or dead
// name server cannot hold the program past the time limit. A lookup still
// running when the limit is reached cannot always be cancelled; it is then
// kept here until it ends, because the library still writes into it.
struct lookup {
    gaicb request{};
    addrinfo hints{};
    std::string host;
    std::string service;
};

// Held by pointer because the library keeps the address of each request: the vector may grow or
// shift, but the lookups themselves must not move.
std::vector<std::unique_ptr<lookup>> abandoned;

// A lookup does not free its result when destroyed, so this must run first, and only once the
// library has finished with the request.
void forget(lookup& l)
{
    if (l.request.ar_result != nullptr)
        freeaddrinfo(l.request.ar_result);
    l.request.ar_result = nullptr;
}

// Run at the start of each resolve, so finished lookups are freed by the next connection attempt
// and no timer is needed.
void reap_abandoned()
{
    for (auto it = abandoned.begin(); it != abandoned.end();) {
        if (gai_error(&(*it)->request) == EAI_INPROGRESS) {
            ++it;
            continue;
        }
        forget(**it);
        it = abandoned.erase(it);
    }
}

// For EAI_SYSTEM the reason is in errno, so call this before anything else can change errno.
std::string lookup_error(int code)
{
    switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return "host not found";
    case EAI_SYSTEM: return std::strerror(errno);
    default: return gai_strerror(code);
    }
}

// The addresses of host, or nullptr with `error` set.
addrinfo* resolve(const std::string& host, const std::string& service, long long deadline,
                  std::string& error)
{
    reap_abandoned();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // An address written as such needs no name server.
    int code = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (code == 0)
        return found;
    // With AI_NUMERICHOST, EAI_NONAME means the text is not a numeric address, so it goes on to a
    // real lookup; other codes are final.
    if (code != EAI_NONAME) {
        error = lookup_error(code);
        return nullptr;
    }

    auto l = std::make_unique<lookup>();
    l->host = host;
    l->service = service;
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    // The request points into the lookup's own strings and hints, not the caller's, since it may
    // outlive this call.
    l->request.ar_name = l->host.c_str();
    l->request.ar_service = l->service.c_str();
    l->request.ar_request = &l->hints;
    gaicb* list[] = {&l->request};
    code = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (code != 0) {
        error = lookup_error(code);
        return nullptr;
    }
    for (;;) {
        code = gai_error(&l->request);
        if (code != EAI_INPROGRESS)
            break;
        int left = left_ms(deadline);
        if (left == 0)
            break;
        // The wait is split into seconds and nanoseconds: 2500 ms left becomes 2 s and 500000000
        // ns. The result of gai_suspend is not needed, because the loop asks gai_error again after
        // any wake-up.
        timespec wait{left / 1000, (left % 1000) * 1000000L};
        const gaicb* waiting[] = {&l->request};
        gai_suspend(waiting, 1, &wait);
    }
    if (code == EAI_INPROGRESS) {
        // Any answer but EAI_NOTCANCELED means the library is done with the request, so it can be
        // freed here. That includes a lookup that finished just after the last check: its result
        // is dropped and the timeout still reported.
        if (gai_cancel(&l->request) == EAI_NOTCANCELED)
            abandoned.push_back(std::move(l));
        else
            forget(*l);
        error = "host lookup timed out";
        return nullptr;
    }
    if (code != 0) {
        error = lookup_error(code);
        return nullptr;
    }
    // The list now belongs to the caller, who releases it with freeaddrinfo, as for a numeric
    // address.
    found = l->request.ar_result;
    l->request.ar_result = nullptr;
    return found;
}

// One address: a connected socket, or -1 with `error` set.
int connect_one(const addrinfo& address, long long deadline, std::string& error)
{
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int r;
    do
        r = connect(fd, address.ai_addr, address.ai_addrlen);
    while (r < 0 && errno == EINTR);
    if (r < 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    // Only a connect still in progress enters this loop. The socket turns writable when the
    // attempt ends either way, so SO_ERROR has to tell success from failure.
    while (r < 0) {
        pollfd p{fd, POLLOUT, 0};
        int n = poll(&p, 1, left_ms(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n == 0 ? "connect timed out" : std::strerror(errno);
            close(fd);
            return -1;
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            error = std::strerror(so_error);
            close(fd);
            return -1;
        }
        r = 0;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace

int net_connect(const std::string& host, const std::string& service, int timeout_ms,
                std::string& error)
{
    long long deadline = now_ms() + timeout_ms;
    addrinfo* found = resolve(host, service, deadline, error);
    if (found == nullptr)
        return -1;
    // count is the number of addresses not yet tried, this one included, so it is at least 1 when
    // divided by. With three addresses and 9000 ms left the first gets 3000 ms; if it is refused
    // at once, the second gets about 4500 ms. The last has the whole remainder.
    int count = 0;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next)
        ++count;
    int fd = -1;
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next, --count) {
        // Each address left gets its share of the time left, so one that
        // never answers does not use up the time of the others.
        long long share = now_ms() + left_ms(deadline) / count;
        fd = connect_one(*a, a->ai_next ? share : deadline, error);
    }
    freeaddrinfo(found);
    // An earlier address may have left its reason here. When all fail, the last one's reason
    // stands.
    if (fd >= 0)
        error.clear();
    return fd;
}

long net_recv(int fd, uint8_t* buf, size_t n)
{
    // A recv of zero bytes returns 0, which below would be taken for the peer closing.
    if (n == 0)
        return 0;
    for (;;) {
        ssize_t r = recv(fd, buf, n, 0);
        if (r > 0)
            return r;
        if (r == 0) {
            errno = EPIPE;
            return -1;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

long net_send(int fd, const uint8_t* buf, size_t n)
{
    for (;;) {
        ssize_t r = send(fd, buf, n, MSG_NOSIGNAL);
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

// Bytes beyond the room are dropped and the result is still true, so size a read by net_early_room
// beforehand. Bytes already handed on still count against the limit until the buffer is emptied.
bool net_early_keep(net_early& e, const uint8_t* bytes, size_t n)
{
    n = std::min(n, net_early_room(e));
    if (n == 0)
        return true;
    if (!e.data) {
        // Pages of it that are never written take no memory.
        e.data.reset(new (std::nothrow) uint8_t[e.limit]);
        if (!e.data)
            return false;
    }
    std::memcpy(e.data.get() + e.size, bytes, n);
    e.size += n;
    return true;
}

size_t net_early_take(net_early& e, uint8_t* buf, size_t n)
{
    n = std::min(n, e.size - e.at);
    if (n > 0)
        std::memcpy(buf, e.data.get() + e.at, n);
    e.at += n;
    // Starting again from zero gives back the full room, and the next keep allocates afresh.
    if (e.at == e.size) {
        e.data.reset();
        e.size = e.at = 0;
    }
    return n;
}

namespace {

// The one line of text that bytes [b, b + n) are, spaces trimmed at both
// ends (cut at `longest`); false when they are anything else.
bool one_line(const uint8_t* b, size_t n, std::string& line)
{
    constexpr size_t longest = 120;
    line.clear();
    bool ended = false;  // the line's end was seen
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = b[i];
        if (c == '\r' || c == '\n') {
            // Line ends before the first character are skipped; after it, only more line ends may
            // follow. So "\r\nbusy\r\n" passes and "busy\nlogin:" does not.
            ended = ended || !line.empty();
            continue;
        }
        if (ended || c < 0x20 || c >= 0x7f)
            return false;
        if (line.size() < longest)
            line += static_cast<char>(c);
    }
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    // A line that is empty by now makes the search return npos, which min turns into 0.
    line.erase(0, std::min(line.size(), line.find_first_not_of(' ')));
    return true;
}

// Servers that refused late, by host and service: how long after the
// connection was made their refusal ended it.
struct late_refusal {
    std::string host;
    std::string service;
    long long after_ms;
};
std::vector<late_refusal> late_refusals;
constexpr size_t late_refusals_kept = 8;

std::vector<late_refusal>::iterator late_refusal_of(const std::string& host,
                                                    const std::string& service)
{
    return std::find_if(late_refusals.begin(), late_refusals.end(), [&](const late_refusal& r) {
        return r.host == host && r.service == service;
    });
}

}  // namespace

// Only bytes not yet handed on are judged. With none kept, the line is empty and the reason comes
// from err.
bool net_refused(int err, const net_early& said, std::string& reason)
{
    std::string line;
    if (!one_line(said.data.get() + said.at, said.size - said.at, line))
        return false;
    if (!line.empty())
        reason = net_refusal_prefix + line;
    else
        reason = err == EPIPE ? "the server closed the connection" : std::strerror(err);
    return true;
}

// Connected 20 ms after start with a 5000 ms timeout, the watch ends at 20 + 50 + 40 = 110 ms. A
// refusal remembered at 200 ms moves that to 20 + 50 + 400 = 470 ms.
long long net_refusal_watch_end(const std::string& host, const std::string& service,
                                long long start, long long connected, int timeout_ms)
{
    long long end =
        std::min(start + timeout_ms, connected + net_refusal_wait_ms + 2 * (connected - start));
    auto late = late_refusal_of(host, service);
    if (late != late_refusals.end())
        end = std::max(end,
                       connected + std::min<long long>(net_late_refusal_longest_ms,
                                                       net_refusal_wait_ms + 2 * late->after_ms));
    return end;
}

void net_connection_ended(const std::string& host, const std::string& service, long long connected,
                          const net_first_words& words, int err)
{
    auto late = late_refusal_of(host, service);
    std::string line;
    // A reset, silence, or more words than were kept does not count, and clears what was
    // remembered for this server.
    bool refusal =
        err == EPIPE && !words.more && one_line(words.data, words.size, line) && !line.empty();
    if (!refusal) {
        if (late != late_refusals.end())
            late_refusals.erase(late);
        return;
    }
    long long after = now_ms() - connected;
    if (late != late_refusals.end()) {
        late->after_ms = after;
        return;
    }
    // The entry added earliest makes way; an update above keeps its place in the order.
    if (late_refusals.size() == late_refusals_kept)
        late_refusals.erase(late_refusals.begin());
    late_refusals.push_back(late_refusal{host, service, after});
}

void net_note_read(net_end_watch& w, const uint8_t* buf, long got)
{
    if (got > 0)
        net_note_words(w.words, buf, static_cast<size_t>(got));
    // A port may read again after the end, so told lets only the first failure be judged. errno is
    // saved because the calls in between may change it.
    if (got < 0 && !w.told) {
        int e = errno;
        w.told = true;
        net_connection_ended(w.host, w.service, w.connected, w.words, e);
        errno = e;
    }
}
