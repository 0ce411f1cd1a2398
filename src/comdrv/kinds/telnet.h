// The telnet protocol as far as a serial line needs it (RFC 854, with
// option negotiation by RFC 1143's rules, so that an answer is sent only
// when an option's state changes and two ends never loop): commands taken
// out of the received stream, wherever reads split them, and data escaped
// for sending. The options each side may perform are the user's choice;
// every other option is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, BRK = 243,
                  SE = 240;
constexpr uint8_t opt_binary = 0, opt_sga = 3, opt_com_port = 44;

// Subnegotiations longer than this are skipped.
constexpr size_t telnet_sb_max = 64;

// An option's state on one side (RFC 1143, without the queue bit: this end
// never changes its mind while a request is out).
enum class telnet_q : uint8_t { no, yes, want_no, want_yes };

struct telnet_codec {
    telnet_q us[256] = {};      // options this end performs
    telnet_q him[256] = {};     // options the peer performs
    bool offer_us[256] = {};    // options this end agrees to perform
    bool accept_him[256] = {};  // options this end agrees the peer performs

    // Where answers to the peer's requests go (owed to the socket).
    std::vector<uint8_t>* replies = nullptr;
    // A whole subnegotiation of at most telnet_sb_max bytes, its option
    // byte first and its doubled IACs undone; and an option this end now
    // performs at the peer's request.
    void (*on_subnegotiation)(void* user, const uint8_t* sb, size_t n) = nullptr;
    void (*on_enabled)(void* user, uint8_t opt) = nullptr;
    void* user = nullptr;

    enum class rx : uint8_t { data, iac, verb, sb, sb_iac } state = rx::data;
    uint8_t verb = 0;
    uint8_t sb_buf[telnet_sb_max];
    size_t sb_len = 0;
    bool sb_long = false;
    bool after_cr = false;
};

// Takes the telnet commands out of n received bytes, acting on them, and
// leaves the data in `out` (which may be `in` itself: the data is never
// longer than what came); returns the count of data bytes.
size_t telnet_decode(telnet_codec& c, const uint8_t* in, size_t n, uint8_t* out);

// Bytes one data byte takes on the wire: 2 for IAC (doubled) and, outside
// binary mode, for CR (CR NUL); else 1.
size_t telnet_width(const telnet_codec& c, uint8_t byte);

// Escapes n data bytes into `out` (room for 2 n); returns the bytes written.
size_t telnet_escape(const telnet_codec& c, const uint8_t* in, size_t n, uint8_t* out);

// Asks the peer to perform `opt` (DO) or says this end will (WILL).
void telnet_request_him(telnet_codec& c, uint8_t opt);
void telnet_request_us(telnet_codec& c, uint8_t opt);

// Owes the peer telnet's BREAK (IAC BRK), after everything owed before it.
void telnet_break(telnet_codec& c);
