/*
 * Reports errors on standard error; both kinds return 2, so only the text tells them apart.
 */
#include "comdrv_tool/tool_errors.h"

#include <cstdio>

int tool_usage(const std::string& what)
{
    std::fprintf(stderr, "comdrv: %s\nTry 'comdrv --help'.\n", what.c_str());
    return 2;
}

int tool_fail(const std::string& what)
{
    std::fprintf(stderr, "comdrv: %s\n", what.c_str());
    return 2;
}
