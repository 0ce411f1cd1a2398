// Runs the real solkav binary between two pseudo-terminals: one is its
// console (standard input and output, and its controlling terminal), the
// other stands for the serial port that the COMDRV table points it at.
// Every wait is bounded, so no test can hang on a silent or stuck program.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// What an xterm sends for the keys the tests press.
inline constexpr std::string_view key_f1 = "\x1bOP";
inline constexpr std::string_view key_f2 = "\x1bOQ";
inline constexpr std::string_view key_f3 = "\x1bOR";
inline constexpr std::string_view key_f5 = "\x1b[15~";
inline constexpr std::string_view key_f10 = "\x1b[21~";
inline constexpr std::string_view key_home = "\x1b[H";
inline constexpr std::string_view key_up = "\x1b[A";

// An environment override with this value removes the variable.
inline const std::string env_unset = "\x01(unset)";

// How long a wait lasts before the test gives up on it.
inline constexpr int default_timeout_ms = 3000;

// The bytes with everything unprintable (and the backslash) as an escape,
// \r \n \t \\ or \xNN, so a failure message shows exactly what arrived.
std::string visible(std::string_view bytes);

// For EXPECT_BYTES: on a mismatch shows both sides as escapes and, for
// long ones, where they first differ.
::testing::AssertionResult bytes_equal(const char* actual_expr, const char* expected_expr,
                                       std::string_view actual, std::string_view expected);
#define EXPECT_BYTES(actual, expected) EXPECT_PRED_FORMAT2(e2e::bytes_equal, actual, expected)

// Equal input, output, control and local modes, control characters and
// speeds.
bool same_termios(const termios& a, const termios& b);
std::string show_termios(const termios& t);

struct run {
    // Creates both pseudo-terminals; the serial one is raw from the start.
    run();
    ~run();
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    // Starts the binary with these arguments (argv[0] excluded) in a clean
    // environment (TERM=xterm, LC_ALL=C.UTF-8, PATH, HOME, SHELL=/bin/sh)
    // plus the overrides. With console false, standard input and output
    // are plain pipes instead of the console terminal. False when the
    // binary could not be started.
    bool start(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {},
               bool console = true);

    // The serial pseudo-terminal's slave, for COMDRV.
    const std::string& serial_path() const { return serial_name; }

    // Keys typed at the console; bytes the host sends down the line.
    bool type(std::string_view bytes);
    bool host_send(std::string_view bytes);

    // Remembers where screen and line end now; the waits below and the
    // new_* views look only at what arrives after it.
    void mark();
    std::string new_screen() const { return screen.substr(screen_mark); }
    std::string new_line() const { return line.substr(line_mark); }

    // Reads until the needle has appeared (after the mark) or the time is up.
    bool wait_screen(std::string_view needle, int timeout_ms = default_timeout_ms);
    bool wait_line(std::string_view needle, int timeout_ms = default_timeout_ms);
    bool wait_line_bytes(size_t count, int timeout_ms = default_timeout_ms);
    bool wait_stderr(std::string_view needle, int timeout_ms = default_timeout_ms);

    // Reads everything until nothing has arrived for quiet_ms.
    void drain(int quiet_ms = 200);

    // The exit status, 128 + signal when killed by one, or -1 when it had
    // not ended in time (it is then killed and reaped).
    int wait_exit(int timeout_ms = default_timeout_ms);

    bool alive() const { return child > 0; }
    pid_t pid() const { return child; }

    // Settings of the console and serial slaves, through the harness's own
    // file descriptors on them, valid before start and after the end.
    termios console_termios() const;
    termios serial_termios() const;

    // screen, line and stderr as escapes, for failure messages.
    std::string dump() const;

    std::string screen;   // what the program wrote to its standard output
    std::string line;     // what the program sent down the serial line
    std::string err;      // what the program wrote to its standard error

private:
    bool pump(int timeout_ms);
    bool write_all(int fd, std::string_view bytes);
    void reap_rest();

    int console_master = -1;
    int console_slave = -1;
    int serial_master = -1;
    int serial_slave = -1;
    std::string serial_name;

    int in_fd = -1;    // where typed keys go
    int out_fd = -1;   // where the program's standard output comes from
    int err_fd = -1;

    pid_t child = -1;
    int status = -1;
    size_t screen_mark = 0;
    size_t line_mark = 0;
};

}  // namespace e2e
