// A program started with posix_spawnp, for the tests' far ends and the
// bench's terminals and transfer programs. posix_spawn rather than fork:
// the caller may hold tens of MiB, and copying its page tables would
// count as the program's start.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <csignal>
#include <string>
#include <vector>

// How the program starts: the file actions (what its descriptors are, its
// directory), with SIGPIPE at its default; `flags` adds to
// POSIX_SPAWN_SETSIGDEF (POSIX_SPAWN_SETSID for a session of its own,
// POSIX_SPAWN_SETSIGMASK for no signal blocked).
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    short flags = 0;
    spawn_setup() { posix_spawn_file_actions_init(&actions); }
    ~spawn_setup() { posix_spawn_file_actions_destroy(&actions); }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

// Starts argv[0], looked up in PATH, with argv and the environment `envp`
// (null-terminated). The child in `pid`; 0, or the error (and `pid` -1).
inline int spawn_program(spawn_setup& setup, const std::vector<std::string>& argv,
                         char* const* envp, pid_t& pid)
{
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | setup.flags));
    pid = -1;
    int rc = posix_spawnp(&pid, args[0], &setup.actions, &attr, args.data(), envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        pid = -1;
    return rc;
}
