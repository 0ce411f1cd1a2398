// Who may come in at a control socket, and which sockets a client trusts.
#include "comdrv/control/control_access.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "comdrv/table/port_table.h"

namespace {

// Decides, from open descriptors and the kernel's record of the peer, which directories may hold
// control sockets, who may connect and what a connected client may ask. The two functions that
// open a service directory check it and fill a handle with its descriptor, path and owner. The
// later decisions read that handle, and its service flag chooses between the one-user rule and the
// group rule. A connection is judged first by control_peer_refusal, and each request line then by
// control_request_refusal.
constexpr const char* default_service_dir = "/run/comdrv";

// The first absolute path of RUNTIME_DIRECTORY, "" when there is none.
std::string runtime_directory()
{
    const char* value = std::getenv("RUNTIME_DIRECTORY");
    if (value == nullptr || value[0] != '/')
        return {};
    std::string path = value;
    // Without a colon, find gives npos and the whole value stays; "/run/a/:/run/b" becomes
    // "/run/a/" here and "/run/a" after the loop.
    path = path.substr(0, path.find(':'));
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The directory at `path` opened through its parent; -1 with `error`.
int enter(const std::string& path, bool create, std::string& error, bool* missing)
{
    // "/run/comdrv" splits into parent "/run" and name "comdrv", and "/comdrv" into "/" and
    // "comdrv". An empty path or "/" alone has no last name to open and fails here, which is how
    // an unset RUNTIME_DIRECTORY ends.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) {
        error = path + " is not a directory";
        return -1;
    }
    return control_dir_enter(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1),
                             create, 0750, error, missing);
}

bool changed_only_by_owner(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether the peer on `fd` is of group `gid`, as its primary group or one
// of the others it had when it connected.
bool peer_in_group(int fd, gid_t gid)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    if (cred.gid == gid)
        return true;
    std::vector<gid_t> groups(64);
    // On ERANGE the kernel has put the needed byte count in size: a peer in 100 groups gives 400,
    // so the second try runs with room for 100. Any other failure counts as not being a member.
    for (int tries = 0; tries < 2; ++tries) {
        socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
            groups.resize(size / sizeof(gid_t));
            for (gid_t g : groups)
                if (g == gid)
                    return true;
            return false;
        }
        // Too small: the kernel says how much it needs (a user is in at
        // most NGROUPS_MAX groups).
        if (errno != ERANGE || size / sizeof(gid_t) > 65536)
            return false;
        groups.resize(size / sizeof(gid_t));
    }
    return false;
}

std::string group_name(gid_t gid)
{
    // A group without an entry in the group database is shown by its number.
    const group* g = getgrgid(gid);
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(gid);
}

}  // namespace

bool control_service_runs()
{
    return !runtime_directory().empty();
}

bool control_service_dir_own(bool create, control_dir_handle& dir, std::string& error,
                             bool* missing)
{
    std::string path = runtime_directory();
    int fd = enter(path, create, error, missing);
    if (fd < 0)
        return false;
    struct stat st;
    // The checks use the descriptor already opened, not the path, so they hold for the very
    // directory the handle keeps even if the path is renamed meanwhile.
    if (fstat(fd, &st) != 0 || !changed_only_by_owner(st) || st.st_uid != geteuid()) {
        close(fd);
        error = path + " (RUNTIME_DIRECTORY) is not a directory of this user that only it may "
                       "change";
        return false;
    }
    dir.fd = fd;
    dir.path = path;
    dir.service = true;
    dir.owner = st.st_uid;
    return true;
}

std::string control_service_dir_path()
{
    const char* value = std::getenv("SOLKAV_SERVICE_DIR");
    std::string path = value != nullptr && value[0] == '/' ? value : default_service_dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool control_service_dir_open(control_dir_handle& dir, std::string& error, bool* missing)
{
    control_dir_close(dir);
    if (missing != nullptr)
        *missing = false;
    std::string path = control_service_dir_path();
    int fd = enter(path, false, error, missing);
    if (fd < 0)
        return false;
    struct stat st;
    // Unlike the service's own opening, this accepts any owner; the uid kept in dir.owner is what
    // control_trusts later compares with.
    if (fstat(fd, &st) != 0 || !changed_only_by_owner(st)) {
        close(fd);
        error = path + " may be changed by others than its owner; not used";
        return false;
    }
    dir.fd = fd;
    dir.path = path;
    dir.service = true;
    dir.owner = st.st_uid;
    return true;
}

bool control_same_dir(const control_dir_handle& a, const control_dir_handle& b)
{
    // Device and inode together identify a directory, so two different paths to it still compare
    // equal; a handle that is not open matches nothing.
    struct stat sa, sb;
    return a.fd >= 0 && b.fd >= 0 && fstat(a.fd, &sa) == 0 && fstat(b.fd, &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool control_trusts(const control_dir_handle& dir, uid_t uid)
{
    if (!dir.service)
        return uid == geteuid();
    return uid == dir.owner || dir.owner == 0;
}

bool control_peer(int fd, uid_t& uid, pid_t& pid)
{
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    pid = cred.pid;
    return true;
}

std::string control_peer_refusal(int fd, const control_dir_handle& dir)
{
    uid_t uid = 0;
    pid_t pid = 0;
    if (!control_peer(fd, uid, pid))
        return "refused: who is there cannot be told";
    if (uid == geteuid())
        return {};
    if (!dir.service)
        return "refused: the session belongs to another user";
    // Both the user and the group compared are the effective ones of this process, so the group is
    // the one the service runs as, not the directory's.
    if (uid == 0 || peer_in_group(fd, getegid()))
        return {};
    return "refused: this hold serves the members of group " + group_name(getegid()) + " only";
}

bool control_peer_keeps(int fd, const control_dir_handle& dir)
{
    uid_t uid = 0;
    pid_t pid = 0;
    if (!control_peer(fd, uid, pid))
        return false;
    return uid == geteuid() || (dir.service && uid == 0);
}

std::string control_request_refusal(int fd, const control_dir_handle& dir, std::string_view request)
{
    if (!dir.service)
        return {};
    size_t space = request.find(' ');
    std::string_view verb = request.substr(0, space);
    bool release = request == "release" || request == "release force";
    bool keeps_only = release;
    if (verb == "set" && space != std::string_view::npos) {
        std::string_view settings = request.substr(space + 1);
        // Tests one comma-separated piece at a time and stops at the first that only the keeper
        // may set. For "9600,log=a" it takes "9600" (0 to 4), then "log=a" (5 to 10); at becomes
        // 11, past the size, and the loop ends.
        for (size_t at = 0; at <= settings.size() && !keeps_only;) {
            size_t end = std::min(settings.find(',', at), settings.size());
            keeps_only = comdrv_names_path_or_command(settings.substr(at, end - at));
            at = end + 1;
        }
    }
    if (!keeps_only || control_peer_keeps(fd, dir))
        return {};
    if (release)
        return "a service's hold is ended by its user or root, not by its clients";
    return "log=, logsent=, onconnect= and zmodem=DIR of a service's hold are set in its port "
           "file, not by its clients";
}

int control_socket_mode(const control_dir_handle& dir)
{
    // On Linux, connecting to a Unix socket needs write permission on it, so the group's write bit
    // is what lets members in.
    return dir.service ? 0660 : 0600;
}
