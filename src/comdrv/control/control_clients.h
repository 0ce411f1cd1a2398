// The control socket's clients that stay beyond one answer: a watch, an
// expect, a send. Their request keeps the client's place (the bound on
// clients counts them) and its connection; the socket passes them the
// events of that connection, and they give the place back when done.
#pragma once

#include <cstdint>
#include <string>

#include "comdrv/table/port_table.h"

// The port of the session the socket belongs to.
uint16_t control_port();

// 1 when the program is a hold (control_serve_hold), not a session.
bool control_is_hold();

// The client's connection (non-blocking).
int control_client_fd(int id);

// Writes what waits in `pending` on the client's connection as far as it
// takes it now, never waiting, and keeps the rest; false when the
// connection failed.
bool control_client_flush(int id, std::string& pending);

// What the socket watches the connection for from now on (epoll events;
// 0 for nothing).
void control_client_events(int id, uint32_t events);

// Gives the one answer (a status and text) and closes the connection once
// it is written, as for the other requests.
void control_client_answer(int id, int status, const std::string& text);

// Closes the connection now, with nothing more said.
void control_client_end(int id);

// Reads out what the client sent (a client that stays sends nothing more);
// true when it has gone, its connection closed by the far end or failed,
// given the epoll `events` of the connection.
bool control_client_gone(int id, uint32_t events);

// ---- control_lines.cpp: what is answered before a request runs ----

// Who the program is, for `comdrv sessions` and for a client that looks
// for it by port number: "PORT\tDEVICE\n" (`entry` while the port was
// never opened).
std::string control_who(uint16_t port, const port_entry& entry);

// How many bytes follow a request line: a send's text, an expect's
// pattern ("send N", "expect B MS N"); 0 for the others, -1 when the
// count is not one of the bounds.
long control_payload_size(const std::string& line);

// The command a request line names, as the tool's table has it; nullptr
// for one the table does not say of a port.
struct control_verb;
const control_verb* control_verb_of(const std::string& line);

// The requests that stay connected beyond their answer: watch, expect,
// send, attach.
bool control_stays(const std::string& line);

// A `release` request: ends the hold through what control_serve_hold
// registered; a session refuses it. The answer's status and text.
int control_release(uint16_t port, bool force, std::string& text);
