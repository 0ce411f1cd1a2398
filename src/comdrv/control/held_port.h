// The held kind's handle, shared by its relay of bytes (held.cpp) and of
// line control (held_control.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "comdrv/control/control_watch.h"
#include "comdrv/table/port_table.h"

struct held_port {
    int fd = -1;  // the attach connection
    uint8_t head[watch_head_size];
    size_t head_got = 0;
    char kind = 0;
    uint32_t left = 0;  // of the record's bytes, still to come
    bool ended = false;
    // Whose hold it is: where a request of line control goes.
    unsigned number = 0;
    port_entry entry;
};

// A connection to the control socket of the hold of `number` (its entry
// `entry`): this user's, else the service's; -1 when there is none.
int held_connect(unsigned number, const port_entry& entry);

// The line control a held port relays to its hold.
std::string held_configure(void* port, const port_entry& change, std::string& text);
std::string held_modem_lines(void* port, unsigned& lines, unsigned& known);
std::string held_set_line(void* port, unsigned line, bool on);
std::string held_break(void* port, long ms, bool& used, std::string& note);
std::string held_set_rs485(void* port, const rs485_mode& mode, std::string& took);
int held_record_request(void* port, const std::string& request, std::string& text);
