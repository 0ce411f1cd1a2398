// libFuzzer target for the telnet codec, the parser that a network peer
// feeds. The input is a script of what a peer sends: data bytes, option
// requests, subnegotiations (short, too long to keep, or cut off by a
// command), other commands. The script is put on the wire as a correct peer
// would (IAC doubled, CR NUL outside binary mode) and decoded in reads split
// at points the input chooses, in place, as the port does. A small model
// says what must come out: every data byte exactly once and in order, each
// subnegotiation that fits handed on whole with its doubled IACs undone,
// and at most one three-byte answer per option request. Then the data alone
// is escaped and decoded again, which must give it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comdrv/kinds/telnet.h"
#include "fuzz_reader.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr uint8_t CR = 0x0d, NOP = 241;

struct model {
    std::string wire;
    std::string data;                          // what must come out
    std::vector<std::string> subnegotiations;  // what must be handed on
    size_t requests = 0;                       // option requests sent
};

// Data as a correct peer sends it.
void put_data(model& m, uint8_t b, bool binary)
{
    m.data += static_cast<char>(b);
    m.wire += static_cast<char>(b);
    if (b == IAC)
        m.wire += static_cast<char>(IAC);
    else if (b == CR && !binary)
        m.wire += '\0';
}

std::string escaped_sb(const std::string& body)
{
    std::string s;
    for (char c : body) {
        s += c;
        if (static_cast<uint8_t>(c) == IAC)
            s += c;
    }
    return s;
}

// A request on any option but binary, so that the mode the data is sent in
// stays as the script began.
void put_request(model& m, reader& in)
{
    static const uint8_t verbs[] = {WILL, WONT, DO, DONT};
    uint8_t verb = verbs[in.next() % 4];
    uint8_t opt = in.next();
    if (opt == opt_binary)
        opt = 1;
    m.wire += {static_cast<char>(IAC), static_cast<char>(verb), static_cast<char>(opt)};
    ++m.requests;
}

std::string sb_body(reader& in)
{
    size_t n = in.next();
    if (in.next() & 1)
        n += 256;  // past what is kept
    std::string body;
    for (size_t i = 0; i < n && in.more(); ++i)
        body += static_cast<char>(in.next());
    return body;
}

model script(reader& in, bool binary)
{
    model m;
    while (in.more()) {
        switch (in.next() % 8) {
        case 0:
        case 1:
        case 2: put_data(m, in.next(), binary); break;
        case 3: put_request(m, in); break;
        case 4: {
            std::string body = sb_body(in);
            m.wire += std::string{static_cast<char>(IAC), static_cast<char>(SB)} +
                      escaped_sb(body) + std::string{static_cast<char>(IAC), static_cast<char>(SE)};
            if (body.size() <= telnet_sb_max)
                m.subnegotiations.push_back(body);
            break;
        }
        case 5:
            // SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA: nothing to do.
            m.wire += std::string{static_cast<char>(IAC), static_cast<char>(240 + in.next() % 10)};
            break;
        case 6: {
            // A subnegotiation that a command cuts short is dropped.
            m.wire += std::string{static_cast<char>(IAC), static_cast<char>(SB)} +
                      escaped_sb(sb_body(in));
            if (in.next() & 1)
                put_request(m, in);
            else
                m.wire += std::string{static_cast<char>(IAC), static_cast<char>(NOP)};
            break;
        }
        case 7:
            put_data(m, CR, binary);
            put_data(m, 0, binary);
            break;
        }
    }
    return m;
}

std::vector<std::string> handed_on;

void on_subnegotiation(void*, const uint8_t* sb, size_t n)
{
    check(n <= telnet_sb_max);
    handed_on.emplace_back(reinterpret_cast<const char*>(sb), n);
}

// Decodes `wire` in reads of the sizes `split` gives, each in place.
std::string decode(telnet_codec& c, const std::string& wire, uint32_t split)
{
    std::string out;
    std::vector<uint8_t> buf;
    for (size_t at = 0; at < wire.size();) {
        split = split * 1103515245u + 12345u;
        size_t n = (split >> 16) % 3 == 0 ? wire.size() - at : 1 + (split >> 18) % 40;
        n = std::min(n, wire.size() - at);
        buf.assign(wire.begin() + at, wire.begin() + at + n);
        size_t k = telnet_decode(c, buf.data(), n, buf.data());
        check(k <= n);
        out.append(reinterpret_cast<char*>(buf.data()), k);
        at += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    bool binary = data[0] & 1;
    uint32_t split = data[1];
    reader in{data + 2, size - 2};
    model m = script(in, binary);

    telnet_codec c;
    std::vector<uint8_t> replies;
    c.replies = &replies;
    c.on_subnegotiation = on_subnegotiation;
    c.him[opt_binary] = binary ? telnet_q::yes : telnet_q::no;
    handed_on.clear();
    check(decode(c, m.wire, split) == m.data);
    check(handed_on == m.subnegotiations);
    check(replies.size() <= 3 * m.requests && replies.size() % 3 == 0);
    for (size_t i = 0; i < replies.size(); i += 3) {
        check(replies[i] == IAC);
        check(replies[i + 1] >= WILL && replies[i + 1] <= DONT);
    }

    // Escaping, then decoding by a peer in the same mode, gives the data.
    telnet_codec sender, receiver;
    sender.us[opt_binary] = binary ? telnet_q::yes : telnet_q::no;
    receiver.him[opt_binary] = sender.us[opt_binary];
    std::vector<uint8_t> raw(m.data.begin(), m.data.end());
    std::vector<uint8_t> wire(2 * raw.size());
    size_t len = telnet_escape(sender, raw.data(), raw.size(), wire.data());
    size_t widths = 0;
    for (uint8_t b : raw)
        widths += telnet_width(sender, b);
    check(len == widths);
    check(decode(receiver, std::string(wire.begin(), wire.begin() + len), split ^ 0x5555) ==
          m.data);
    return 0;
}
