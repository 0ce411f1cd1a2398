// The port file: where it is looked for, whether it may be trusted, and its
// lines. The checks follow ssh's for its configuration: the file and every
// directory above it must belong to the user or root and be writable by
// nobody else; a directory with the sticky bit (/tmp) is the exception,
// as others cannot rename or remove what is in it.
#include "comdrv/table/ports_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "comdrv/table/control_verbs.h"

namespace {

// A port table is a few dozen lines; anything much larger is not one.
constexpr std::size_t max_file_size = 64 * 1024;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The path as a person writes it: ~/ for the home directory.
std::string shown_path(const std::string& path)
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        std::string prefix = home;
        if (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
            path[prefix.size()] == '/')
            return "~" + path.substr(prefix.size());
    }
    return path;
}

std::string parent_of(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string real_path(const std::string& path)
{
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr)
        return {};
    return buf;
}

// "" when `dir` (an absolute path without symlinks) and every directory
// above it are the user's or root's and writable by nobody else (or
// sticky), else why not.
std::string unsafe_directory(std::string dir)
{
    for (;;) {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0)
            return "its directory " + dir + " cannot be checked: " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != getuid())
            return "its directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                   ", neither you nor root";
        if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
            return "other users can write its directory " + dir + " (mode " +
                   mode_text(st.st_mode) + ")";
        if (dir == "/")
            return {};
        dir = parent_of(dir);
    }
}

// The directories of the path as given and of the file it resolves to.
std::string unsafe_directories(const std::string& path)
{
    std::string link_dir = real_path(parent_of(path));
    std::string file = real_path(path);
    if (link_dir.empty() || file.empty())
        return "its directory cannot be checked: " + std::string(std::strerror(errno));
    std::string why = unsafe_directory(link_dir);
    if (why.empty() && parent_of(file) != link_dir)
        why = unsafe_directory(parent_of(file));
    return why;
}

// Reads the file open on `fd` into `text`: "" when read, else why not.
std::string read_all(int fd, std::string& text)
{
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string("cannot be read: ") + std::strerror(errno);
        if (n == 0)
            return {};
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > max_file_size)
            return "larger than " + std::to_string(max_file_size / 1024) + " KiB: not a port table";
    }
}

// "" when the file opened from `path` may be trusted, else why not;
// `shown` names it in the reason.
std::string unsafe_file(int fd, const std::string& path, const std::string& shown)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::string("cannot be checked: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != getuid())
        return "it belongs to user " + std::to_string(st.st_uid) + ", neither you nor root";
    if ((st.st_mode & 022) != 0)
        return "other users can write it (mode " + mode_text(st.st_mode) + "; chmod go-w " + shown +
               ")";
    return unsafe_directories(path);
}

// The comment of a line begins with a # at its start or after a blank; a
// # inside an entry belongs to it.
std::string_view without_comment(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || is_blank(line[i - 1])))
            return line.substr(0, i);
    return line;
}

// Why `name` cannot name a port, "" when it can.
std::string bad_name(const std::string& name)
{
    if (!ports_file_is_name(name))
        return "bad name " + comdrv_quoted(name) + ": a name is a letter, then letters, digits, " +
               "'-', '_' or '.', at most " + std::to_string(ports_file_name_max);
    return {};
}

// One entry line, without its comment and blanks: "" with the entry in
// `entry`, else why the line is wrong. `lines` holds the line of each
// entry so far, for a name given twice.
std::string parse_line(std::string_view line, const ports_file& file,
                       const std::vector<std::size_t>& lines, port_entry& entry, std::string& note)
{
    std::string name;
    std::string_view text = line;
    // Before a name's "=" there is no "," and no "/": the "=" of a setting
    // (ldelay=5) comes after the device and its first ",".
    std::size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
        std::string_view before = trimmed(line.substr(0, eq));
        if (before.find(',') == std::string_view::npos && (before.empty() || before[0] != '/')) {
            name = std::string(before);
            std::string why = bad_name(name);
            if (!why.empty())
                return why;
            for (std::size_t i = 0; i < file.entries.size(); ++i)
                if (file.entries[i].name == name)
                    return "the name " + comdrv_quoted(name) + " is port " + std::to_string(i) +
                           "'s already (line " + std::to_string(lines[i]) + ")";
            text = trimmed(line.substr(eq + 1));
            if (text.empty())
                return "no entry after " + name + " =";
            // comdrv NAME VERB would read it as a command: only the name
            // is lost, and the entry keeps its number.
            if (control_verb_named(name) != nullptr) {
                note = "the name " + comdrv_quoted(name) + " is a command of comdrv; port " +
                       std::to_string(file.entries.size()) + " has no name";
                name.clear();
            }
        }
    }
    for (char c : text)
        if (is_blank(c))
            return "a blank inside the entry " + comdrv_quoted(text) +
                   ": an entry is DEVICE[,SETTING...] with no blank in it";
    entry = comdrv_parse(std::string(text)).at(0);
    entry.name = name;
    return entry.error;
}

}  // namespace

bool ports_file_is_name(const std::string& word)
{
    if (word.empty() || word.size() > ports_file_name_max || !is_letter(word[0]))
        return false;
    for (char c : word)
        if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

void ports_file_parse(const std::string& text, ports_file& file)
{
    file.entries.clear();
    file.errors.clear();
    file.notes.clear();
    std::vector<std::size_t> lines;
    std::size_t number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        ++number;
        line = trimmed(without_comment(line));
        if (line.empty())
            continue;
        port_entry entry;
        std::string note;
        std::string why = parse_line(line, file, lines, entry, note);
        if (!note.empty())
            file.notes.push_back(file.shown + ":" + std::to_string(number) + ": " + note);
        if (!why.empty()) {
            file.errors.push_back(file.shown + ":" + std::to_string(number) + ": " + why);
            continue;
        }
        file.entries.push_back(entry);
        lines.push_back(number);
    }
    // Without the wrong lines the others would take new numbers.
    if (!file.errors.empty())
        file.entries.clear();
}

bool ports_file_read(const std::string& path, ports_file& file)
{
    file = ports_file{};
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return false;
    file.path = path;
    file.shown = shown_path(path);
    auto refuse = [&file](const std::string& why) {
        file.errors.push_back(file.shown + ": not used: " + why);
        return true;
    };
    // Not blocking: a FIFO put in its place must not hang the program.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refuse(std::string("cannot be read: ") + std::strerror(errno));
    std::string why = unsafe_file(fd, path, file.shown);
    std::string text;
    if (why.empty())
        why = read_all(fd, text);
    close(fd);
    if (!why.empty())
        return refuse(why);
    ports_file_parse(text, file);
    return true;
}

std::vector<std::string> ports_file_places()
{
    std::vector<std::string> places;
    // A relative XDG_CONFIG_HOME is not to be used, as HOME's is not.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && config[0] == '/')
        places.push_back(std::string(config) + "/comdrv/ports");
    else if (home != nullptr && home[0] == '/')
        places.push_back(std::string(home) + "/.config/comdrv/ports");
    const char* system = std::getenv("SOLKAV_SYSTEM_PORTS");
    places.push_back(system != nullptr && system[0] != '\0' ? system : "/etc/comdrv/ports");
    return places;
}

bool ports_file_find(ports_file& file)
{
    for (const std::string& path : ports_file_places())
        if (ports_file_read(path, file))
            return true;
    return false;
}
