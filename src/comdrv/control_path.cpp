// The control socket's place.
//
// The lock directory is shared by every user (often world-writable with
// the sticky bit), so the socket never sits in it directly: it goes in a
// directory of the user's own, which is refused when someone else made it
// or may enter it. The socket itself is mode 0600 as well, and both ends
// check the other's user (SO_PEERCRED).
#include "comdrv/control_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comdrv/kinds/tty_lock.h"

namespace {

constexpr size_t name_max = 64;

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

uint32_t fnv1a(const std::string& text)
{
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

}  // namespace

std::string control_dir(bool create, std::string& error, bool* missing)
{
    std::string dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        dir = std::string(runtime) + "/solkav";
    else
        dir = port_lock_dir() + "/solkav-" + std::to_string(geteuid());
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = dir + ": " + std::strerror(errno);
        return {};
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (missing != nullptr)
            *missing = errno == ENOENT || errno == ENOTDIR;
        error = dir + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = dir + " is not a private directory of this user";
        return {};
    }
    return dir;
}

std::string control_name(unsigned number, const port_entry& entry)
{
    std::string key;
    switch (entry.kind) {
    case port_kind::tty: key = port_lock_name(entry.device); break;
    case port_kind::loop: key = "loop-" + std::to_string(number); break;
    case port_kind::tcp: key = "tcp-" + entry.host + "-" + entry.service; break;
    case port_kind::rfc2217: key = "rfc2217-" + entry.host + "-" + entry.service; break;
    }
    std::string name;
    for (char c : key)
        name += name_char(c) ? c : '_';
    // A name of dots alone would be the directory or its parent.
    if (name.find_first_not_of('.') == std::string::npos)
        name = "_" + name;
    if (name.size() > name_max) {
        char hash[16];
        std::snprintf(hash, sizeof hash, "-%08x", static_cast<unsigned>(fnv1a(key)));
        name = name.substr(0, name_max - 9) + hash;
    }
    return name;
}
