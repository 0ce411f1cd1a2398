// Runs the real solkav binary between two pseudo-terminals: one is its
// console (standard input and output, and its controlling terminal), the
// other stands for the serial port that the COMDRV table points it at.
// Every wait is bounded, so no test can hang on a silent or stuck program.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <termios.h>

#include <cstddef>
#include <functional>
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
inline constexpr std::string_view key_left = "\x1b[D";

// An environment override with this value removes the variable.
inline const std::string env_unset = "\x01(unset)";

// XDG_CONFIG_HOME, SOLKAV_SYSTEM_PORTS and SOLKAV_SERVICE_DIR for a program
// under test: an empty directory of this test process and names in it that
// are not there, so that no port file of this machine or of its user is
// read, and no hold of this machine's service is reached. run::start
// and the tests' comdrv runners set them; a test overrides them to try a
// port file of its own.
const std::map<std::string, std::string>& no_port_files();

// How long a wait lasts before the test gives up on it.
inline constexpr int default_timeout_ms = 3000;

// The byte a test types, or has the host send, after what it checks, to
// learn that everything before it has come through. Above 0x7F, so that
// typed right after a lone ESC it is still a key of its own; no test uses
// it as data.
inline constexpr char sentinel = '\xa4';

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

// Where the program's standard input and output go.
enum class stdio {
    console,      // both the console terminal
    pipes,        // both plain pipes
    keys_piped,   // input a pipe (type() writes to it), output the console
    screen_piped  // input the console, output a pipe
};

struct run {
    // Creates both pseudo-terminals; the serial one is raw from the start.
    run();
    ~run();
    run(const run&) = delete;
    run& operator=(const run&) = delete;

    // Starts the binary with these arguments (argv[0] excluded) in a clean
    // environment (TERM=xterm, LC_ALL=C.UTF-8, PATH, HOME, SHELL=/bin/sh,
    // no_port_files()) plus the overrides. With console false, standard input and output
    // are plain pipes instead of the console terminal. False when the
    // binary could not be started.
    bool start(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, bool console = true);
    bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               stdio io);

    // With standard input a pipe: closes it, so the program reads its end.
    void end_keys();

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
    bool wait_screen_bytes(size_t count, int timeout_ms = default_timeout_ms);
    bool wait_stderr(std::string_view needle, int timeout_ms = default_timeout_ms);

    // "Nothing more comes" is learnt from a sentinel that comes through,
    // never from a quiet spell, which a loaded machine can stretch past
    // any length. Each of these sends or types the sentinel, reads until
    // it has arrived, and takes it out of screen and line again, so that
    // they hold the program's doing alone; the program did take it (an
    // open capture records it). False when it did not come in time.

    // The host sends the sentinel: once it shows on the screen, everything
    // the program made of the bytes received before it is on the screen.
    bool settle_received(int timeout_ms = default_timeout_ms);
    // The same with the sentinel put on the line by `send`, for a host of
    // the test's own.
    bool settle_received_from(const std::function<bool(std::string_view)>& send,
                              int timeout_ms = default_timeout_ms);

    // The sentinel is typed: once it has reached the line and its echo the
    // screen, everything the program did with the keys typed before it has
    // arrived at both. Only at the terminal (at a prompt it would be
    // input) and where a typed key goes down this line.
    bool settle_typed(int timeout_ms = default_timeout_ms);
    // The screen half of settle_typed, where this line does not get the
    // key: a port gone or stalled, a host of the test's own, or the
    // loopback plug, where the key comes back and shows twice (echoes 2).
    bool settle_echo(int echoes = 1, int timeout_ms = default_timeout_ms);

    // Reads what arrives within timeout_ms (0: what is there now), for a
    // loop that waits for something of its own.
    void read_some(int timeout_ms = 0) { pump(timeout_ms); }

    // The exit status, 128 + signal when killed by one, or -1 when it had
    // not ended in time (it is then killed and reaped).
    int wait_exit(int timeout_ms = default_timeout_ms);

    bool alive() const { return child > 0; }
    pid_t pid() const { return child; }

    // Settings of the console and serial slaves, through the harness's own
    // file descriptors on them, valid before start and after the end.
    termios console_termios() const;
    termios serial_termios() const;
    // Sets the serial slave as a test's host needs it before start.
    bool set_serial_termios(const termios& t);

    // screen, line and stderr as escapes, for failure messages.
    std::string dump() const;

    std::string screen;  // what the program wrote to its standard output
    std::string line;    // what the program sent down the serial line
    std::string err;     // what the program wrote to its standard error

  private:
    bool pump(int timeout_ms);
    bool take_sentinel(size_t screen_from, int on_screen, size_t line_from, int on_line,
                       int timeout_ms);
    bool write_all(int fd, std::string_view bytes);
    void reap_rest();

    int console_master = -1;
    int console_slave = -1;
    int serial_master = -1;
    int serial_slave = -1;
    std::string serial_name;

    int in_fd = -1;   // where typed keys go
    int out_fd = -1;  // where the program's standard output comes from
    int err_fd = -1;

    pid_t child = -1;
    int status = -1;
    size_t screen_mark = 0;
    size_t line_mark = 0;
};

}  // namespace e2e
