// `send`: a script's text for the line, queued in the order the requests
// came, and taken by the session where it takes typed keys (control.h:
// comdrv_script_text), so that it goes out through the session's own
// transmit path, echoed and captured as typed keys are. The client is
// answered once the session has handed all of it to the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The most one send request carries; the tool sends more in pieces of
// this, each whole.
constexpr size_t send_piece_max = 64 * 1024;

// Queues the text of client `id`; false with `error` for a bad request.
bool send_begin(int id, std::string_view text, std::string& error);

// The client's connection has something (it went away).
void send_event(int id, uint32_t events);

// True while a piece has been begun and not finished: nothing else goes
// down the line meanwhile (the line lent to a command holds back).
bool send_piece_begun();

// ev_script when text waits, for the program's waits.
unsigned send_ready(unsigned want);

// The session ends: clients still waiting are told so.
void send_session_end();
