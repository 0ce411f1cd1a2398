// comdrv's commands, in one table: the tool's parser, the port file's
// check of its names, the session's reader of requests and the shell
// completion (comdrv --commands) all take them from here, so that a name
// in a port file never becomes a command later.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What a command takes after its name.
enum class verb_takes {
    nothing,   // lines, log, flush, stats, sessions
    length,    // break [MS]
    settings,  // set SETTING[,SETTING...]
    on_off,    // dtr on|off, rts on|off
    pulse,     // pulse dtr|rts [MS]
    script,    // send, expect, watch: options and text of their own
};

struct control_verb {
    const char* name;
    verb_takes takes;
    bool of_port;              // said of a port: comdrv [N | NAME] VERB
    bool built;                // false: reserved for a command to come
    bool stays;                // its request stays connected beyond the answer
    bool ports_after = false;  // also takes ports after its name: comdrv VERB N [N...]
};

// Every command, in the order the usage gives them.
const std::vector<control_verb>& control_verbs();

// The command named `word`, nullptr when there is none.
const control_verb* control_verb_named(std::string_view word);

// The line for a command that is reserved but not built yet.
std::string control_verb_reserved(const control_verb& verb);

// The built commands said of a port, as a list for a message:
// "break, set, ..., expect or watch".
std::string control_port_verbs_text();
