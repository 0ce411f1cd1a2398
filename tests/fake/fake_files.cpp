// Files for the tests are real files in scratch directories; this stands
// in for the platform's nonblocking opens with plain stdio.
#include <glob.h>
#include <sys/stat.h>

#include "platform/files.h"

namespace {

int is_regular_file(const char* name)
{
    struct stat st;
    return stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

FILE* file_open_read(const char* name)
{
    struct stat st;
    if (stat(name, &st) == 0 && S_ISDIR(st.st_mode))
        return nullptr;
    return std::fopen(name, "rb");
}

FILE* file_open_capture(const char* name, bool append)
{
    return std::fopen(name, append ? "ab" : "wb");
}

int file_pattern_exists(const char* pattern)
{
    if (is_regular_file(pattern))
        return 1;
    glob_t matches{};
    int found = 0;
    if (glob(pattern, GLOB_PERIOD, nullptr, &matches) == 0)
        for (size_t i = 0; i < matches.gl_pathc && !found; i++)
            found = is_regular_file(matches.gl_pathv[i]);
    globfree(&matches);
    return found;
}
