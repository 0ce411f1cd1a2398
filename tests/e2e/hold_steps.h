// Steps of the tests of a held line: comdrv hold run in the foreground as
// a service manager runs it, its clients, and what the hold wrote down.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/steps.h"

struct scratch_dir;

namespace e2e {

// The environment comdrv and solkav run in under these tests: the table
// `table`, the tests' lock directory, no port files, a plain PATH.
std::map<std::string, std::string> tool_env(const std::string& table);

// The same environment as a shell's words, for a command line.
std::string env_words(const std::string& table);

std::string comdrv_bin();

// Runs comdrv with `args` under the table and waits for its end.
program_result comdrv(const std::vector<std::string>& args, const std::string& table);

// The record at dir/line.log so far.
std::string record(const scratch_dir& dir);

// The first line of a text or hex record that is not whole and stamped
// ("2026-12-21 06:51:02.137 M text"); "" when every line is.
std::string unstamped_line(const std::string& record);

// comdrv hold in the foreground, as systemd runs it: its standard error
// read until it says the port is held. Stopped with SIGTERM (killed when
// it does not end in time) when it goes.
struct hold {
    pid_t pid = -1;
    int err = -1;
    std::string err_text;

    explicit hold(const std::string& table, const std::vector<std::string>& ports = {"0"},
                  const std::map<std::string, std::string>& more_env = {});
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;
    ~hold();

    // Reads what it said within `ms`.
    void pump(int ms);
    bool wait_err(const std::string& needle, int timeout_ms = default_timeout_ms);
    bool ready() { return wait_err("held\n"); }
    // Its status once it ended, -1 when it did not in time (then killed).
    int finish(int timeout_ms = default_timeout_ms);
    // The process that holds its first port (its child).
    pid_t holder() const;
};

// A client of the hold with its standard input and output in the test's
// hands: comdrv N attach ARGS..., stdin a pipe the test writes, stdout a
// pipe the test reads (or left unread).
struct attached {
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output
    std::string seen;

    attached(const std::string& table, const std::vector<std::string>& args);
    attached(const attached&) = delete;
    attached& operator=(const attached&) = delete;
    ~attached();

    // Reads what came within `ms`; false at its end.
    bool pump(int ms);
    bool wait_out(const std::string& needle, int timeout_ms = default_timeout_ms);
    // Waits until `count` bytes came.
    bool wait_bytes(size_t count, int timeout_ms = default_timeout_ms);
    bool write_in(const std::string& bytes);
    // Closes its standard input and waits for its status (-1: killed
    // after the time).
    int finish(int timeout_ms = default_timeout_ms);
};

}  // namespace e2e
