// comdrv hold and comdrv release: the ports held by a program of their
// own, with their records, backlogs and settings, while sessions, scripts
// and harnesses come and go through each port's control socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 1 when `args` (after the program's name) is a hold or a release.
bool hold_wanted(const std::vector<std::string>& args);

// Runs it; the exit status.
int hold_run(const std::vector<std::string>& args);

// ---- hold_loop.cpp ----

// Holds port `number` until it is released or an ending signal comes: the
// driver with no console, serving the port's control socket. Says on
// `ready_fd` (when >= 0) one line, "+N" once the socket listens or "-WHY"
// when the port cannot be held. The exit status: 0 released, 2 not held.
int hold_one_port(uint16_t number, int ready_fd);
