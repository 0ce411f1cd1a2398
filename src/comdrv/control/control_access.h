// Who may come in at a control socket, and which sockets a client trusts.
//
// A session, or a hold run by a user, serves that user alone, in a
// directory of the user's own (control_path.h). A hold run as a service
// (its manager gives it RUNTIME_DIRECTORY, /run/comdrv) serves the members
// of the group it runs as (the unit's Group=) for every port it holds:
// its directory is of that group and closed to others, its sockets are
// open to the group, and every connection is checked again from the
// peer's credentials, its groups included; what names a path or a command,
// and the hold's end, stay its user's. A client trusts that directory
// beside its own when no one but its owner may change it, and talks there
// only to a socket of the service's user with that user at the other end.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "comdrv/control/control_path.h"

// Whether the program runs as a service, which keeps its sockets in the
// directory its manager made for it (RUNTIME_DIRECTORY, the first when it
// names several).
bool control_service_runs();

// Opens that directory for the service's own sockets (made 0750 when
// `create` and missing): used only when it is a real directory of this
// user that no one else may change; false with `error` otherwise, and
// `missing` (when given) when it is not there.
bool control_service_dir_own(bool create, control_dir_handle& dir, std::string& error,
                             bool* missing);

// Where a client looks for a service's holds: /run/comdrv, or
// SOLKAV_SERVICE_DIR (for tests and for systems that keep it elsewhere).
std::string control_service_dir_path();

// Opens that directory for a client: used only when it is a real
// directory that no one but its owner may change, in one that no other
// user may rearrange; false with `error` otherwise, and `missing` when it
// is not there.
bool control_service_dir_open(control_dir_handle& dir, std::string& error, bool* missing);

// Whether two open directories are the same one.
bool control_same_dir(const control_dir_handle& a, const control_dir_handle& b);

// Whether a socket of user `uid` in the directory is trusted, and a peer
// of that user at its other end: in a directory of this user's own, this
// user's alone; in a service's, its owner's (any, when root owns it, since
// only root may then put a socket there).
bool control_trusts(const control_dir_handle& dir, uid_t uid);

// The user and process at the other end of a connected Unix socket, from
// the kernel (SO_PEERCRED); false when it cannot say.
bool control_peer(int fd, uid_t& uid, pid_t& pid);

// Whether the peer on `fd`, accepted on a socket in `dir`, may come in:
// "" when it may, else the line that turns it away ("refused: ...").
// In a directory of the user's own, this user alone; in a service's, its
// user, root and the members of the group the program runs as, by their
// primary or supplementary groups (SO_PEERGROUPS).
std::string control_peer_refusal(int fd, const control_dir_handle& dir);

// Whether the peer on `fd` keeps what the program holds: in a service's
// directory its user and root; in a directory of the user's own, the user.
bool control_peer_keeps(int fd, const control_dir_handle& dir);

// What a client let in may not ask: "" when it may, else the line that
// refuses the request. A member of a service's group works the line, but
// only the service's user and root end the hold or set what names a file,
// a directory or a command (log=, onconnect=, zmodem=DIR), which the
// service would open or run with its own rights, or whether another
// member's unechoed keys are recorded (logsent=); a request with one such
// setting is refused whole.
std::string control_request_refusal(int fd, const control_dir_handle& dir,
                                    std::string_view request);

// The mode of a socket made in `dir`: 0600, or 0660 in a service's.
int control_socket_mode(const control_dir_handle& dir);
