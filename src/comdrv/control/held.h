// A port that a hold (comdrv hold) holds, used through the hold: the
// session attaches to the hold's control socket as the one who types.
#pragma once

#include <string>

#include "comdrv/table/port_table.h"

struct port_ops;
extern const port_ops held_port_ops;

// Attaches to the hold of port `number` (its entry `entry`), when a hold
// serves it: its handle for held_port_ops, with a replay of the entry's
// replay= lines first. nullptr otherwise: with `held` false when no hold
// serves the port (a session may, or nobody: the port is opened as its
// entry says), else with `error` saying why the hold refused (another
// client types; its port is lost).
void* held_attach(const port_entry& entry, unsigned number, bool& held, std::string& error);

// A port that a hold serves is used through the hold from now on
// (comdrv_on_hold): called as the serial service starts serving a session.
void held_serve();
