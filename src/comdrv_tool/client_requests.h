// The comdrv tool as the client of a session's control socket:
// comdrv [N] break [MS] | set SETTINGS | lines | dtr on|off | rts on|off,
// and comdrv sessions.
#pragma once

#include <string>
#include <vector>

// 1 when `args` (the command line after the program's name) asks a session
// for line control rather than for the listing.
bool control_wanted(const std::vector<std::string>& args);

// Sends the request to the session on port N, or without N to the one
// named by SOLKAV_CONTROL, and shows its answer; or lists the sessions. The exit status: 0 done,
// 1 done but the far end did not take everything as asked, 2 not done
// (no such session, a refusal, a wrong request).
int control_run(const std::vector<std::string>& args);
