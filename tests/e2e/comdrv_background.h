// A comdrv run as from another terminal of the same user, in the
// background: its output is collected while the sessions it talks to are
// read, until it ends.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

struct comdrv_background {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    std::string out_text;
    std::string err_text;

    // COMDRV is `table`; with `out_file`, standard output goes there.
    comdrv_background(const std::vector<std::string>& args, const std::string& table,
                      const std::string& out_file = "");
    comdrv_background(const comdrv_background&) = delete;
    comdrv_background& operator=(const comdrv_background&) = delete;
    ~comdrv_background();

    // Reads what is there, waiting up to `ms`; false once both ends closed.
    bool pump(int ms);

    // Until standard output holds `needle`, reading `sessions` meanwhile.
    bool wait_out(const std::string& needle, std::initializer_list<run*> sessions,
                  int timeout_ms = default_timeout_ms);

    // Until it waits in the kernel function whose name holds `where`
    // ("unix_stream": a read of the session's socket, "poll").
    bool waits_in(const std::string& where) const;

    // The exit status, or -1 when it did not end in time (it is killed).
    int finish(std::initializer_list<run*> sessions, int timeout_ms = default_timeout_ms);
};

}  // namespace e2e
