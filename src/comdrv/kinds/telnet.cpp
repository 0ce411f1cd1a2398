/*
 * Separates a received telnet stream into data bytes and commands, and escapes data for sending.
 * The receive state lives in the codec between calls, so a command cut off by the end of one
 * buffer continues in the next. Answers, requests and BREAK are only appended to the codec's reply
 * buffer, and the caller has to send them in that order.
 */
#include "comdrv/kinds/telnet.h"

#include <initializer_list>

namespace {

constexpr uint8_t CR = 0x0d;

void reply(telnet_codec& c, std::initializer_list<uint8_t> bytes)
{
    // Without a reply buffer the option states still change, but the answer is dropped.
    if (c.replies != nullptr)
        c.replies->insert(c.replies->end(), bytes);
}

// WILL and WONT act on the peer's table, DO and DONT on this end's. In want_yes the peer's word is
// the answer to our own request, so it settles the state with no reply; a repeated WILL or DO for
// an option already on gets none either.
void on_option(telnet_codec& c, uint8_t verb, uint8_t opt)
{
    switch (verb) {
    case WILL:
        if (c.him[opt] == telnet_q::no) {
            if (c.accept_him[opt]) {
                c.him[opt] = telnet_q::yes;
                reply(c, {IAC, DO, opt});
            } else {
                reply(c, {IAC, DONT, opt});
            }
        } else if (c.him[opt] == telnet_q::want_yes) {
            c.him[opt] = telnet_q::yes;
        } else if (c.him[opt] == telnet_q::want_no) {
            c.him[opt] = telnet_q::no;
        }
        break;
    case WONT:
        if (c.him[opt] == telnet_q::yes)
            reply(c, {IAC, DONT, opt});
        c.him[opt] = telnet_q::no;
        break;
    case DO:
        if (c.us[opt] == telnet_q::no) {
            if (c.offer_us[opt]) {
                c.us[opt] = telnet_q::yes;
                reply(c, {IAC, WILL, opt});
            } else {
                reply(c, {IAC, WONT, opt});
            }
        } else if (c.us[opt] == telnet_q::want_yes) {
            c.us[opt] = telnet_q::yes;
        } else if (c.us[opt] == telnet_q::want_no) {
            c.us[opt] = telnet_q::no;
        }
        // Also reached when a DO agrees to our own WILL. Any answer is queued by now, so bytes the
        // callback queues follow it.
        if (c.us[opt] == telnet_q::yes && c.on_enabled != nullptr)
            c.on_enabled(c.user, opt);
        break;
    case DONT:
        if (c.us[opt] == telnet_q::yes)
            reply(c, {IAC, WONT, opt});
        c.us[opt] = telnet_q::no;
        break;
    }
}

}  // namespace

size_t telnet_decode(telnet_codec& c, const uint8_t* in, size_t n, uint8_t* out)
{
    using rx = telnet_codec::rx;
    size_t got = 0;
    auto data = [&](uint8_t b) {
        // Outside binary mode a telnet CR travels as CR NUL.
        bool stuffed = c.after_cr && b == 0 && c.him[opt_binary] != telnet_q::yes;
        // Updated for a dropped NUL too: CR NUL NUL gives CR NUL, as only the first NUL is
        // stuffing.
        c.after_cr = b == CR;
        if (!stuffed)
            out[got++] = b;
    };
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = in[i];
        switch (c.state) {
        case rx::data:
            if (b == IAC)
                c.state = rx::iac;
            else
                data(b);
            break;
        case rx::iac:
            // The default for commands without a parameter; the branches that need more bytes
            // override it.
            c.state = rx::data;
            if (b == IAC) {
                data(b);
            } else if (b == WILL || b == WONT || b == DO || b == DONT) {
                c.verb = b;
                c.state = rx::verb;
            } else if (b == SB) {
                c.sb_len = 0;
                c.sb_long = false;
                c.state = rx::sb;
            }
            // Every other command (NOP, GA, DM, AYT, ...) has nothing to do
            // with a serial line.
            break;
        case rx::verb:
            c.state = rx::data;
            on_option(c, c.verb, b);
            break;
        case rx::sb:
        case rx::sb_iac:
            if (c.state == rx::sb && b == IAC) {
                c.state = rx::sb_iac;
                break;
            }
            if (c.state == rx::sb_iac && b == SE) {
                c.state = rx::data;
                if (!c.sb_long && c.on_subnegotiation != nullptr)
                    c.on_subnegotiation(c.user, c.sb_buf, c.sb_len);
                break;
            }
            if (c.state == rx::sb_iac && b != IAC) {
                // A command inside a subnegotiation ends it unfinished.
                c.state = rx::iac;
                // Gives the same byte to the iac state on the next pass. At i = 0 the unsigned
                // index wraps, and ++i brings it back to 0.
                --i;
                break;
            }
            c.state = rx::sb;
            // 64 bytes fit; a 65th sets sb_long, and parsing goes on to SE without the callback.
            if (c.sb_len < telnet_sb_max)
                c.sb_buf[c.sb_len++] = b;
            else
                c.sb_long = true;
            break;
        }
    }
    return got;
}

size_t telnet_width(const telnet_codec& c, uint8_t byte)
{
    // Must agree with telnet_escape, since a partial send is counted back into data bytes with it.
    return byte == IAC || (byte == CR && c.us[opt_binary] != telnet_q::yes) ? 2 : 1;
}

size_t telnet_escape(const telnet_codec& c, const uint8_t* in, size_t n, uint8_t* out)
{
    // Outside binary mode CR FF 61 becomes 0D 00 FF FF 61; in binary mode, 0D FF FF 61.
    bool stuff_cr = c.us[opt_binary] != telnet_q::yes;
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        out[len++] = in[i];
        if (in[i] == IAC)
            out[len++] = IAC;
        else if (in[i] == CR && stuff_cr)
            out[len++] = 0;
    }
    return len;
}

void telnet_request_him(telnet_codec& c, uint8_t opt)
{
    // Set before any answer can come, so that a WILL is taken as agreement without consulting
    // accept_him.
    c.him[opt] = telnet_q::want_yes;
    reply(c, {IAC, DO, opt});
}

void telnet_request_us(telnet_codec& c, uint8_t opt)
{
    c.us[opt] = telnet_q::want_yes;
    reply(c, {IAC, WILL, opt});
}

void telnet_break(telnet_codec& c)
{
    reply(c, {IAC, BRK});
}
