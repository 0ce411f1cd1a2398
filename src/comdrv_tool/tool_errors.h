// How the comdrv command says it cannot do what it was asked: a line on
// standard error, with the pointer to --help when the words were off.
#pragma once

#include <string>

// "comdrv: WHAT" and "Try 'comdrv --help'."; the status of a usage error, 2.
int tool_usage(const std::string& what);
// "comdrv: WHAT"; the status of a failure, 2.
int tool_fail(const std::string& what);
