// The life of the driver's ports: the table's ports found by number, a
// port opened by a presence query and given up again when another is
// queried, lost when its device or connection goes and looked for until
// it comes back, closed at the end; and the driver's lines about it, said
// where they belong among the received bytes.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comdrv/connect_command.h"
#include "comdrv/driver.h"
#include "comdrv/kinds/net_connect.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/port.h"
#include "comdrv/port_access.h"
#include "os/clock.h"
#include "os/event_wait.h"

using namespace comdrv;

namespace {

constexpr int close_drain_ms = 500;
constexpr int connect_timeout_ms = 5000;
constexpr int reopen_interval_ms = 250;  // a port that went away is looked for this often
constexpr int reopen_timeout_ms = 100;
// A network port that keeps failing to come back, or comes back only to go
// at once (a server that refuses), is tried less often after the first few
// tries, down to once in this time; one that stayed up this long went away
// afresh.
constexpr unsigned reopen_quick_tries = 3;
constexpr int reopen_slowest_ms = 1000;
constexpr int reopen_steady_ms = 5000;
// A server that serves one device through several ports (ser2net's
// accepters) may still refuse it for a moment after a connection to
// another of them was given up: a network port that fails to open within
// this time of such a release is tried again every retry interval.
constexpr int release_settle_ms = 1000;
constexpr int release_retry_ms = 20;

bool table_loaded;
// A port that a hold serves: how it is attached to, and used.
port_hold_attach hold_attach;
const port_ops* hold_ops;
bool holding;  // comdrv_be_hold
void (*reopen_hook)(uint16_t number, const port_entry& entry);
port_event_listener event_listeners[4];

void tell_listeners(const port& p, bool open, const std::string& text)
{
    for (port_event_listener listener : event_listeners)
        if (listener != nullptr)
            listener(p.number, open, text);
}

// The operations of each kind of port, by port_kind.
const port_ops* kind_ops[] = {&tty_port_ops, &loop_port_ops, &tcp_port_ops, &rfc2217_port_ops,
                              &telnet_port_ops};

bool network(const port& p)
{
    return p.entry.kind == port_kind::tcp || p.entry.kind == port_kind::rfc2217 ||
           p.entry.kind == port_kind::telnet;
}

long long network_released_at = -release_settle_ms;

// Gives up a port that only a presence query opened: its device, locks
// and connection go, and a later query opens it anew.
void release(port& p)
{
    if (p.state != port_state::open && p.state != port_state::lost)
        return;
    if (p.state == port_state::open)
        p.ops->close(p.handle);
    record.discard(p.number);
    if (network(p))
        network_released_at = now_ms();
    uint16_t number = p.number;
    port_entry entry = std::move(p.entry);
    p = port{};
    p.number = number;
    p.entry = std::move(entry);
}

void (*message_out)(int handle, const char* text, size_t n);

// A presence query's failure is kept for the caller to say after its own
// message (comdrv_absent_reason).
int absent(port& p, const std::string& reason)
{
    p.absent = prefix(p) + ": " + p.entry.text + ": " + reason;
    return 0;
}

void warn_about(void* p, const std::string& text)
{
    report(*static_cast<const port*>(p), text);
}

// What a kind is given while it opens `p`: the room left in its receive
// buffer, and a line on standard error for what it has to say while the
// port first opens (a port coming back says nothing).
open_context context_for(port& p, bool first)
{
    open_context context;
    size_t used = rx_waiting(p) + p.rx.reserved;
    context.receive_room = used < rx_capacity ? rx_capacity - used : 0;
    if (first) {
        context.warn = warn_about;
        context.warn_to = &p;
        context.waited_as = &p.waited_as;
    }
    return context;
}

// The modem lines an entry sets on a kind that has none (the loopback
// plug, a socket): one line as the port first opens, as a pseudo-terminal
// gets from its kind.
void note_missing_lines(port& p)
{
    if (p.ops->set_line != nullptr)
        return;
    std::string lines = modem_settings_text(p.entry);
    if (lines.empty())
        return;
    std::string kind = p.ops->kind;
    report(p, lines + " not set: " +
                  (kind == "loop" ? std::string("the loopback plug has") : kind + " ports have") +
                  " no modem lines");
}

// How long until a port that went away is looked for again.
int reopen_delay(const port& p)
{
    if (!network(p) || p.reopen_tries < reopen_quick_tries)
        return reopen_interval_ms;
    unsigned doublings = std::min(p.reopen_tries - reopen_quick_tries + 1, 8u);
    return std::min(reopen_interval_ms << doublings, reopen_slowest_ms);
}

// The driver among what the program's waits look after, with every port
// closed at exit.
void register_with_program()
{
    wait_register(&driver_source);
    static bool at_exit_registered;
    if (!at_exit_registered) {
        at_exit_registered = true;
        std::atexit(comdrv_close_all);
    }
}

// An entry with `wait` whose device or server is not there at start: the
// port is taken as one that went away, said with the reason it did not
// open, and opens when it comes as a lost port does when it comes back.
int await(port& p, const std::string& reason)
{
    p.state = port_state::lost;
    p.awaited = true;
    p.handle = nullptr;
    p.lost_reason = reason;
    p.refusal_shown = reason;
    p.reopen_tries = 1;
    p.reopen_at = now_ms() + reopen_delay(p);
    record.start(p.number, p.entry);
    record.event(p.number, "port not there (" + reason + "); waiting for it");
    settle_quick(p);
    register_with_program();
    return 1;
}

void lose(port& p, const char* reason)
{
    // What the watch over what is read held back came before the loss.
    watch_release(p);
    p.never_back.clear();
    p.awaited = false;
    if (p.ops->identity != nullptr)
        p.never_back = p.ops->identity(p.handle, p.identity);
    p.ops->close(p.handle);
    p.handle = nullptr;
    p.state = port_state::lost;
    p.tx_count = 0;
    p.tx_refused = false;
    p.back = false;
    p.lost_reason = reason;
    p.loss_told = false;
    p.since_loss = 0;
    std::string event = std::string("port lost (") + reason + ")" +
                        (p.never_back.empty() ? "" : "; " + p.never_back);
    record.event(p.number, event);
    tell_listeners(p, false, event);
    p.reopen_tries = now_ms() - p.up_since < reopen_steady_ms ? p.reopen_tries + 1 : 1;
    p.reopen_at = now_ms() + reopen_delay(p);
    settle_quick(p);
}

// A reopen that failed: tried again later, and a server's refusal (a
// connection it closed after saying why) is shown, once while it says
// the same.
void reopen_failed(port& p, const std::string& error)
{
    p.reopen_tries++;
    p.reopen_at = now_ms() + reopen_delay(p);
    if ((error.rfind(net_refusal_prefix, 0) == 0 || error.rfind(open_not_taken_prefix, 0) == 0) &&
        error != p.refusal_shown) {
        p.refusal = p.refusal_shown = error;
        settle_quick(p);
    }
}

}  // namespace

std::vector<std::unique_ptr<port>> comdrv::ports;

namespace {

void record_nothing(uint16_t) {}
void record_entry_nothing(uint16_t, const port_entry&) {}
void record_text_nothing(uint16_t, const std::string&) {}
void record_count_nothing(uint16_t, size_t) {}
void record_end_nothing(uint16_t, const char*) {}
const int record_no_news = 0;
bool record_news_nothing(uint16_t)
{
    return false;
}
std::string record_take_nothing(uint16_t)
{
    return {};
}

}  // namespace

port_record_hooks comdrv::record = {record_entry_nothing, record_text_nothing, record_count_nothing,
                                    record_entry_nothing, record_end_nothing,  record_nothing,
                                    &record_no_news,      record_news_nothing, record_take_nothing};
port_read_watch comdrv::read_watch = {0, nullptr, nullptr, nullptr};

port* comdrv::find(uint16_t number)
{
    if (!table_loaded) {
        table_loaded = true;
        table_origin origin;
        for (auto& entry : comdrv_table(&origin)) {
            ports.push_back(std::make_unique<port>());
            ports.back()->number = static_cast<uint16_t>(ports.size() - 1);
            ports.back()->entry = entry;
        }
        // A name the port file may not give: said once, on standard error.
        for (const std::string& note : origin.notes)
            write_message(2, "comdrv: " + note + "\n");
    }
    return number < ports.size() ? ports[number].get() : nullptr;
}

void comdrv::write_message(int handle, const std::string& line)
{
    if (message_out != nullptr) {
        message_out(handle, line.data(), line.size());
        return;
    }
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(handle, line.data() + done, line.size() - done);
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            done += static_cast<size_t>(n);
    }
}

std::string comdrv::prefix(const port& p)
{
    return comdrv_port_prefix(p.number);
}

void comdrv::report(const port& p, const std::string& reason)
{
    write_message(2, prefix(p) + ": " + p.entry.text + ": " + reason + "\n");
}

// A line of the driver's on the screen, among the received bytes.
void comdrv::say(const port& p, const std::string& text)
{
    write_message(1, "\n" + prefix(p) + text + "\n");
}

void comdrv::lose_on_error(port& p)
{
    int e = errno;
    lose(p, e == 0 || e == EIO ? "hung up"
            : e == EPIPE       ? "the server closed the connection"
                               : std::strerror(e));
}

// Looks for a port that went away, by the same entry and settings.
void comdrv::try_reopen(port& p)
{
    if (p.state != port_state::lost || now_ms() < p.reopen_at || !p.never_back.empty())
        return;
    std::string error;
    // What a kind says while a port first opens is said when a port that
    // was waited for comes.
    open_context context = context_for(p, p.awaited);
    p.handle = p.ops->reopen != nullptr && !p.awaited
                   ? p.ops->reopen(p.entry, p.identity, context, error, reopen_timeout_ms)
                   : p.ops->open(p.entry, context, error, reopen_timeout_ms);
    if (p.handle == nullptr) {
        reopen_failed(p, error);
        return;
    }
    p.up_since = now_ms();
    p.refusal_shown.clear();
    p.waited_as.clear();
    if (p.awaited)
        note_missing_lines(p);
    p.state = port_state::open;
    p.opened++;
    p.back = true;
    // Keys dropped while it is gone next time are said again.
    if (!p.stalled)
        p.stall_reported = false;
    record.event(p.number, p.awaited ? "port there" : "port back");
    tell_listeners(p, true, p.awaited ? "port there" : "port back");
    port_opened(p, p.awaited);
    settle_quick(p);
    if (reopen_hook != nullptr)
        reopen_hook(p.number, p.entry);
}

void comdrv::say_lost(const port& p)
{
    if (p.awaited) {
        say(p, ": " + p.entry.text + ": " + p.lost_reason + "; waiting for it");
        return;
    }
    say(p, " lost (" + p.lost_reason + "); " +
               (p.never_back.empty() ? "waiting for it to come back" : p.never_back));
    // alert=bell: the terminal's bell with the line.
    if (p.entry.alert_bell)
        write_message(1, "\a");
}

// Shows what happened to the port since the loop last looked. A loss is
// shown where it happened in the stream: after the bytes received before it.
void comdrv::announce(port& p)
{
    bool loss_waits = !p.lost_reason.empty() && rx_waiting(p) > p.since_loss;
    if (!p.lost_reason.empty() && !loss_waits) {
        if (!p.loss_told)
            say_lost(p);
        p.lost_reason.clear();
    }
    if (!p.refusal.empty() && !loss_waits && p.lost_reason.empty()) {
        if (p.refusal.rfind(open_not_taken_prefix, 0) == 0)
            say(p, ": " + p.entry.text + ": " + p.refusal + "; waiting for it");
        else
            say(p, " " + p.refusal + "; trying again");
        p.refusal.clear();
    }
    if (p.back && !loss_waits) {
        say(p, p.awaited ? " is there" : " is back");
        if (p.entry.alert_bell)
            write_message(1, "\a");
        p.back = false;
        p.awaited = false;
    }
    if (p.rx_dropped > 0) {
        std::string lost =
            std::to_string(p.rx_dropped) + " received bytes lost, the receive buffer was full";
        say(p, ": " + lost);
        record.event(p.number, lost);
        p.counted.lost += p.rx_dropped;
        p.rx_dropped = 0;
    }
    if (record_has_news(p.number))
        say(p, ": " + record.take_news(p.number));
    if (connect_output_due(p))
        connect_output_show(p);
    settle_quick(p);
}

bool comdrv::has_news(const port& p)
{
    return !p.lost_reason.empty() || p.back || p.rx_dropped > 0 || !p.refusal.empty() ||
           p.reads_held || record_has_news(p.number) || connect_output_due(p);
}

int comdrv_has_port(uint16_t number)
{
    return find(number) != nullptr ? 1 : 0;
}

long comdrv_port_named(const std::string& name)
{
    find(0);
    for (const auto& p : ports)
        if (!name.empty() && p->entry.name == name)
            return p->number;
    return -1;
}

int comdrv_present(uint16_t number)
{
    port* p = find(number);
    // Only the port in use is held: what a query of another one opened is
    // given up first.
    for (auto& other : ports)
        if (other.get() != p && !other->used)
            release(*other);
    if (p == nullptr)
        return 0;
    if (p->state == port_state::unopened) {
        p->state = port_state::failed;
        if (!p->entry.error.empty())
            return absent(*p, p->entry.error);
        if (holding)
            p->entry.wait = true;
        p->ops = kind_ops[static_cast<size_t>(p->entry.kind)];
        if (!rx_allocate(p->rx))
            return absent(*p, "out of memory");
        std::string error;
        open_context context = context_for(*p, true);
        // A port that a hold serves is used through the hold; its record
        // is the hold's.
        bool held = false;
        if (!holding && hold_attach != nullptr)
            p->handle = hold_attach(p->entry, p->number, held, error);
        if (held && p->handle == nullptr) {
            p->rx.data.reset();
            return absent(*p, error);
        }
        if (held) {
            p->ops = hold_ops;
            p->entry.log.clear();
        }
        while (p->handle == nullptr) {
            p->handle = p->ops->open(p->entry, context, error, connect_timeout_ms);
            if (p->handle != nullptr || !network(*p) ||
                now_ms() - network_released_at >= release_settle_ms)
                break;
            poll(nullptr, 0, release_retry_ms);
        }
        if (p->handle == nullptr) {
            if (p->entry.wait)
                return await(*p, error);
            p->rx.data.reset();
            return absent(*p, error);
        }
        p->state = port_state::open;
        p->opened++;
        p->up_since = now_ms();
        p->waited_as.clear();
        note_missing_lines(*p);
        record.start(p->number, p->entry);
        port_opened(*p, true);
        settle_quick(*p);
        register_with_program();
    }
    return p->state == port_state::open || p->state == port_state::lost;
}

std::string comdrv_absent_reason(uint16_t number)
{
    if (port* p = find(number))
        return p->absent;
    std::string no_entry = comdrv_port_prefix(number) + ": no such port: ";
    if (ports.empty())
        return no_entry + comdrv_table_empty_reason();
    return no_entry + "the table has ports 0 to " + std::to_string(ports.size() - 1) +
           " (comdrv lists them)";
}

void comdrv_on_hold(port_hold_attach attach, const port_ops* ops)
{
    hold_attach = attach;
    hold_ops = ops;
}

void comdrv_on_record(const port_record_hooks& hooks)
{
    record = hooks;
}

void comdrv_on_read_watch(const port_read_watch& watch)
{
    read_watch = watch;
}

void comdrv_port_news(uint16_t number)
{
    if (port* p = find(number))
        settle_quick(*p);
}

void comdrv_on_message(void (*write)(int handle, const char* text, size_t n))
{
    message_out = write;
}

void comdrv_be_hold()
{
    holding = true;
}

void comdrv_use_kind(port_kind kind, const port_ops* ops)
{
    kind_ops[static_cast<size_t>(kind)] = ops;
}

void comdrv_on_reopen(void (*hook)(uint16_t number, const port_entry& entry))
{
    reopen_hook = hook;
}

void comdrv_on_port_event(port_event_listener listener)
{
    for (port_event_listener& slot : event_listeners)
        if (slot == listener)
            return;
    for (port_event_listener& slot : event_listeners)
        if (slot == nullptr) {
            slot = listener;
            return;
        }
}

void comdrv_close_all()
{
    long long deadline = now_ms() + close_drain_ms;
    for (auto& p : ports) {
        if (p->state != port_state::open)
            continue;
        flush(*p);
        int fd = p->ops->fd(p->handle);
        while (p->state == port_state::open && p->tx_count > 0 && fd >= 0) {
            long long left = deadline - now_ms();
            if (left <= 0)
                break;
            pollfd out{fd, POLLOUT, 0};
            if (poll(&out, 1, static_cast<int>(left)) <= 0)
                break;
            flush(*p);
        }
        if (p->state == port_state::open) {
            p->ops->close(p->handle);
            p->handle = nullptr;
            p->state = port_state::failed;
            settle_quick(*p);
        }
    }
    connect_commands_end();
    // The record ends after the last bytes sent.
    for (auto& p : ports)
        record.end(p->number, nullptr);
}
