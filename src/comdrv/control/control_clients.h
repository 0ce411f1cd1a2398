// The control socket's clients that stay beyond one answer: a watch, an
// expect, a send. Their request keeps the client's place (the bound on
// clients counts them) and its connection; the socket passes them the
// events of that connection, and they give the place back when done.
#pragma once

#include <cstdint>
#include <string>

// The port of the session the socket belongs to.
uint16_t control_port();

// The client's connection (non-blocking).
int control_client_fd(int id);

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
