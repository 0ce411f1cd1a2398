// A path written with ~ for the home directory, as the user's settings
// write it (log=~/logs, zmodem=~/in).
#pragma once

#include <string>

// The path is written from the home directory: "~" or "~/...".
bool home_relative(const std::string& path);

// "~" and "~/..." with the home directory in place of the ~: $HOME, or
// when it is unset or empty the password database's for this user. Any
// other path is as written. False, with the reason in `error`, when the
// path needs a home directory and there is none.
bool home_expand(const std::string& path, std::string& expanded, std::string& error);
