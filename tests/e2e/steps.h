// Steps that many end-to-end tests take: starting a session and waiting
// for it to be idle at the terminal, pressing keys, ending it, and reading
// what the program left behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/screen_texts.h"
#include "e2e/harness.h"

namespace e2e {

void poll_pause_ms(int ms);

// The last bytes of the start-up screen: the guidance box's bottom line.
using tty_texts::guidance_end;

// Starts a session on `comdrv` (the serial pseudo-terminal alone, as port
// 0, when empty) and waits for the end of the guidance box; everything
// after the mark is then the test's doing (and anything the start-up
// still writes, which the test's first check then shows).
::testing::AssertionResult start_session(run& r, const std::string& comdrv = "",
                                         const std::vector<std::string>& args = {},
                                         std::map<std::string, std::string> env = {});

// Ends a session with F10 and expects status 0.
void end_session(run& r);

// Marks, types keys and waits for their effect on the screen up to
// `screen_until` (when it is not empty); everything after the mark is
// their doing. Nothing is read before the mark, so what the step before
// writes late falls after it and shows in this step's view; a check that
// nothing more came settles first (run::settle_typed and the like).
::testing::AssertionResult press_until(run& r, std::string_view keys, std::string_view screen_until,
                                       int timeout_ms = default_timeout_ms);

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid);

// Polls `done` every 10 ms until it holds or timeout_ms have passed.
template <typename F>
bool eventually(F done, int timeout_ms = default_timeout_ms)
{
    for (int waited = 0;; waited += 10) {
        if (done())
            return true;
        if (waited >= timeout_ms)
            return false;
        poll_pause_ms(10);
    }
}

// A text file of numbered CR LF lines of at least `size` bytes, and what
// an upload of it sends down the line (each line ended by CR alone).
struct numbered_text {
    std::string file;
    std::string sent;
};
numbered_text numbered_lines(size_t size);

// A pseudo-terminal to stand for a serial device that only the program
// holds open: its slave raw (so nothing is echoed back) and closed again,
// its name in `slave`; the master close-on-exec, non-blocking when asked.
// Closing the master takes the device away. False with master -1 when
// none could be had.
bool open_device_pty(int& master, std::string& slave, bool nonblocking);

// As open_device_pty (non-blocking), the pseudo-terminal numbered `wanted`
// ("/dev/pts/7") once it is free again: the ones opened on the way are
// closed again. False when another program got it first.
bool open_numbered_pty(const std::string& wanted, int& master);

// How the session shows received bytes: DEL as BS, CR followed by LF.
std::string shown(const std::string& received);

// True when process `pid` has the file `path` open.
bool has_open(pid_t pid, const std::string& path);

// The directory the programs under test are built in: solkav, and comdrv
// beside it.
std::string build_dir();

// A file's bytes; empty when it cannot be read.
std::string file_bytes(const std::string& path);

// Runs a shell command line (popen) and gives its exit status, -1 when it
// could not run or did not exit; what it wrote to standard output (and to
// standard error where the line sends it there) is in `output`. A line
// that could wait long bounds itself (timeout N ...).
int command_output(const std::string& line, std::string& output);

// Where `program` is: the first directory of PATH, then of `more_dirs`
// (colon-separated), that has it executable; "" when none has.
std::string find_program(const std::string& program, const std::string& more_dirs = "");

// How a program ended and what it wrote.
struct program_result {
    int status = -1;  // -1: did not end in time, and was killed
    std::string out;
    std::string err;
};

// `bin` with `args` in an environment of `env` alone, made ready before
// a fork so that the child has nothing left to do but exec it.
struct program_image {
    program_image(const std::string& bin, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env);
    program_image(const program_image&) = delete;
    program_image& operator=(const program_image&) = delete;

    // In the child: execs the program; says why and ends the child with
    // 127 when it cannot.
    [[noreturn]] void exec() const;

    std::vector<std::string> words, vars;
    std::vector<char*> argv, envp;
    std::string cannot_run;
};

// Starts `image` in a process group of its own, its standard input and
// output on /dev/null and its standard error on a pipe whose reading end
// (non-blocking) goes into `err`; its PID, -1 when it could not start.
pid_t start_with_err_pipe(const program_image& image, int& err);

// Waits for `pid` to end, calling `each` (when given) before every look;
// it (its process group when `group`) is killed when it has not ended by
// `until_ms` (now_ms()). Its status (128 + the signal for a signal), -1
// when it was killed after the time; pid is -1 after either.
int wait_status(pid_t& pid, long long until_ms, bool group, const std::function<void()>& each = {});

// Runs `bin` with `args` in an environment of `env` alone, as user `uid`
// when given, its standard output and error collected until it ends;
// killed after timeout_ms.
program_result run_program(const std::string& bin, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, int uid = -1,
                           int timeout_ms = 10000);

}  // namespace e2e
