// A serial console behind a plain telnet server: a console server, qemu's
// -serial telnet:, ser2net's telnet accepter without RFC 2217.
//
// Binary mode both ways and suppress go-ahead carry every byte value a
// character at a time; the server's offer to echo is taken (a console
// server offers it so that its client does not echo by itself), this end
// never echoes. The line's settings are the server's: there is no
// COM-PORT-CONTROL here, and a BREAK is telnet's own IAC BRK, which the
// server turns into a BREAK on its line of its own length.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/kinds/telnet_link.h"

namespace {

constexpr uint8_t opt_echo = 1;
// The options' answers are waited for at open at most this long: many
// console servers (qemu's among them) offer their options and never answer
// a client's. Nothing depends on them having come: until binary mode is
// agreed each side sends a CR as telnet's CR NUL, which the other takes.
constexpr int negotiate_longest_ms = 250;

bool basics_settled(void* link)
{
    return telnet_link_basics_settled(*static_cast<telnet_link*>(link));
}

void* telnet_open(const port_entry& entry, const open_context& context, std::string& error,
                  int timeout_ms)
{
    auto* port = new (std::nothrow) telnet_link;
    if (port == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    telnet_link& l = *port;
    long long start = 0, watched = 0;
    if (!telnet_link_connect(l, entry, context, timeout_ms, error, start, watched)) {
        delete port;
        return nullptr;
    }
    long long deadline =
        std::max(l.end.connected + std::min(timeout_ms, negotiate_longest_ms), watched);
    telnet_codec& t = l.telnet;
    t.offer_us[opt_binary] = t.offer_us[opt_sga] = true;
    t.accept_him[opt_binary] = t.accept_him[opt_sga] = t.accept_him[opt_echo] = true;
    telnet_link_request_basics(l);
    if (!telnet_link_negotiate(l, watched, deadline, basics_settled, &l, error)) {
        telnet_link_close(l);
        delete port;
        return nullptr;
    }
    return port;
}

telnet_link& link_of(void* p)
{
    return *static_cast<telnet_link*>(p);
}

long telnet_read(void* p, uint8_t* buf, size_t n)
{
    return telnet_link_read(link_of(p), buf, n);
}

long telnet_write(void* p, const uint8_t* buf, size_t n)
{
    return telnet_link_write(link_of(p), buf, n);
}

int telnet_cts(void*)
{
    return 1;
}

int telnet_fd(void* p)
{
    return link_of(p).fd;
}

void telnet_close(void* p)
{
    telnet_link_close(link_of(p));
    delete static_cast<telnet_link*>(p);
}

int telnet_holding(void* p)
{
    return telnet_link_holding(link_of(p));
}

int telnet_pauses_sender(void*)
{
    return 1;
}

int telnet_not_reading(void* p)
{
    return telnet_link_owes_too_much(link_of(p));
}

std::string telnet_break_signal(void* p, long, bool& used, std::string& note)
{
    telnet_link& l = link_of(p);
    used = true;
    telnet_break(l.telnet);
    if (!telnet_link_pay(l))
        return std::strerror(errno);
    note = "BREAK sent as telnet IAC BRK (its length is the server's)";
    return {};
}

}  // namespace

// Bytes and a BREAK: the settings and the modem lines of the server's
// port are out of reach.
const port_ops telnet_port_ops = {"telnet",     telnet_open,    telnet_read,
                                  telnet_write, telnet_cts,     telnet_fd,
                                  telnet_close, telnet_holding, telnet_pauses_sender,
                                  nullptr,      nullptr,        nullptr,
                                  nullptr,      nullptr,        telnet_not_reading,
                                  nullptr,      nullptr,        telnet_break_signal};
