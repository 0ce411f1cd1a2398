// Network ports as a user meets them: the real ser2net serves the serial
// pseudo-terminal on 127.0.0.1, through a raw TCP accepter and a telnet
// accepter with COM-PORT-CONTROL, and solkav reaches it by
// COMDRV=tcp:127.0.0.1:PORT or rfc2217:127.0.0.1:PORT. Every socket is on
// the loopback interface; the server is started and killed by the test.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/screen_texts.h"
#include "e2e/far_end.h"
#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"
#include "fake/scratch_dir.h"
#include "os/clock.h"

using namespace std::string_literals;
using e2e::eventually;
using e2e::has_open;
using e2e::run;

namespace {

using tty_texts::guidance_end;

// ser2net on the search path, or in the sbin directories Debian puts it in
// when they are not on the path.
std::string find_ser2net()
{
    return e2e::find_program("ser2net", "/usr/sbin:/usr/local/sbin:/sbin");
}

// A listening socket on 127.0.0.1:port, from the kernel's table, so that
// the check itself makes no connection to the server.
bool listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "0A")
            return true;
    }
    return false;
}

// ser2net serving one device through a raw and a telnet(rfc2217) accepter.
struct ser2net_server {
    std::string binary;
    std::string device;
    scratch_dir scratch;
    std::filesystem::path dir = scratch.path;
    int raw_port = -1;
    int telnet_port = -1;
    pid_t pid = -1;

    ser2net_server(const std::string& binary, const std::string& device)
        : binary(binary), device(device)
    {
        raw_port = e2e::free_port();
        telnet_port = e2e::free_port();
        // The connector's own settings are not the ones the tests ask for,
        // so a speed set through RFC 2217 shows on the device. No mDNS:
        // nothing is announced beyond the loopback interface.
        std::ofstream config(dir / "ser2net.yaml");
        config << "%YAML 1.1\n---\n";
        const char* names[] = {"raw", "telnet"};
        const std::string accepters[] = {"tcp,127.0.0.1," + std::to_string(raw_port),
                                         "telnet(rfc2217),tcp,127.0.0.1," +
                                             std::to_string(telnet_port)};
        for (int i = 0; i < 2; ++i)
            config << "connection: &" << names[i] << "\n"
                   << "    accepter: " << accepters[i] << "\n"
                   << "    connector: serialdev," << device << ",9600n81,local\n"
                   << "    options:\n"
                   << "      mdns: false\n";
    }
    ~ser2net_server() { stop(); }

    // A configuration of the test's own instead, to be started with.
    void use_config(const std::string& text) { std::ofstream(dir / "ser2net.yaml") << text; }

    // Starts it in the foreground (-n) without UUCP locks (-u), and waits
    // until both accepters listen.
    bool start()
    {
        if (dir.empty() || raw_port < 0 || telnet_port < 0)
            return false;
        std::string config = (dir / "ser2net.yaml").string();
        std::string log = (dir / "ser2net.log").string();
        pid = fork();
        if (pid == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null_in = open("/dev/null", O_RDONLY);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            if (null_in >= 0)
                dup2(null_in, 0);
            setsid();
            execl(binary.c_str(), "ser2net", "-n", "-u", "-c", config.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid < 0)
            return false;
        return eventually(
            [&] { return running() && listening(raw_port) && listening(telnet_port); });
    }

    bool running()
    {
        if (pid <= 0)
            return false;
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            pid = -1;
        return pid > 0;
    }

    // Ends the process this test started: TERM, then KILL if it lingers.
    void stop()
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        if (!eventually([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 2000)) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    // The server opens the device only once a client has connected.
    bool serving_device()
    {
        return eventually([&] { return running() && has_open(pid, device); });
    }

    std::string log() const
    {
        std::ifstream in(dir / "ser2net.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

class ser2net : public ::testing::Test {
  protected:
    void SetUp() override
    {
        binary = find_ser2net();
        if (binary.empty())
            GTEST_SKIP() << "ser2net is not installed";
        server = std::make_unique<ser2net_server>(binary, r.serial_path());
        ASSERT_TRUE(server->start()) << "ser2net did not start: " << server->log();
    }

    // Starts solkav on COMDRV and waits for its guidance box and for the
    // server to have the device open.
    void start_session(const std::string& comdrv, const std::vector<std::string>& args = {})
    {
        ASSERT_TRUE(r.start(args, {{"COMDRV", comdrv}}));
        ASSERT_TRUE(r.wait_screen(guidance_end, 8000)) << r.dump() << server->log();
        ASSERT_TRUE(server->serving_device()) << server->log();
        r.mark();
    }

    void end_session()
    {
        ASSERT_TRUE(r.type(e2e::key_f10));
        EXPECT_EQ(r.wait_exit(), 0) << r.dump();
    }

    std::string raw() const { return "tcp:127.0.0.1:" + std::to_string(server->raw_port); }
    std::string telnet() const
    {
        return "rfc2217:127.0.0.1:" + std::to_string(server->telnet_port);
    }

    run r;
    std::string binary;
    std::unique_ptr<ser2net_server> server;
};

std::string high_bytes()
{
    std::string high;
    for (int c = 0x80; c <= 0xFF; ++c)
        high += static_cast<char>(c);
    return high;
}

// From the host: every value from 0x80 up, 0xFF (the telnet IAC) among
// them, and CR NUL, which telnet outside binary mode would turn into CR.
// To the host: typed keys, 0xFF included, and line ends as a lone CR.
void carries_bytes_both_ways(run& r)
{
    std::string sent = "a\r\0b\xff\xff"s + high_bytes() + "\r\n\x7f" + "end";
    std::string shown = "a\r\n\0b\xff\xff"s + high_bytes() + "\r\n\n\x08" + "end";
    ASSERT_TRUE(r.host_send(sent));
    EXPECT_TRUE(r.wait_screen("end")) << r.dump();
    ASSERT_TRUE(r.settle_received()) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.new_screen(), shown);
    EXPECT_BYTES(r.new_line(), "");

    r.mark();
    ASSERT_TRUE(r.type("x\xff\ry"));
    EXPECT_TRUE(r.wait_line("y")) << r.dump();
    ASSERT_TRUE(r.settle_typed()) << r.dump();
    EXPECT_BYTES(r.new_line(), "x\xff\ry");
}

TEST_F(ser2net, raw_tcp_carries_every_byte_both_ways)
{
    start_session(raw());
    carries_bytes_both_ways(r);
    end_session();
    EXPECT_BYTES(r.err, "");
}

TEST_F(ser2net, rfc2217_sets_the_speed_and_carries_every_byte_both_ways)
{
    termios before = r.serial_termios();
    ASSERT_NE(cfgetospeed(&before), B57600);
    start_session(telnet() + ",57600,8N1,none");
    termios t = r.serial_termios();
    EXPECT_EQ(cfgetospeed(&t), B57600) << e2e::show_termios(t);
    EXPECT_EQ(cfgetispeed(&t), B57600) << e2e::show_termios(t);
    carries_bytes_both_ways(r);
    end_session();
    // The server took every setting as asked: no requested (actual) line.
    EXPECT_BYTES(r.err, "");
}

TEST_F(ser2net, raw_tcp_port_lost_when_the_server_stops_and_back_when_it_returns)
{
    start_session(raw());
    server->stop();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 lost")) << r.dump();
    ASSERT_TRUE(server->start()) << server->log();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is back\r\n", 5000)) << r.dump();
    ASSERT_TRUE(server->serving_device()) << server->log();
    r.mark();
    carries_bytes_both_ways(r);
    end_session();
}

TEST_F(ser2net, rfc2217_port_back_after_a_server_restart_has_its_settings_again)
{
    start_session(telnet() + ",57600");
    server->stop();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 lost")) << r.dump();
    // The server opens the device again at its own speed, 9600: the
    // settings must be sent again.
    ASSERT_TRUE(server->start()) << server->log();
    ASSERT_TRUE(r.wait_screen("comdrv: port 0 is back\r\n", 5000)) << r.dump();
    ASSERT_TRUE(server->serving_device()) << server->log();
    EXPECT_TRUE(eventually([&] {
        termios now = r.serial_termios();
        return cfgetospeed(&now) == B57600;
    })) << e2e::show_termios(r.serial_termios());
    r.mark();
    carries_bytes_both_ways(r);
    end_session();
}

// comdrv set from an F5 command: the server sets the device and says so.
TEST_F(ser2net, rfc2217_speed_set_during_the_session_reaches_the_device)
{
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(r.start(
        {}, {{"COMDRV", telnet()}, {"PATH", e2e::build_dir() + ":" + (path ? path : "/bin")}}));
    ASSERT_TRUE(r.wait_screen(guidance_end, 8000)) << r.dump() << server->log();
    ASSERT_TRUE(server->serving_device()) << server->log();
    termios before = r.serial_termios();
    ASSERT_NE(cfgetospeed(&before), B57600);
    ASSERT_TRUE(r.type(e2e::key_f5));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_prompt)) << r.dump();
    r.mark();
    ASSERT_TRUE(r.type("comdrv set 57600\r"));
    ASSERT_TRUE(r.wait_screen(tty_texts::dos_return, 10000)) << r.dump();
    EXPECT_NE(r.new_screen().find("comdrv: port 0: speed 57600 requested (actual 57600)\r\n"),
              std::string::npos)
        << r.dump();
    termios t = r.serial_termios();
    EXPECT_EQ(cfgetospeed(&t), B57600) << e2e::show_termios(t);
    r.mark();
    carries_bytes_both_ways(r);
    end_session();
}

// Files moved with ZMODEM across a network port: ser2net serves the port
// side of a null modem, solkav reaches it by tcp: or rfc2217: (every 0xFF
// of the file doubled and undoubled on the way), and the far end's rz or
// sz runs on the other side of the null modem.
class ser2net_transfer : public ::testing::TestWithParam<std::tuple<std::string, e2e::transfer>> {};

TEST_P(ser2net_transfer, zmodem_moves_a_file)
{
    std::string binary = find_ser2net();
    if (binary.empty())
        GTEST_SKIP() << "ser2net is not installed";
    if (std::system("command -v sz >/dev/null && command -v rz >/dev/null") != 0)
        GTEST_SKIP() << "lrzsz is not installed";
    e2e::null_modem line;
    ASSERT_TRUE(line.ok());
    ser2net_server server(binary, line.port_path());
    ASSERT_TRUE(server.start()) << server.log();
    bool telnet = std::get<0>(GetParam()) == "rfc2217";
    std::string comdrv = telnet ? "rfc2217:127.0.0.1:" + std::to_string(server.telnet_port)
                                : "tcp:127.0.0.1:" + std::to_string(server.raw_port);
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", comdrv}}));
    ASSERT_TRUE(r.wait_screen(guidance_end, 8000)) << r.dump() << server.log();
    ASSERT_TRUE(server.serving_device()) << server.log();
    r.mark();
    e2e::move_file(r, line, std::get<1>(GetParam()));
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}

INSTANTIATE_TEST_SUITE_P(kinds, ser2net_transfer,
                         ::testing::Combine(::testing::Values(std::string("tcp"),
                                                              std::string("rfc2217")),
                                            ::testing::Values(e2e::transfer::zmodem_to_far,
                                                              e2e::transfer::zmodem_from_far)),
                         [](const auto& info) {
                             return std::get<0>(info.param) + "_" +
                                    e2e::transfer_name(std::get<1>(info.param));
                         });

}  // namespace

namespace {

// Connections to 127.0.0.1:port that are up now, from the kernel's table.
int connections_to(int port)
{
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    int n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        fields >> slot >> address >> remote >> state;
        if (address == local && state == "01")
            ++n;
    }
    return n;
}

// A client of the test's own on 127.0.0.1:port, holding the connection.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The server serves one device through both accepters, so while one has a
// client the other refuses with a line of text and closes: the one line
// that explains why the port does not open is the server's own.
TEST_F(ser2net, a_refusal_shows_what_the_server_said)
{
    struct {
        const char* name;
        int busy_port;
        std::string entry;
    } cases[] = {{"tcp", server->telnet_port, raw()}, {"rfc2217", server->raw_port, telnet()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int busy = connect_to(c.busy_port);
        ASSERT_GE(busy, 0);
        ASSERT_TRUE(server->serving_device()) << server->log();
        run refused;
        ASSERT_TRUE(refused.start({}, {{"COMDRV", c.entry}}));
        EXPECT_EQ(refused.wait_exit(8000), 1) << refused.dump();
        EXPECT_BYTES(refused.err, "comdrv: port 0: " + c.entry +
                                      ": refused by the server: Port's device already in use\n");
        close(busy);
        ASSERT_TRUE(eventually([&] { return !has_open(server->pid, server->device); }))
            << server->log();
    }
}

namespace {

const std::filesystem::path source_root =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first literal block (.nf to .fi) after `intro` in a manual page, as
// the reader sees it: the requests and the escaped minus signs gone.
std::string block_after(const std::string& text, const std::string& intro)
{
    size_t at = text.find(intro);
    if (at == std::string::npos)
        return {};
    std::istringstream in(text.substr(at));
    std::string line, block;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line == ".nf") {
            inside = true;
            continue;
        }
        if (!inside || line == ".RS" || line == ".RE")
            continue;
        if (line == ".fi")
            break;
        for (size_t dash = line.find("\\-"); dash != std::string::npos; dash = line.find("\\-"))
            line.erase(dash, 1);
        block += line + "\n";
    }
    return block;
}

void replace_all(std::string& s, const std::string& from, const std::string& to)
{
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

struct example {
    std::string comdrv;
    std::vector<std::string> args;
};

// The examples of a document that reach the server of its example
// configuration: the lines `COMDRV=VALUE PROGRAM [ARG]` naming its host.
std::vector<example> examples_in(const std::string& text, const std::string& host)
{
    std::vector<example> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("COMDRV=");
        if (at == std::string::npos || line.find(host) == std::string::npos)
            continue;
        std::string rest = line.substr(at + 7);
        example e;
        size_t end = rest[0] == '"' ? rest.find('"', 1) + 1 : rest.find(' ');
        e.comdrv = rest.substr(rest[0] == '"' ? 1 : 0, rest[0] == '"' ? end - 2 : end);
        std::istringstream words(rest.substr(end));
        std::string program, arg;
        words >> program;
        while (words >> arg)
            e.args.push_back(arg);
        found.push_back(e);
    }
    return found;
}

}  // namespace

// The manual's ser2net configuration and the manual's and the README's
// examples that use it, run as written: only the device, the host and the
// port numbers are the test's own (and the accepters listen on 127.0.0.1
// alone).
class ser2net_as_documented : public ser2net {
  protected:
    void SetUp() override
    {
        binary = find_ser2net();
        if (binary.empty())
            GTEST_SKIP() << "ser2net is not installed";
        server = std::make_unique<ser2net_server>(binary, r.serial_path());
        config =
            block_after(file_text(source_root / "man" / "solkav.1"), "ser2net 4 configuration");
        ASSERT_NE(config.find("/dev/ttyUSB0"), std::string::npos) << config;
        replace_all(config, "/dev/ttyUSB0", r.serial_path());
        replace_all(config, ",3001", ",127.0.0.1," + std::to_string(server->raw_port));
        replace_all(config, ",3002", ",127.0.0.1," + std::to_string(server->telnet_port));
        server->use_config(config);
        ASSERT_TRUE(server->start()) << "ser2net did not start:\n" << config << server->log();
    }

    std::string ours(std::string comdrv) const
    {
        replace_all(comdrv, "rack1.example.net:3001",
                    "127.0.0.1:" + std::to_string(server->raw_port));
        replace_all(comdrv, "rack1.example.net:3002",
                    "127.0.0.1:" + std::to_string(server->telnet_port));
        return comdrv;
    }

    std::string config;
};

TEST_F(ser2net_as_documented, every_example_works_as_shown)
{
    std::vector<example> examples =
        examples_in(file_text(source_root / "README.md"), "rack1.example.net");
    std::vector<example> manual =
        examples_in(file_text(source_root / "man" / "solkav.1"), "rack1.example.net");
    ASSERT_GE(examples.size(), 1u);
    ASSERT_GE(manual.size(), 3u);
    examples.insert(examples.end(), manual.begin(), manual.end());
    bool two_ports = false;
    for (const example& e : examples) {
        SCOPED_TRACE("COMDRV=" + e.comdrv);
        size_t err_before = r.err.size();
        start_session(ours(e.comdrv), e.args);
        // Two entries for the one device: the session holds only its own,
        // and the server would refuse the other while it runs.
        if (ours(e.comdrv).find(' ') != std::string::npos) {
            two_ports = true;
            ASSERT_EQ(e.args, std::vector<std::string>{"1"});
            EXPECT_EQ(connections_to(server->raw_port), 0);
            EXPECT_EQ(connections_to(server->telnet_port), 1);
        }
        carries_bytes_both_ways(r);
        end_session();
        EXPECT_BYTES(r.err.substr(err_before), "");
        ASSERT_TRUE(eventually([&] { return !has_open(server->pid, server->device); }))
            << server->log();
    }
    EXPECT_TRUE(two_ports) << "no example with both accepters as two ports";
}
