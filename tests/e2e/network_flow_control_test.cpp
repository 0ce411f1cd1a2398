// Hardware flow control on an RFC 2217 port: the server's NOTIFY-MODEMSTATE
// tells the state of CTS, and with rtscts in the entry a low CTS holds the
// line back, a typed key included, until it rises again. The server is the
// test's own on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "e2e/net_peer.h"
#include "e2e/steps.h"

using namespace std::string_literals;
using e2e::net_peer;
using e2e::run;

namespace {

const std::string IAC = "\xff", WILL = "\xfb", WONT = "\xfc", DO = "\xfd", SB = "\xfa", SE = "\xf0";
const std::string BINARY = "\x00"s, SGA = "\x03", COM_PORT = "\x2c", TERMINAL_TYPE = "\x18";

std::string sb(const std::string& command_and_value)
{
    return IAC + SB + COM_PORT + command_and_value + IAC + SE;
}

// As ser2net begins, then its answers to 115200 8N1 rtscts.
const std::string greeting = IAC + WILL + SGA + IAC + DO + SGA + IAC + DO + BINARY + IAC + WILL +
                             BINARY + IAC + DO + COM_PORT;
const std::string answers =
    sb("\x65\x00\x01\xc2\x00"s) + sb("\x66\x08") + sb("\x67\x01") + sb("\x68\x01") + sb("\x69\x03");

std::string modem_state(bool cts)
{
    return sb(cts ? "\x6b\x10" : "\x6b\x00"s);
}

}  // namespace

// With CTS low a typed key is echoed but not sent. That nothing went is
// learnt from the telnet refusal the session sends at once, CTS or not, to
// an option request that the server makes after the echo: had the key gone
// out, it would be ahead of it. Once CTS is up again the key follows.
TEST(network_flow_control, low_cts_holds_the_line_back_until_it_rises)
{
    net_peer server;
    ASSERT_GE(server.port, 0);
    run r;
    ASSERT_TRUE(r.start({}, {{"COMDRV", server.entry("rfc2217") + ",115200,8N1,rtscts"}}));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.send(greeting + answers + modem_state(true)));
    ASSERT_TRUE(r.wait_screen(e2e::guidance_end, 8000)) << r.dump();
    r.mark();

    // CTS up: a key goes.
    std::string got;
    ASSERT_TRUE(r.type("x"));
    ASSERT_TRUE(server.receive_until(got, "x")) << e2e::visible(got);

    // CTS down; the data behind it shows that the session has read it.
    ASSERT_TRUE(server.send(modem_state(false) + "L"));
    ASSERT_TRUE(r.wait_screen("xL")) << r.dump();
    ASSERT_TRUE(r.type("a"));
    ASSERT_TRUE(r.wait_screen("xLa")) << r.dump();
    ASSERT_TRUE(server.send(IAC + DO + TERMINAL_TYPE));
    std::string held;
    ASSERT_TRUE(server.receive_until(held, IAC + WONT + TERMINAL_TYPE)) << e2e::visible(held);
    EXPECT_BYTES(held, IAC + WONT + TERMINAL_TYPE);

    // CTS up again: the key goes now, and the next one after it.
    ASSERT_TRUE(server.send(modem_state(true)));
    std::string after;
    ASSERT_TRUE(server.receive_until(after, "a")) << e2e::visible(after);
    ASSERT_TRUE(r.type("b"));
    ASSERT_TRUE(server.receive_until(after, "b")) << e2e::visible(after);
    EXPECT_BYTES(after, "ab");
    ASSERT_TRUE(r.wait_screen("xLab")) << r.dump();
    EXPECT_BYTES(r.new_screen(), "xLab");
    ASSERT_TRUE(r.type(e2e::key_f10));
    EXPECT_EQ(r.wait_exit(), 0) << r.dump();
}
