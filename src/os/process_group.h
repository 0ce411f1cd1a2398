// The processes a command leaves: those of its process group, and those
// that came back to the program (orphans of its descendants, with the
// program their subreaper), as /proc shows them.
#pragma once

#include <sys/types.h>

#include <vector>

struct process_state {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = '?';  // as /proc shows it: T stopped by a signal, t by a tracer, Z ended
};

// Makes this program the subreaper of its descendants: an orphan of any
// of them becomes its child, not init's. False when the kernel refuses.
bool become_subreaper();

// The processes in group `pgrp`, and those whose parent is `parent`:
// each once, ended ones (zombies) too.
std::vector<process_state> processes_of(pid_t pgrp, pid_t parent);

// True when a process in group `pgrp` is stopped by a signal (a stop of a
// tracer's, such as a debugger's, does not count).
bool group_stopped(pid_t pgrp);
