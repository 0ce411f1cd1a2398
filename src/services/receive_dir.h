// The directory a receive that the far end starts puts its files in.
#pragma once

#include <string>

// The name of the default directory, under the session's own.
inline constexpr const char* receive_dir_default = "solkav-received";

// Opens the directory named by `setting` (zmodem=DIR as the entry writes
// it, a leading ~/ the home directory; "" for receive_dir_default in the
// current directory), creating it (mode 0700) when it is not there. It is
// used only when it is the user's own and no one else may write in it;
// receive_dir_default must not be a symbolic link either. Returns a
// descriptor on it (close-on-exec), or -1 with the reason in `error`;
// `shown` gets its name for messages either way.
int receive_dir_open(const std::string& setting, std::string& shown, std::string& error);

// How many names the directory holds; -1 when it cannot be read.
long receive_dir_entries(int fd);

void receive_dir_close(int fd);
