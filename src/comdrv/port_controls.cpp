// The line's own controls as the driver keeps them: the RS-485 mode set at
// every open, the onconnect= command made due, the counts of what crossed
// the line (comdrv stats), and what waits dropped (comdrv flush).
#include <algorithm>
#include <ctime>
#include <string>

#include "comdrv/connect_command.h"
#include "comdrv/kinds/port_kind.h"
#include "comdrv/port.h"
#include "comdrv/port_access.h"
#include "comdrv/table/line_controls.h"
#include "os/clock.h"

using namespace comdrv;

namespace {

std::string wall_text(long long ms)
{
    time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string no_rs485(const port& p)
{
    std::string kind = p.ops->kind;
    if (kind == "loop")
        return "the loopback plug has no RS-485 mode";
    return "a " + kind + " port has no RS-485 mode";
}

// The entry's RS-485 mode on the port just opened; a refusal is said once
// while it stays the same, and the session goes on.
void set_rs485(port& p, bool first)
{
    if (p.entry.rs485.set == rs485_mode::state::unset)
        return;
    std::string took;
    std::string why =
        p.ops->set_rs485 != nullptr ? p.ops->set_rs485(p.handle, p.entry.rs485, took) : no_rs485(p);
    std::string asked = rs485_text(p.entry.rs485);
    if (!why.empty()) {
        if (why != p.rs485_told)
            report(p, asked + " not set: " + why);
        p.rs485_told = why;
        record.event(p.number, asked + " not set: " + why);
        return;
    }
    p.rs485_told.clear();
    if (!took.empty() && first)
        report(p, asked + ": the device took " + took);
}

}  // namespace

void comdrv::port_opened(port& p, bool first)
{
    long long now = wall_ms();
    if (p.counted.since == 0)
        p.counted.since = now;
    else
        p.counted.reopens++;
    p.counted.opened_at = now;
    set_rs485(p, first);
    if (!p.entry.onconnect.empty()) {
        p.onconnect_due = true;
        connect_command_due();
    }
}

std::string comdrv_port_rs485(uint16_t number, const rs485_mode& mode, std::string& took)
{
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open)
        return "the port is not open";
    if (p->ops->set_rs485 == nullptr)
        return no_rs485(*p);
    return p->ops->set_rs485(p->handle, mode, took);
}

std::string comdrv_port_flush(uint16_t number, std::string& text)
{
    port* p = find(number);
    if (p == nullptr || p->state != port_state::open)
        return "the port is not open";
    long kind_in = 0, kind_out = 0;
    if (p->ops->discard != nullptr) {
        std::string why = p->ops->discard(p->handle, kind_in, kind_out);
        if (!why.empty())
            return why;
    }
    unsigned long long in = rx_waiting(*p) + static_cast<unsigned long long>(std::max(0L, kind_in));
    unsigned long long out = p->tx_count + static_cast<unsigned long long>(std::max(0L, kind_out));
    // What the program has not taken yet; bytes lent out to a command on
    // the line stay its own.
    rx_clear(p->rx);
    p->tx_count = 0;
    p->tx_refused = false;
    p->counted.flushed_in += in;
    p->counted.flushed_out += out;
    text =
        "flushed " + std::to_string(in) + " received bytes and " + std::to_string(out) + " to send";
    record.event(number, text);
    settle_quick(*p);
    return {};
}

std::string comdrv_port_stats(uint16_t number)
{
    port* p = find(number);
    if (p == nullptr || p->counted.since == 0)
        return {};
    const port::counts& c = p->counted;
    std::string text = "received " + std::to_string(c.received) + " bytes, sent " +
                       std::to_string(c.sent) + " bytes\n";
    text += "dropped " + std::to_string(c.lost + p->rx_dropped) +
            " received bytes (the receive buffer was full); flushed " +
            std::to_string(c.flushed_in) + " received and " + std::to_string(c.flushed_out) +
            " to send\n";
    text += "reconnects " + std::to_string(c.reopens) + "; counted since " + wall_text(c.since);
    if (p->state == port_state::open)
        text += ", open since " + wall_text(c.opened_at);
    else
        text += ", away now";
    return text;
}
