// The far end of the line for tests that run real programs there (rz, sz,
// rb, sb), as a board at the other end of a cable would: a null modem
// between two pseudo-terminals, one the program's port, the other the far
// end's own terminal, and the programs started on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// Two pseudo-terminals whose masters a thread joins both ways. The far
// end's programs set their own terminal's modes, as on a real device,
// without touching the port's (on one pair they would: the modes of a
// master are its slave's). Both slaves are held open, so neither side
// ever sees a hang-up.
class null_modem {
  public:
    null_modem();
    ~null_modem();
    null_modem(const null_modem&) = delete;
    null_modem& operator=(const null_modem&) = delete;

    bool ok() const { return thread.joinable(); }
    // The slave for COMDRV (or ser2net's device), and the far end's.
    const std::string& port_path() const { return port_name; }
    const std::string& far_path() const { return far_name; }

    // The test as the far end: bytes sent down the line, and what came
    // from the program, read until `count` bytes have arrived or the time
    // is up (the session's screen is read meanwhile).
    bool far_send(run& r, std::string_view bytes, int timeout_ms = default_timeout_ms);
    bool far_read(run& r, std::string& got, size_t count, int timeout_ms = default_timeout_ms);

  private:
    void relay();

    int port_master = -1, port_slave = -1;
    int far_master = -1, far_slave = -1;
    int stop_pipe[2] = {-1, -1};
    std::string port_name, far_name;
    std::thread thread;
};

// A program on the far end's terminal: `argv` run in `dir` with standard
// input and output on `tty`, standard error into `log`.
struct far_program {
    pid_t pid = -1;
    std::string log;

    far_program(const std::vector<std::string>& argv, const std::string& tty,
                const std::string& dir, const std::string& log);
    ~far_program();
    far_program(const far_program&) = delete;
    far_program& operator=(const far_program&) = delete;

    // Its exit status; -1 when it had not ended in time (it is then killed).
    // The session's screen is read meanwhile.
    int wait(run& r, int timeout_ms);
    // True once it has ended, with its exit status.
    bool ended(int& status);
    std::string log_text() const;
};

// F5, the command line, Enter: waits until the command has started.
::testing::AssertionResult start_command(run& r, const std::string& line);
// Waits for the return message after a command; `after` is where what
// followed it begins in r.screen.
::testing::AssertionResult wait_command_end(run& r, int timeout_ms, size_t& after);

// A file moved across the session's line with lrzsz: one program runs on
// the far end, the other is the F5 command on $SOLKAV_LINE.
enum class transfer { zmodem_to_far, zmodem_from_far, ymodem_to_far };
std::string transfer_name(transfer how);
// GoogleTest prints a transfer by its name.
void PrintTo(transfer how, std::ostream* os);

// Moves `size` random bytes (every value among them) and expects them to
// arrive identical, the command and the far program to succeed, and
// nothing of the transfer on the screen after the command. The session
// must be idle at the terminal.
void move_file(run& r, null_modem& line, transfer how, size_t size = 256 * 1024);

// Bytes of every value in a random order, `size` of them.
std::string random_binary(size_t size, unsigned variant);

}  // namespace e2e
