// `attach`: a client that uses the line as the program would: what is
// received comes to it in watch's records as the driver reads it, and
// what it sends goes to the line. One client at a time types (the one
// attached without `ro`); in a session the session itself is the one who
// types, so only a read-only attach gets in there. The line is never held
// back by a client: one who types and falls attach_typer_bound behind
// is told how much it did not get, and any other is dropped as a watcher
// is.
//
// The request: "attach" and words: ro (read-only), typed (line ends as
// Enter sends them), held (only from a hold: a session refuses), since
// (the replay counts from the last typing client's end), replay=N (the
// last N lines received first).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t attach_typer_bound = 1024 * 1024;
constexpr long attach_replay_max = 100000;

// The records an attached client gets beside watch's 'r' (received) and
// 'e' (the end): 'n' a line of text for the person at the far side (what
// a replay left out, bytes not shown), 'l' the port was lost (the client
// is let go after it).
constexpr char attach_note = 'n';
constexpr char attach_lost = 'l';

// Starts client `id`'s attach; false with `error` and the status of the
// answer (2, or 3 while the port is lost).
bool attach_begin(int id, std::string_view args, std::string& error, int& status);

// The client's connection has something, can take more, or went away.
void attach_event(int id, uint32_t events);

// Each pass of the waits: a client held back by a full transmit queue is
// read again when there is room, and a port lost is told.
void attach_ready();

// 1 while what the one who types sent with `typed` waits for the line
// (its pacing): the waits should look for room on the line.
bool attach_typed_waiting();

// What was sent with `typed` and goes to the line next, byte by byte as
// send's text goes (the hold's loop hands it over), and how much of it
// the line took.
size_t attach_typed_text(const uint8_t** bytes);
void attach_typed_taken(size_t n);

// `hook` is called when typed bytes are left waiting for the line in the
// middle of the waits, so that the next wait looks for room (a hold's
// own loop waits for that only when asked).
void attach_on_typed_waiting(void (*hook)());

// The PID of the client who types, 0 when none does.
pid_t attach_typer();

// The program ends: every client gets the end record, as far as it takes it.
void attach_session_end();
