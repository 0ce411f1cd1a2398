// The line's record's files: their names and the rules for opening them
// (line_log_files.h).
#include "comdrv/record/line_log_files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "comdrv/record/line_log_format.h"
#include "comdrv/record/line_log_lines.h"
#include "os/home_path.h"

namespace {

// The most of a file's end read to find its last line.
constexpr off_t tail_max = 4096;

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string user_name(uid_t uid)
{
    const passwd* user = getpwuid(uid);
    return user != nullptr ? std::string(user->pw_name) : "uid " + std::to_string(uid);
}

std::string open_error(int error)
{
    if (error == ELOOP)
        return "it is a symbolic link, and a log is never written through one";
    if (error == ENXIO)
        return "a FIFO that nobody reads";
    return std::strerror(error);
}

// The open file is one the log may write: "" or why not.
std::string check_open(int fd, bool named)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (S_ISCHR(st.st_mode))
        return named ? "" : "a device, where the log's own file was to be";
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        return "not a file";
    if (st.st_uid != geteuid())
        return "it belongs to " + user_name(st.st_uid) + ", not to you";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "others can write it (mode " + mode_text(st.st_mode) + ")";
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        return "it has other names (hard links)";
    return "";
}

// The name's characters fit for a file name; others become '_'.
std::string file_safe(const std::string& text)
{
    std::string out;
    for (char c : text)
        out += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_'
                   ? c
                   : '_';
    return out;
}

// Where the mark is in a line of a record, "STAMP M text", whatever the
// stamps' form (one word, or the date and the time): npos when it is not
// such a line.
size_t mark_of(std::string_view line)
{
    if (line.empty() || !((line[0] >= '0' && line[0] <= '9') || line[0] == '+'))
        return std::string_view::npos;
    size_t space = line.find(' ');
    // "2026-12-21 06:51:02.137"
    if (space == 10 && line.size() > 23 && line[4] == '-' && line[19] == '.')
        space = 23;
    if (space == std::string_view::npos || line.size() < space + 3 || line[space] != ' ' ||
        line[space + 2] != ' ')
        return std::string_view::npos;
    char mark = line[space + 1];
    return mark == '<' || mark == '>' || mark == '#' ? space + 1 : std::string_view::npos;
}

}  // namespace

std::string line_log_file_name(const port_entry& entry, long long ms)
{
    std::string name;
    switch (entry.kind) {
    case port_kind::tty: {
        // A path without /dev/ (another without its first /), as the lock
        // file names it, a usb: form as it is written; never a name that
        // begins with '-' or '.'.
        std::string device = entry.device;
        if (device.rfind("/dev/", 0) == 0)
            device = device.substr(5);
        device.erase(0, std::min(device.find_first_not_of("/-."), device.size()));
        for (char& c : device)
            if (c == '/' || c == ':')
                c = '-';
        name = file_safe(device);
        break;
    }
    case port_kind::loop: name = "loop"; break;
    case port_kind::tcp: name = "tcp-" + file_safe(entry.host) + "-" + entry.service; break;
    case port_kind::rfc2217: name = "rfc2217-" + file_safe(entry.host) + "-" + entry.service; break;
    case port_kind::telnet: name = "telnet-" + file_safe(entry.host) + "-" + entry.service; break;
    }
    return name + "-" + log_stamp(ms).substr(0, 10) + ".log";
}

std::string line_log_file_for(std::string& target, const port_entry& entry, long long ms,
                              bool& directory, long long& day_ends)
{
    struct stat st {};
    directory = stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!directory)
        return target;
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    day_ends = line_log_day_end(ms);
    return target + "/" + line_log_file_name(entry, ms);
}

std::string line_log_directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string line_log_check_directory(const std::string& directory, std::string& note)
{
    struct stat st {};
    if (stat(directory.c_str(), &st) != 0)
        return "";  // the open says why
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return "the directory " + directory + " can be written by anyone (mode " +
               mode_text(st.st_mode) + ", no sticky bit)";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        note = "the directory " + directory + " can be written by others (mode " +
               mode_text(st.st_mode) + "): the log's file is used only if it is yours alone";
    return "";
}

int line_log_open_file(const std::string& path, bool named, std::string& why)
{
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    // A name that goes away between the two opens is looked at again.
    for (int tries = 0; tries < 3; ++tries) {
        int fd = open(path.c_str(), flags | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
        if (fd < 0 && errno == EEXIST)
            fd = open(path.c_str(), flags);
        if (fd < 0) {
            if (errno == ENOENT && tries < 2)
                continue;
            why = open_error(errno);
            return -1;
        }
        why = check_open(fd, named);
        if (why.empty())
            return fd;
        close(fd);
        return -1;
    }
    why = std::strerror(ENOENT);
    return -1;
}

std::string line_log_expand_home(const std::string& path)
{
    std::string whole, no_home;
    return home_expand(path, whole, no_home) ? whole : path;
}

long long line_log_day_end(long long ms)
{
    time_t second = static_cast<time_t>(ms / 1000);
    struct tm local {};
    localtime_r(&second, &local);
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_mday += 1;
    local.tm_isdst = -1;
    return static_cast<long long>(mktime(&local)) * 1000;
}

bool line_log_same_file(int fd, int other)
{
    struct stat a {
    }, b{};
    return fstat(fd, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

log_tail line_log_tail(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return log_tail::none;
    // The open file itself, not its name again: nothing can be put there
    // meanwhile.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int in = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        return log_tail::none;
    struct stat same {};
    char tail[tail_max];
    off_t from = st.st_size > tail_max ? st.st_size - tail_max : 0;
    ssize_t n = -1;
    if (fstat(in, &same) == 0 && same.st_dev == st.st_dev && same.st_ino == st.st_ino)
        n = pread(in, tail, static_cast<size_t>(st.st_size - from), from);
    close(in);
    if (n <= 0)
        return log_tail::none;
    std::string_view text(tail, static_cast<size_t>(n));
    if (text.back() != '\n')
        return log_tail::cut_short;
    text.remove_suffix(1);
    size_t start = text.rfind('\n');
    // A last line longer than what was read is not told.
    if (start == std::string_view::npos && from > 0)
        return log_tail::none;
    std::string_view line = text.substr(start == std::string_view::npos ? 0 : start + 1);
    size_t mark = mark_of(line);
    if (mark == std::string_view::npos)
        return log_tail::none;
    return line[mark] == '#' && line_log_is_last_line(line.substr(mark + 2)) ? log_tail::whole
                                                                             : log_tail::no_end;
}
