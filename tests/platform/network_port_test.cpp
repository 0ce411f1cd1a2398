// The network kinds of port against a scripted server on a loopback
// socket: the telnet and COM-PORT-CONTROL bytes on the wire, escaping of
// every byte value both ways, commands split across reads, CTS from the
// server's modem state, settings the server changed, and hang-up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "comdrv/kinds/port_kind.h"
#include "comdrv/receive_buffer.h"
#include "comdrv/table/port_table.h"
#include "common/loopback.h"
#include "os/clock.h"

using namespace std::string_literals;

namespace {

constexpr int wait_ms = 3000;

// Telnet bytes as they appear in the tests' expectations.
const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", DONT = "\xfe",
                  SB = "\xfa", SE = "\xf0";
const std::string BINARY = "\x00"s, ECHO = "\x01", SGA = "\x03", COM_PORT = "\x2c";

std::string sb(const std::string& command_and_value)
{
    return IAC + SB + COM_PORT + command_and_value + IAC + SE;
}

// What the port sends as soon as it is connected.
const std::string offers = IAC + WILL + BINARY + IAC + DO + BINARY + IAC + WILL + SGA + IAC + DO +
                           SGA + IAC + WILL + COM_PORT;
// The modem-state mask: every line and every change (0xFF, doubled).
const std::string mask = sb("\x0b\xff\xff");
// What ser2net sends as soon as a client is connected.
const std::string greeting = IAC + WILL + SGA + IAC + DO + SGA + IAC + WILL + ECHO + IAC + DO +
                             BINARY + IAC + WILL + BINARY + IAC + DO + COM_PORT;

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// The server end: a listening socket on 127.0.0.1, and the connection once
// accepted. While the port opens (which waits for answers) the server runs
// its script in a thread of its own; afterwards the test drives both ends.
struct fake_server {
    int listener = -1;
    int conn = -1;
    std::string port;
    std::string got;  // everything the port sent
    std::thread thread;

    fake_server()
    {
        int number = -1;
        listener = loopback_listen(4, number);
        if (listener >= 0)
            port = std::to_string(number);
    }
    ~fake_server()
    {
        if (thread.joinable())
            thread.join();
        if (conn >= 0)
            close(conn);
        if (listener >= 0)
            close(listener);
    }

    // Accepts, then runs the script, in the server's thread.
    void serve(std::function<void(fake_server&)> script)
    {
        thread = std::thread([this, script] {
            if (!readable(listener, wait_ms))
                return;
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                script(*this);
        });
    }
    void join()
    {
        if (thread.joinable())
            thread.join();
    }

    void send(const std::string& bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(conn, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            at += static_cast<size_t>(n);
        }
    }

    // Reads until `needle` has arrived, or the time is up.
    bool expect(const std::string& needle, int timeout_ms = wait_ms)
    {
        long long deadline = now_ms() + timeout_ms;
        while (got.find(needle) == std::string::npos) {
            long long left = deadline - now_ms();
            if (left <= 0 || !readable(conn, static_cast<int>(left)))
                return false;
            char buf[4096];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Reads what comes within ms, once.
    void read_some(int ms)
    {
        char buf[4096];
        if (readable(conn, ms)) {
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            got.append(buf, static_cast<size_t>(n));
        }
    }
};

// What the kind says while it opens, taken down.
std::vector<std::string> reports;
void listen_reports(void*, const std::string& text)
{
    reports.push_back(text);
}
const open_context reporting = {rx_capacity, listen_reports, nullptr};
const open_context quiet = {rx_capacity, nullptr, nullptr};

class rfc2217 : public ::testing::Test {
  protected:
    void SetUp() override
    {
        reports.clear();
        ASSERT_FALSE(server.port.empty());
    }
    void TearDown() override
    {
        if (port != nullptr)
            rfc2217_port_ops.close(port);
        server.join();
    }

    // Opens `rfc2217:127.0.0.1:PORT` plus the settings, the server
    // answering as ser2net does unless told otherwise.
    void open(const std::string& settings, std::function<void(fake_server&)> script,
              int timeout_ms = wait_ms)
    {
        entry = comdrv_parse("rfc2217:127.0.0.1:" + server.port + settings).at(0);
        ASSERT_EQ(entry.error, "");
        server.serve(script);
        std::string error;
        port = rfc2217_port_ops.open(entry, reporting, error, timeout_ms);
        server.join();
        ASSERT_NE(port, nullptr) << error;
    }
    // Everything the port sent so far has reached the server: data
    // sent after it has come through (and is taken back out of `got`).
    void settle()
    {
        const std::string mark = "<settled>";
        ASSERT_EQ(rfc2217_port_ops.write(port, reinterpret_cast<const uint8_t*>(mark.data()),
                                         mark.size()),
                  static_cast<long>(mark.size()));
        ASSERT_TRUE(server.expect(mark));
        server.got.erase(server.got.rfind(mark), mark.size());
    }

    void open_plain()
    {
        open("", [](fake_server& s) {
            s.send(greeting);
            s.expect(offers + IAC + DONT + ECHO + mask);
        });
        settle();
        server.got.clear();
    }

    // Reads from the port until `count` data bytes have come.
    std::string read_data(size_t count)
    {
        std::string data;
        long long deadline = now_ms() + wait_ms;
        while (data.size() < count && now_ms() < deadline) {
            uint8_t buf[8192];
            long n = rfc2217_port_ops.read(port, buf, sizeof buf);
            if (n < 0)
                break;
            if (n == 0) {
                readable(rfc2217_port_ops.fd(port), 50);
                continue;
            }
            data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        return data;
    }

    fake_server server;
    port_entry entry;
    void* port = nullptr;
};

std::string all_bytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

std::string doubled_iac(const std::string& data)
{
    std::string s;
    for (char c : data) {
        s += c;
        if (c == '\xff')
            s += c;
    }
    return s;
}

TEST_F(rfc2217, negotiates_options_sends_settings_and_reports_what_the_server_changed)
{
    std::string settings = sb("\x01\x00\x01\xc2\x00"s) + sb("\x02\x07") + sb("\x03\x03") +
                           sb("\x04\x02") + sb("\x05\x03");
    open(",115200,7E2,rtscts", [&](fake_server& s) {
        // A terminal type and status offer that a serial line has no use for.
        s.send(greeting + IAC + DO + "\x18" + IAC + WILL + "\x05");
        if (!s.expect(settings + mask))
            return;
        // The answers carry the code plus 100: 9600 instead of 115200, one
        // stop bit instead of two.
        s.send(sb("\x65\x00\x00\x25\x80"s) + sb("\x66\x07") + sb("\x67\x03") + sb("\x68\x01") +
               sb("\x69\x03"));
    });
    settle();
    EXPECT_EQ(server.got, offers + IAC + DONT + ECHO + settings + mask + IAC + WONT + "\x18" + IAC +
                              DONT + "\x05");
    std::vector<std::string> expected = {"speed 115200 requested (actual 9600)",
                                         "stop bits 2 requested (actual 1)"};
    EXPECT_EQ(reports, expected);

    // Offers repeated for options already agreed get no answer, so the two
    // ends never loop; a refused option asked again is refused again.
    server.got.clear();
    server.send(IAC + DO + BINARY + IAC + WILL + SGA + IAC + DO + COM_PORT + IAC + WILL + ECHO);
    ASSERT_TRUE(readable(rfc2217_port_ops.fd(port), wait_ms));
    uint8_t buf[64];
    EXPECT_EQ(rfc2217_port_ops.read(port, buf, sizeof buf), 0);
    server.expect(IAC + DONT + ECHO);
    settle();
    EXPECT_EQ(server.got, IAC + DONT + ECHO);
}

// Any speed goes to the server as it is, and the modem lines the entry
// sets go right after the negotiation, before the first data byte; the
// answers are the lines' state from then on.
TEST_F(rfc2217, any_speed_and_the_modem_lines_go_out_before_any_data)
{
    std::string asked = sb("\x01\x00\x01\x24\x80"s) + sb("\x05\x09") + sb("\x05\x0b");
    open(",74880,dtr=off,rts=on", [&](fake_server& s) {
        s.send(greeting);
        if (!s.expect(asked + mask))
            return;
        s.send(sb("\x65\x00\x01\x24\x80"s) + sb("\x69\x09") + sb("\x69\x0b"));
    });
    EXPECT_EQ(reports, std::vector<std::string>{});
    settle();
    EXPECT_EQ(server.got, offers + IAC + DONT + ECHO + asked + mask);
    unsigned lines = 0, known = 0;
    EXPECT_EQ(rfc2217_port_ops.modem_lines(port, lines, known), "");
    EXPECT_EQ(known & (TIOCM_DTR | TIOCM_RTS), unsigned(TIOCM_DTR | TIOCM_RTS));
    EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), unsigned(TIOCM_RTS));
}

TEST_F(rfc2217, a_setting_without_answer_and_a_refused_option_are_reported)
{
    open(
        ",19200,8N1",
        [&](fake_server& s) {
            s.send(greeting);
            if (!s.expect(mask))
                return;
            s.send(sb("\x65\x00\x00\x4b\x00"s) + sb("\x66\x08") + sb("\x67\x01"));
        },
        300);
    std::vector<std::string> expected = {"stop bits 1 requested (no answer)"};
    EXPECT_EQ(reports, expected);
    rfc2217_port_ops.close(port);
    port = nullptr;

    reports.clear();
    fake_server other;
    entry = comdrv_parse("rfc2217:127.0.0.1:" + other.port + ",19200").at(0);
    other.serve([](fake_server& s) {
        s.send(IAC + WILL + SGA + IAC + DO + SGA + IAC + DO + BINARY + IAC + WILL + BINARY + IAC +
               DONT + COM_PORT);
        s.expect(offers);
    });
    std::string error;
    port = rfc2217_port_ops.open(entry, reporting, error, wait_ms);
    other.join();
    ASSERT_NE(port, nullptr) << error;
    expected = {"the server refused COM-PORT-CONTROL: settings not sent"};
    EXPECT_EQ(reports, expected);
}

TEST_F(rfc2217, every_byte_value_passes_both_ways_in_binary_mode)
{
    open_plain();
    std::string data = all_bytes() + "\r\n\r\x00\xff\xff\r"s;

    size_t taken = 0;
    long long deadline = now_ms() + wait_ms;
    while (taken < data.size() && now_ms() < deadline) {
        long n = rfc2217_port_ops.write(port, reinterpret_cast<const uint8_t*>(data.data()) + taken,
                                        data.size() - taken);
        ASSERT_GE(n, 0);
        taken += static_cast<size_t>(n);
    }
    ASSERT_TRUE(server.expect(doubled_iac(data)));
    settle();
    // In binary mode a CR goes as it is, with no NUL after it.
    EXPECT_EQ(server.got, doubled_iac(data));

    server.send(doubled_iac(data));
    EXPECT_EQ(read_data(data.size()), data);
}

TEST_F(rfc2217, commands_split_across_reads_are_taken_out_of_the_data)
{
    open_plain();
    // Data around a modem-state notification, an option offer, a NOP, an
    // escaped 0xFF, a subnegotiation holding an escaped 0xFF, and one that
    // is too long to keep, sent one byte at a time.
    std::string stream = "ab" + sb("\x6b\x01") + "c" + IAC + WILL + "\x18" + "d" + IAC + "\xf1" +
                         "e" + IAC + IAC + "f" + sb("\x6a\xff\xff") + "g" +
                         sb("\x64" + std::string(200, 'x')) + "h";
    std::string data;
    for (char c : stream) {
        server.send(std::string(1, c));
        ASSERT_TRUE(readable(rfc2217_port_ops.fd(port), wait_ms));
        uint8_t buf[16];
        long n = rfc2217_port_ops.read(port, buf, sizeof buf);
        ASSERT_GE(n, 0);
        data.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(data, "abcde\xff"s + "fgh");
    EXPECT_EQ(rfc2217_port_ops.cts(port), 0);
    ASSERT_TRUE(server.expect(IAC + DONT + "\x18"));
}

TEST_F(rfc2217, cts_follows_the_servers_modem_state)
{
    open("", [](fake_server& s) {
        s.send(greeting);
        s.expect(mask);
    });
    // Before any notification there is nothing to wait for.
    EXPECT_EQ(rfc2217_port_ops.cts(port), 1);
    struct step {
        std::string modem_state;
        int cts;
    };
    const step steps[] = {{"\x01", 0}, {"\x11", 1}, {"\x10", 1}, {"\x00"s, 0}, {"\xb0", 1}};
    for (const step& s : steps) {
        server.send("x" + sb("\x6b" + s.modem_state) + "y");
        EXPECT_EQ(read_data(2), "xy");
        EXPECT_EQ(rfc2217_port_ops.cts(port), s.cts) << int(uint8_t(s.modem_state[0]));
    }
}

TEST_F(rfc2217, outside_binary_mode_cr_travels_as_cr_nul)
{
    open("", [](fake_server& s) {
        s.send(IAC + WILL + SGA + IAC + DO + SGA + IAC + DONT + BINARY + IAC + WONT + BINARY + IAC +
               DO + COM_PORT);
        s.expect(mask);
    });
    settle();
    server.got.clear();
    std::string data = "a\rb\r\nc\r\x00"s;
    ASSERT_EQ(
        rfc2217_port_ops.write(port, reinterpret_cast<const uint8_t*>(data.data()), data.size()),
        static_cast<long>(data.size()));
    std::string wire = "a\r\x00"s + "b\r\x00\nc\r\x00\x00"s;
    ASSERT_TRUE(server.expect(wire));
    EXPECT_EQ(server.got, wire);
    server.send(wire);
    EXPECT_EQ(read_data(data.size()), data);
}

// With a small socket buffer and a server that reads only now and then,
// writes are cut short anywhere, in the middle of an escaped 0xFF too:
// the server must still get each byte exactly once, in order.
TEST_F(rfc2217, partial_socket_writes_lose_and_repeat_nothing)
{
    open_plain();
    int fd = rfc2217_port_ops.fd(port);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(server.conn, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::mt19937 random(7);
    std::string data;
    for (int i = 0; i < 60000; ++i)
        data += (random() % 3 == 0) ? '\xff' : static_cast<char>(random() % 256);

    size_t taken = 0;
    int short_writes = 0;
    long long deadline = now_ms() + 10000;
    while (taken < data.size() && now_ms() < deadline) {
        size_t offer = std::min(data.size() - taken, size_t(1 + random() % 3000));
        long n = rfc2217_port_ops.write(port, reinterpret_cast<const uint8_t*>(data.data()) + taken,
                                        offer);
        ASSERT_GE(n, 0);
        taken += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < offer) {
            ++short_writes;
            readable(server.conn, 10);
            char buf[3000];
            ssize_t r = recv(server.conn, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                server.got.append(buf, static_cast<size_t>(r));
        }
    }
    ASSERT_EQ(taken, data.size());
    // What is still owed goes with the next write.
    deadline = now_ms() + wait_ms;
    while (server.got.size() < doubled_iac(data).size() && now_ms() < deadline) {
        ASSERT_EQ(rfc2217_port_ops.write(port, nullptr, 0), 0);
        server.read_some(20);
    }
    EXPECT_GT(short_writes, 0);
    EXPECT_TRUE(server.got == doubled_iac(data)) << server.got.size() << " bytes";
}

TEST_F(rfc2217, the_server_closing_is_a_hang_up)
{
    open_plain();
    shutdown(server.conn, SHUT_RDWR);
    ASSERT_TRUE(readable(rfc2217_port_ops.fd(port), wait_ms));
    uint8_t buf[16];
    EXPECT_EQ(rfc2217_port_ops.read(port, buf, sizeof buf), -1);
}

// Line control: each request goes out at once as its COM-PORT-CONTROL
// command; answers are matched to their requests (a SET-CONTROL answer by
// the range of its value), and the outcome tells what the server did.
TEST_F(rfc2217, line_control_commands_go_out_and_their_answers_are_matched)
{
    open_plain();
    auto take_in = [&](const std::string& from_server) {
        server.send(from_server + "x");
        EXPECT_EQ(read_data(1), "x");
    };
    auto answers = [&](bool last_call, std::string& text) {
        return rfc2217_port_ops.answers(port, last_call, text);
    };
    std::string text;

    ASSERT_EQ(rfc2217_port_ops.set_break(port, true), "");
    ASSERT_EQ(rfc2217_port_ops.set_break(port, false), "");
    ASSERT_TRUE(server.expect(sb("\x05\x05") + sb("\x05\x06")));
    EXPECT_EQ(server.got, sb("\x05\x05") + sb("\x05\x06"));

    server.got.clear();
    port_entry change = comdrv_parse("loop,9600,7E1").at(0);
    ASSERT_EQ(rfc2217_port_ops.configure(port, change, text), "");
    std::string asked =
        sb("\x01\x00\x00\x25\x80"s) + sb("\x02\x07") + sb("\x03\x03") + sb("\x04\x01");
    ASSERT_TRUE(server.expect(asked));
    EXPECT_EQ(server.got, asked);
    EXPECT_EQ(answers(false, text), 0);
    // A late answer to the BREAK fills no setting's place.
    take_in(sb("\x65\x00\x00\x25\x80"s) + sb("\x69\x05") + sb("\x66\x07") + sb("\x67\x03"));
    EXPECT_EQ(answers(false, text), 0);
    take_in(sb("\x68\x01"));
    EXPECT_EQ(answers(false, text), 1);
    EXPECT_EQ(text, "speed 9600 requested (actual 9600)\ndata bits 7 requested (actual 7)\n"
                    "parity E requested (actual E)\nstop bits 1 requested (actual 1)\n");

    struct line_case {
        unsigned line;
        bool on;
        std::string command;
        std::string answer;  // "" none
        int outcome;
        std::string text;
    };
    const line_case cases[] = {
        {TIOCM_DTR, false, sb("\x05\x09"), sb("\x69\x09"), 1, "DTR off requested (actual off)\n"},
        {TIOCM_RTS, true, sb("\x05\x0b"), sb("\x69\x0c"), 2, "RTS on requested (actual off)\n"},
        {TIOCM_DTR, true, sb("\x05\x08"), "", 2, "DTR on requested (no answer)\n"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.text);
        server.got.clear();
        ASSERT_EQ(rfc2217_port_ops.set_line(port, c.line, c.on), "");
        ASSERT_TRUE(server.expect(c.command));
        EXPECT_EQ(server.got, c.command);
        if (!c.answer.empty())
            take_in(c.answer);
        EXPECT_EQ(answers(c.answer.empty(), text), c.outcome);
        EXPECT_EQ(text, c.text);
    }

    // The inputs are known from the first notification on; the outputs
    // from the server's answers (DTR off, RTS off above).
    unsigned lines = 0, known = 0;
    ASSERT_EQ(rfc2217_port_ops.modem_lines(port, lines, known), "");
    EXPECT_EQ(known, unsigned(TIOCM_DTR | TIOCM_RTS));
    take_in(sb("\x6b\xb0"));
    ASSERT_EQ(rfc2217_port_ops.modem_lines(port, lines, known), "");
    EXPECT_EQ(known, unsigned(TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI | TIOCM_DTR | TIOCM_RTS));
    EXPECT_EQ(lines, unsigned(TIOCM_CTS | TIOCM_DSR | TIOCM_CD));
}

TEST_F(rfc2217, line_control_without_com_port_control_is_refused)
{
    open("", [](fake_server& s) {
        s.send(IAC + WILL + SGA + IAC + DO + SGA + IAC + DO + BINARY + IAC + WILL + BINARY + IAC +
               DONT + COM_PORT);
        s.expect(offers);
    });
    std::string text;
    unsigned lines, known;
    const std::string refused = "the server does not take COM-PORT-CONTROL";
    EXPECT_EQ(rfc2217_port_ops.set_break(port, true), refused);
    EXPECT_EQ(rfc2217_port_ops.configure(port, comdrv_parse("loop,9600").at(0), text), refused);
    EXPECT_EQ(rfc2217_port_ops.set_line(port, TIOCM_DTR, false), refused);
    EXPECT_EQ(rfc2217_port_ops.modem_lines(port, lines, known), refused);
}

// Raw TCP: bytes pass unchanged, and failures to connect read plainly.

TEST(tcp_port, bytes_pass_unchanged_both_ways_and_close_is_a_hang_up)
{
    for (const char* host : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(host);
        int family = host[0] == '[' ? AF_INET6 : AF_INET;
        int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (family == AF_INET6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            len = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a4;
        }
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            close(listener);
            continue;  // no IPv6 loopback on this machine
        }
        ASSERT_EQ(listen(listener, 1), 0);
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        int number = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
        port_entry entry = comdrv_parse("tcp:"s + host + ":" + std::to_string(number)).at(0);
        ASSERT_EQ(entry.error, "");
        std::string error;
        void* port = tcp_port_ops.open(entry, quiet, error, wait_ms);
        ASSERT_NE(port, nullptr) << error;
        ASSERT_TRUE(readable(listener, wait_ms));
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn, 0);

        std::string data = all_bytes() + "\r\x00"s;
        EXPECT_EQ(
            tcp_port_ops.write(port, reinterpret_cast<const uint8_t*>(data.data()), data.size()),
            static_cast<long>(data.size()));
        std::string got;
        while (got.size() < data.size() && readable(conn, wait_ms)) {
            char buf[512];
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, data);

        ASSERT_EQ(send(conn, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        got.clear();
        while (got.size() < data.size() && readable(tcp_port_ops.fd(port), wait_ms)) {
            uint8_t buf[512];
            long n = tcp_port_ops.read(port, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, data);

        close(conn);
        ASSERT_TRUE(readable(tcp_port_ops.fd(port), wait_ms));
        uint8_t buf[16];
        EXPECT_EQ(tcp_port_ops.read(port, buf, sizeof buf), -1);
        tcp_port_ops.close(port);
        close(listener);
    }
}

TEST(tcp_port, refused_and_timed_out_connections_say_so)
{
    // A port just given up by its listener refuses.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    std::string free_port = std::to_string(ntohs(a.sin_port));
    close(probe);
    std::string error;
    for (const char* kind : {"tcp:", "rfc2217:"}) {
        port_entry entry = comdrv_parse(kind + "127.0.0.1:"s + free_port).at(0);
        EXPECT_EQ(entry.kind == port_kind::tcp
                      ? tcp_port_ops.open(entry, quiet, error, wait_ms)
                      : rfc2217_port_ops.open(entry, quiet, error, wait_ms),
                  nullptr);
        EXPECT_EQ(error, "Connection refused");
    }

    // A listener whose queue is full drops new connection requests, so
    // they wait until the time is up.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        queued.push_back(fd);
    }
    port_entry entry = comdrv_parse("tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port))).at(0);
    EXPECT_EQ(tcp_port_ops.open(entry, quiet, error, 300), nullptr);
    EXPECT_EQ(error, "connect timed out");
    for (int fd : queued)
        close(fd);
    close(listener);
}

}  // namespace

// A server that closes while the connection is still new has refused it
// when it said nothing or one line of text; the line is the reason. What
// is more than a line is the line's own data, read before the end.
TEST(network_port, a_server_that_closes_at_once_refused_when_it_said_a_line_or_nothing)
{
    struct {
        std::string said;
        const char* refusal;  // nullptr: the port opens and its data comes first
    } cases[] = {
        {"Port's device already in use\r\n", "refused by the server: Port's device already in use"},
        {"\r\n  busy  ", "refused by the server: busy"},
        {"", "the server closed the connection"},
        {"first line\r\nsecond line\r\n", nullptr},
        {"\x01\x02\x00 binary"s, nullptr},
    };
    for (const auto& c : cases) {
        for (const port_ops* ops : {&tcp_port_ops, &rfc2217_port_ops}) {
            SCOPED_TRACE(std::string(ops->kind) + " \"" + c.said + "\"");
            fake_server server;
            server.serve([&c](fake_server& s) {
                s.send(c.said);
                shutdown(s.conn, SHUT_WR);
                // Until the port closes its side.
                char buf[4096];
                while (readable(s.conn, wait_ms) && recv(s.conn, buf, sizeof buf, 0) > 0) {
                }
            });
            port_entry entry = comdrv_parse(ops->kind + ":127.0.0.1:"s + server.port).at(0);
            std::string error;
            void* port = ops->open(entry, quiet, error, wait_ms);
            if (c.refusal != nullptr) {
                EXPECT_EQ(port, nullptr);
                EXPECT_EQ(error, c.refusal);
            } else {
                ASSERT_NE(port, nullptr) << error;
                std::string got;
                uint8_t buf[256];
                long n;
                while ((n = ops->read(port, buf, sizeof buf)) > 0)
                    got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                EXPECT_EQ(got, c.said);
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errno, EPIPE);
                ops->close(port);
            }
            server.join();
        }
    }
}
