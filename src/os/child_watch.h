// A descriptor that wakes a wait when a child of the program stops or
// ends (SIGCHLD): a pidfd tells only of the end, and a command that stops
// itself must not leave the session waiting for an end that never comes.
#pragma once

// Starts watching: returns the descriptor to wait on (readable once a
// child has stopped or ended since the last child_watch_clear), or -1 when
// none could be had.
int child_watch_start();

// Empties the descriptor: called before the children are looked at, so a
// change after the look still wakes the next wait.
void child_watch_clear();

// Stops watching: the signal's disposition as it was.
void child_watch_stop();
