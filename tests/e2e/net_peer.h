// The far end of a network port, written for a test: a listening socket
// on 127.0.0.1 and the connections it accepts. Every wait is bounded.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

// A TCP port of 127.0.0.1 that no one listened on a moment ago; -1 when
// none could be had.
int free_port();

struct net_peer {
    net_peer();   // listening on a free port of 127.0.0.1
    ~net_peer();  // closes everything still open
    net_peer(const net_peer&) = delete;
    net_peer& operator=(const net_peer&) = delete;

    int port = -1;  // the port listened on; -1 when it could not listen
    int listener = -1;
    int conn = -1;  // the connection accepted last

    // "tcp:127.0.0.1:PORT" or "rfc2217:127.0.0.1:PORT".
    std::string entry(const char* kind) const;

    // Waits for a connection and takes it as `conn` (closing the one
    // before); false when none came in time.
    bool accept(int timeout_ms = 5000);
    // No more connections: the listener is closed.
    void stop_listening();

    // Writes all of `bytes` to `conn`, waiting for room; false when the
    // connection failed or took nothing for timeout_ms.
    bool send(std::string_view bytes, int timeout_ms = 5000);
    // The same, reading (and throwing away) what the client sends meanwhile.
    bool send_reading(std::string_view bytes, int timeout_ms = 5000);
    // Whatever `conn` has now, up to `max` bytes, waiting at most
    // timeout_ms for the first; "" on a timeout, and `closed` set when
    // the client closed its side.
    std::string receive(int timeout_ms, bool* closed = nullptr, size_t max = 65536);
    // Reads until `needle` is among what came (appended to `got`).
    bool receive_until(std::string& got, std::string_view needle, int timeout_ms = 5000);
    // Reads and throws away until the client closes; true when it did.
    bool wait_client_close(int timeout_ms = 5000);
    void close_conn();
};

}  // namespace e2e
