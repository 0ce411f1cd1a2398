// A link-time fake of the platform layer: a scripted line and keyboard,
// and a record of everything the system wrote and sent.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/stamp_text.h"

struct fake_platform {
    std::set<uint16_t> present_ports{0};     // ports the driver serves
    std::set<uint16_t> table_ports{0};       // ports the driver's table has
    std::map<std::string, long> port_names;  // the table's names of ports
    std::set<std::string> hidden_names;      // names of a port file that COMDRV hides
    std::vector<uint16_t> present_asked;     // DX of each presence query
    std::deque<uint8_t> rx;                  // bytes waiting on the line
    std::deque<uint8_t> keys;                // key bytes waiting
    std::string unnamed;                     // what a KEY_UNNAMED typed stands for
    int cts_low_queries = 0;                 // status queries to report CTS low
    int thr_busy_queries = 0;                // status queries to report THR full
    uint16_t terminal = 0;                   // the port's terminal settings (term_* bits)
    std::string charset;                     // the port's charset= (term_charset in terminal)
    std::string codeset = "UTF-8";           // the terminal's character set
    size_t output_before_look = 1;           // console bytes between looks at the keyboard
    int console_full = 0;                    // waits for room before the console has room again
    int room_waits = 0;                      // waits for room on the console
    std::vector<uint16_t> terminal_dx;       // DX of each terminal settings query
    long long arrival_ms = 0;                // when each received byte arrived (wall clock)
    std::deque<long long> arrivals;          // before that, each line's in turn
    long long wall_ms = 0;                   // the wall clock, for a typed line's beginning
    stamp_form stamp = stamp_form::time;     // the entry's stamp= form
    int hex_width = 16;                      // show=hexN

    std::string sent;                   // bytes handed to the driver
    std::vector<uint16_t> sent_dx;      // DX of each send
    std::vector<uint16_t> status_dx;    // DX of each status query
    std::string screen;                 // every console byte, in order
    std::string out;                    // message text of handle 1
    std::string err;                    // message text of handle 2
    std::string echo;                   // bytes drawn by direct screen output
    std::vector<std::string> commands;  // lines run by the shell
    std::function<void(const char*)> on_shell;
    int shell_result = 0;       // what shell_run gives
    int shell_left = 0;         // what shell_left_running gives
    uint16_t devinfo = 0x80D3;  // a console, cooked
    std::vector<uint16_t> devinfo_written;
    int status_queries = 0;
    int idle_waits = 0;
    int status_queries_at_send = -1;  // status queries seen before the last send
    int sends_before_timeout = -1;    // sends taken before the driver times out; -1 never
    bool gone = false;                // the port is gone: the driver drops what is sent
    bool end_when_idle = true;        // an idle wait with nothing left types F10
    std::string typed_when_idle;      // typed at the first idle wait instead
    std::string arrive_when_idle;     // arrives at the first idle wait, before that
    bool input_ended = false;         // the keyboard ends once `keys` are read
    std::string drawn;                // the glyphs direct screen output drew
    // A script's text for the line, piece by piece, as the driver queues
    // it; the status each piece ended with (0 sent, 1 refused); the
    // session's sender for the time a command runs.
    std::deque<std::string> script;
    size_t script_at = 0;
    std::vector<int> script_ends;
    void (*script_sender)() = nullptr;
    std::string keys_after_script;   // typed once the last piece has ended
    size_t type_at_send = SIZE_MAX;  // typed_at_send is typed when this many were sent
    std::string typed_at_send;

    // Key bytes for an extended key.
    void type_scan(uint8_t scan)
    {
        keys.push_back(0);
        keys.push_back(scan);
    }
    void type(const std::string& s)
    {
        for (unsigned char c : s)
            keys.push_back(c);
    }
    void arrive(const std::string& s)
    {
        for (unsigned char c : s)
            rx.push_back(c);
    }
};

extern fake_platform fake;

// Puts the fake and the system's shared state back to their start.
void fake_reset();
