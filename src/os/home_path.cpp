#include "os/home_path.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

bool home_relative(const std::string& path)
{
    return path == "~" || path.compare(0, 2, "~/") == 0;
}

bool home_expand(const std::string& path, std::string& expanded, std::string& error)
{
    if (!home_relative(path)) {
        expanded = path;
        return true;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        const passwd* user = getpwuid(getuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || *home == '\0') {
        error = "no home directory (HOME is not set, and the user has none in the password "
                "database)";
        return false;
    }
    expanded = std::string(home) + (path == "~" ? "/" : path.substr(1));
    return true;
}
