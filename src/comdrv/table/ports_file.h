// The port table kept in a file, for a machine whose ports are always the
// same: $XDG_CONFIG_HOME/comdrv/ports (~/.config/comdrv/ports), else
// /etc/comdrv/ports. One entry a line, entry N is port N; blank lines and
// # comments are not entries; a line may begin with a name and "=":
//
//     rpi3 = /dev/serial/by-id/usb-FTDI_..._A50285BI-if00-port0,115200,vt
//
// The file decides which device a session talks to, so it is read only
// when nobody but its owner (the user or root) can change it, and a file
// with an error gives no table at all: entry numbers never move silently.
// The programs read it, never write it.
#pragma once

#include <string>
#include <vector>

#include "comdrv/table/port_table.h"

struct ports_file {
    std::string path;                 // as opened
    std::string shown;                // as messages name it: ~/ for the home directory
    std::vector<port_entry> entries;  // empty when there are errors
    std::vector<std::string> errors;  // "SHOWN:LINE: reason" or "SHOWN: reason"
    std::vector<std::string> notes;   // "SHOWN:LINE: ..." for a name not taken
};

// The longest name of a port.
constexpr std::size_t ports_file_name_max = 32;

// The files looked for, in order: the user's (when XDG_CONFIG_HOME or HOME
// gives one) and the system's. SOLKAV_SYSTEM_PORTS names another file in
// place of /etc/comdrv/ports, for tests and for systems that keep their
// configuration elsewhere.
std::vector<std::string> ports_file_places();

// Reads the first of ports_file_places() that exists into `file`; false
// when none exists.
bool ports_file_find(ports_file& file);

// Reads the port file at `path`: false when nothing is there. A file that
// is there but refused (others may write it or its directories, not a
// regular file, unreadable, too large) or has errors gives no entries and
// its errors.
bool ports_file_read(const std::string& path, ports_file& file);

// Parses the text of a port file into file.entries, or into file.errors,
// each naming file.shown and the line.
void ports_file_parse(const std::string& text, ports_file& file);

// 1 when `word` has the form of a name: a letter, then letters, digits,
// '-', '_' or '.', at most ports_file_name_max bytes.
bool ports_file_is_name(const std::string& word);
