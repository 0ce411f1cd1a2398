// RFC 2217 servers that misbehave, written for the test on 127.0.0.1: a
// flood of data before the settings are answered, subnegotiations that
// never end or run to megabytes, storms of option requests, floods of
// notifications, garbage answers to the settings, a close in the middle of
// a command, a server that never reads. Whatever the server does, every
// data byte it sends arrives exactly once and in order, the program's
// memory stays bounded, it uses no CPU while nothing arrives, a typed key
// is still echoed and F10 still ends the session.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"

using namespace std::string_literals;
using e2e::has_open;
using e2e::net_peer;
using e2e::run;
using e2e::shown;

namespace {

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe",
                  SB = "\xfa", SE = "\xf0";
const std::string BINARY = "\x00"s, SGA = "\x03", COM_PORT = "\x2c";

std::string sb(const std::string& command_and_value)
{
    return IAC + SB + COM_PORT + command_and_value + IAC + SE;
}

// What the tests' entry asks of the server.
const std::string settings = ",115200,8N1";

// As ser2net begins: binary mode both ways, no go-ahead, COM-PORT-CONTROL;
// then the answers to the entry's settings, sent without waiting for them
// to be asked (they are taken once the option is agreed).
const std::string greeting = IAC + WILL + SGA + IAC + DO + SGA + IAC + DO + BINARY + IAC + WILL +
                             BINARY + IAC + DO + COM_PORT;
const std::string answers =
    sb("\x65\x00\x01\xc2\x00"s) + sb("\x66\x08") + sb("\x67\x01") + sb("\x68\x01");

// Data as a telnet peer in binary mode sends it: IAC doubled.
std::string escaped(const std::string& data)
{
    std::string s;
    for (char c : data) {
        s += c;
        if (c == '\xff')
            s += c;
    }
    return s;
}

// Every byte value up and down, then a last line.
std::string payload()
{
    std::string s;
    for (int b = 0; b < 256; ++b)
        s += static_cast<char>(b);
    for (int b = 255; b >= 0; --b)
        s += static_cast<char>(b);
    return s + "\rend of the data\r";
}

// The payload escaped, with `noise(i)` put on the wire before data byte i.
std::string interleaved(const std::string& data, const std::function<std::string(size_t)>& noise)
{
    std::string wire;
    for (size_t i = 0; i < data.size(); ++i)
        wire += noise(i) + escaped(std::string(1, data[i]));
    return wire;
}

// The peak resident set of a process, in KiB.
long peak_rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value)
            return value;
    }
    return -1;
}

// Nothing is on its way from the server on `port` to its client: neither
// in the server's send queue nor in the client's receive queue.
bool all_taken(int port)
{
    std::ifstream table("/proc/net/tcp");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        bool server = local.size() >= 5 && local.compare(local.size() - 5, 5, hex) == 0;
        bool client = remote.size() >= 5 && remote.compare(remote.size() - 5, 5, hex) == 0;
        size_t colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        if (server && std::stoul(queues.substr(0, colon), nullptr, 16) != 0)
            return false;
        if (client && std::stoul(queues.substr(colon + 1), nullptr, 16) != 0)
            return false;
    }
    return true;
}

// What the manual promises for a network port (a 1 MiB receive buffer,
// data that comes while the port connects counting against it, and what is
// owed to the server), with room for the allocator: against a session with
// a well-behaved server.
constexpr long rss_allowance_kib = 6 * 1024;

// A server script: what it does with the connection it accepted. The
// server is quiet once it returns.
using script = std::function<void(net_peer&)>;

struct session {
    net_peer server;
    std::atomic<bool> quiet{false};
    std::thread thread;
    run r;

    // With a small receive window, the server's window closes early when
    // it does not read.
    explicit session(script s, bool small_window = false)
    {
        int small = 4096;
        if (small_window)
            setsockopt(server.listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        thread = std::thread([this, s] {
            if (server.accept())
                s(server);
            quiet = true;
        });
    }
    ~session()
    {
        if (r.alive())
            r.wait_exit(0);
        if (thread.joinable())
            thread.join();
    }

    bool start() { return r.start({}, {{"COMDRV", server.entry("rfc2217") + settings}}); }
};

// The peak resident set of a session with a server that does nothing wrong.
long calm_rss_kib()
{
    session s(
        [](net_peer& server) { server.send_reading(greeting + answers + escaped(payload())); });
    if (!s.start() || !s.r.wait_screen(shown("end of the data\r"), 10000))
        return -1;
    long rss = peak_rss_kib(s.r.pid());
    s.r.type(e2e::key_f10);
    s.r.wait_exit();
    return rss;
}

// Runs a session against `hostile` until `want` (exactly, after the start
// of the session) is on the screen and the server is quiet, then checks
// that the program holds to its bounds and still answers the keyboard.
// A server that never reads is held back (`held_back`): what it sends then
// stays on its way.
void survives(const script& hostile, const std::string& want, int timeout_ms = 20000,
              bool held_back = false)
{
    long calm = calm_rss_kib();
    ASSERT_GT(calm, 0);

    session s(hostile, held_back);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.r.wait_screen(e2e::guidance_end, timeout_ms)) << s.r.dump();
    size_t start = s.r.screen.find(e2e::guidance_end) + e2e::guidance_end.size();
    s.r.mark();
    size_t before = s.r.screen.size() - start;
    ASSERT_TRUE(s.r.wait_screen_bytes(want.size() - before, timeout_ms)) << s.r.dump();
    ASSERT_TRUE(e2e::eventually(
        [&] { return s.quiet.load() && (held_back || all_taken(s.server.port)); }, timeout_ms));
    EXPECT_BYTES(s.r.screen.substr(start), want);

    long rss = peak_rss_kib(s.r.pid());
    EXPECT_LE(rss, calm + rss_allowance_kib) << "peak RSS " << rss << " KiB, calm " << calm;

    // Nothing arrives now: the program waits without using the CPU.
    long ticks = e2e::cpu_ticks(s.r.pid());
    e2e::poll_pause_ms(1000);
    EXPECT_LE(e2e::cpu_ticks(s.r.pid()) - ticks, 5) << "CPU ticks in a second of quiet";

    // The echo of a key is the sentinel: nothing came after the data.
    s.r.mark();
    ASSERT_TRUE(s.r.type("k"));
    EXPECT_TRUE(s.r.wait_screen("k")) << s.r.dump();
    EXPECT_BYTES(s.r.screen.substr(start), want + "k");
    // F10 may wait for a key that the line does not take to be dropped.
    ASSERT_TRUE(s.r.type(e2e::key_f10));
    EXPECT_EQ(s.r.wait_exit(8000), 0) << s.r.dump();
}

}  // namespace

// A server that floods data from the first moment and never answers the
// settings: what comes before the negotiation would end counts against the
// receive buffer, the server is held back past it, and nothing is lost.
TEST(hostile_server, flood_before_the_settings_are_answered_keeps_memory_bounded)
{
    std::string flood;
    std::mt19937 random(12);
    while (flood.size() < (8u << 20))
        flood += static_cast<char>(random() % 253);  // no IAC
    flood += payload();
    survives(
        [&](net_peer& server) {
            server.send(IAC + DO + BINARY + IAC + WILL + BINARY + escaped(flood), 10000);
        },
        shown(flood), 30000);
}

TEST(hostile_server, subnegotiations_of_a_megabyte_and_one_that_never_ends)
{
    std::string big = std::string(1 << 20, 'x') + IAC + IAC + std::string(1000, '\x01');
    survives(
        [&](net_peer& server) {
            std::string wire = interleaved(payload(), [&](size_t i) {
                return i % 100 == 0 ? IAC + SB + COM_PORT + "\x65" + big + IAC + SE : "";
            });
            // After the data, a subnegotiation that is never ended.
            if (server.send_reading(greeting + answers + wire + IAC + SB + COM_PORT))
                server.send_reading(std::string(4 << 20, 'y'));
        },
        shown(payload()));
}

TEST(hostile_server, storm_of_option_requests)
{
    survives(
        [&](net_peer& server) {
            std::string storm;
            for (int opt = 0; opt < 256; ++opt)
                for (const std::string& verb : {WILL, WONT, DO, DONT})
                    storm += IAC + verb + static_cast<char>(opt);
            std::string wire =
                interleaved(payload(), [&](size_t i) { return i % 8 == 0 ? storm : ""; });
            server.send_reading(greeting + answers + wire);
        },
        shown(payload()));
}

TEST(hostile_server, flood_of_notifications)
{
    std::mt19937 random(5);
    survives(
        [&](net_peer& server) {
            std::string wire = interleaved(payload(), [&](size_t) {
                std::string n;
                for (int k = 0; k < 200; ++k) {
                    n += sb("\x6b" + escaped(std::string(1, static_cast<char>(random()))));
                    n += sb("\x6a" + escaped(std::string(1, static_cast<char>(random()))));
                }
                return n;
            });
            // CTS up at the end, so the typed key may go.
            server.send_reading(greeting + answers + wire + sb("\x6b\x10"));
        },
        shown(payload()));
}

TEST(hostile_server, garbage_answers_to_the_settings)
{
    std::string garbage =
        // the answers of the wrong width, of unknown commands, out of range
        sb("\x65\x01") + sb("\x66") + sb("\x67\x01\x02\x03") + sb("\xff\xff") + sb("\x7f\x00"s) +
        sb("\x65\xff\xff\xff\xff\xff\xff\xff\xff") + sb("\x67\x63") + sb("\x68\xee") +
        // no option byte, another option, an empty one, a stray SE
        IAC + SB + IAC + SE + IAC + SB + "\x18\x01" + IAC + SE + IAC + SB + IAC + SE + IAC + SE +
        // answered twice, the second time otherwise
        answers + sb("\x65\x00\x00\x25\x80"s);
    survives(
        [&](net_peer& server) { server.send_reading(greeting + garbage + escaped(payload())); },
        shown(payload()));
}

// The server closes in the middle of a subnegotiation. The data before it
// is shown, then the loss; the port comes back on the next connection and
// what half a command was left is not carried over to it.
TEST(hostile_server, close_in_the_middle_of_a_command)
{
    std::string after = "after the return\r";
    survives(
        [&](net_peer& server) {
            if (!server.send_reading(greeting + answers))
                return;
            // Well after the port opened.
            e2e::poll_pause_ms(300);
            if (!server.send_reading(escaped(payload()) + IAC + SB + COM_PORT + "\x65\x00"s))
                return;
            shutdown(server.conn, SHUT_WR);
            if (!server.wait_client_close() || !server.accept())
                return;
            server.send_reading(greeting + answers + escaped(after));
        },
        shown(payload()) +
            "\r\ncomdrv: port 0 lost (the server closed the connection); waiting for it to come "
            "back\r\n\r\ncomdrv: port 0 is back\r\n" +
            shown(after));
}

// A server that never reads: its window closes, and the answers it is owed
// for a storm of requests pile up, so the program stops reading it (holding
// it back) instead of keeping them without limit.
TEST(hostile_server, server_that_never_reads)
{
    survives(
        [&](net_peer& server) {
            if (!server.send(greeting + answers + escaped(payload())))
                return;
            std::string storm;
            for (int i = 0; i < 100000; ++i)
                storm += IAC + WILL + "\x18";
            // Until the program stops taking it.
            while (server.send(storm, 2000)) {
            }
        },
        shown(payload()), 20000, true);
}

namespace {

// A server that refuses slowly: each connection it accepts gets, a little
// after the port counts as open, one line saying why and a close; until
// the test has it serve, when the next connection gets `ready` and is kept.
struct slow_refuser {
    net_peer server;
    bool telnet;
    std::atomic<int> connections{0};
    std::atomic<bool> serve{false};
    std::atomic<bool> done{false};
    std::thread thread;

    explicit slow_refuser(bool telnet_) : telnet(telnet_)
    {
        thread = std::thread([this] {
            std::string hello = telnet ? greeting + answers : "";
            while (!done) {
                if (!server.accept(50))
                    continue;
                ++connections;
                if (serve) {
                    server.send_reading(hello + "ready\r");
                    while (!done)
                        server.receive(50);
                    return;
                }
                server.send_reading(hello);
                e2e::poll_pause_ms(60);
                server.send_reading("Port's device already in use\r\n");
                shutdown(server.conn, SHUT_WR);
                server.wait_client_close(2000);
            }
        });
    }
    ~slow_refuser()
    {
        done = true;
        thread.join();
    }
};

}  // namespace

// The first connection shows the server's line as data and is lost; the
// same line and close on the next is the server's refusal, said once,
// and the port is tried again less and less often. When the server serves
// again the port comes back.
TEST(hostile_server, slow_refusal_seen_again_is_the_servers_refusal)
{
    for (bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "rfc2217" : "tcp");
        slow_refuser s(telnet);
        run r;
        ASSERT_TRUE(e2e::start_session(r, s.server.entry(telnet ? "rfc2217" : "tcp")));
        const std::string refused =
            "\r\ncomdrv: port 0 refused by the server: Port's device already in use; trying "
            "again\r\n";
        ASSERT_TRUE(r.wait_screen(refused, 10000)) << r.dump();
        // The second connection is refused; one more is allowed for a
        // slow machine, where the line may still come too late once.
        EXPECT_LE(s.connections.load(), 3);
        s.serve = true;
        ASSERT_TRUE(r.wait_screen(shown("ready\r"), 10000)) << r.dump();
        std::string lost =
            "\r\ncomdrv: port 0 lost (the server closed the connection); waiting for it to come "
            "back\r\n";
        std::string said = shown("Port's device already in use\r\n");
        std::string got = r.new_screen();
        std::string once = said + lost;
        // Each connection the line came too late on shows it as data.
        std::string expected;
        while (got.compare(expected.size(), once.size(), once) == 0)
            expected += once;
        EXPECT_BYTES(got, expected + refused + "\r\ncomdrv: port 0 is back\r\n" + shown("ready\r"));
        EXPECT_LE(expected.size() / once.size(), 2u) << "the line shown as data repeatedly";
        e2e::end_session(r);
    }
}
