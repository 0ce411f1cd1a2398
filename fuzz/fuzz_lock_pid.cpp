// libFuzzer target for the lock file's pid parser, which reads files that
// any program may have written. Checked against a model of the forms it
// takes: an ASCII pid of at most ten digits with blanks before it and white
// space after it (a pid out of range reads as none), else four bytes of a
// binary int. A pid written as the convention writes it reads back.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comdrv/kinds/tty_lock.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

int model(const char* s, size_t n)
{
    std::string text(s, n);
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        start = n;
    size_t end = text.find_first_not_of("0123456789", start);
    if (end == std::string::npos)
        end = n;
    bool ascii = end > start && end - start <= 10 &&
                 text.find_first_not_of(" \t\r\n", end) == std::string::npos;
    if (ascii) {
        long long pid = std::stoll(text.substr(start, end - start));
        return pid > 0 && pid <= INT_MAX ? static_cast<int>(pid) : 0;
    }
    if (n == sizeof(int)) {
        int binary;
        std::memcpy(&binary, s, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    int pid = port_lock_pid(text, size);
    check(pid >= 0);
    check(pid == model(text, size));

    if (size >= sizeof(int)) {
        int written;
        std::memcpy(&written, data, sizeof written);
        if (written > 0) {
            char line[32];
            int len = std::snprintf(line, sizeof line, "%10d\n", written);
            check(port_lock_pid(line, static_cast<size_t>(len)) == written);
            len = std::snprintf(line, sizeof line, "%d", written);
            check(port_lock_pid(line, static_cast<size_t>(len)) == written);
        }
    }
    return 0;
}
