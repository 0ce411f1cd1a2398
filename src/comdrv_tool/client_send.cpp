// comdrv send: the text in one request, or a file (standard input) in
// pieces of the most one request carries, one after another, each whole.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "comdrv/control/control_send.h"
#include "comdrv_tool/client_scripts.h"

namespace {

int send_piece(const std::string& text, const script_connect& connect)
{
    // Each piece gets its own connection, because script_answer reads until the session closes it.
    // The byte count before the line end lets the text hold line ends itself: hello goes as "send
    // 5", a line end, then hello.
    int fd = connect();
    if (fd < 0)
        return 2;
    int status = script_answer(fd, "send " + std::to_string(text.size()) + "\n" + text, false);
    close(fd);
    return status;
}

// Reads up to `most` bytes, as many as come before the end.
bool read_piece(int fd, std::string& piece, size_t most, std::string& error)
{
    piece.resize(most);
    size_t got = 0;
    // One read of a pipe or terminal may bring less than asked, so it goes on until the piece is
    // full or the input ends. A short piece therefore means the end was reached.
    while (got < most) {
        ssize_t n = read(fd, piece.data() + got, most - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    piece.resize(got);
    return true;
}

}  // namespace

int script_send(const script_plan& plan, const script_connect& connect)
{
    if (!plan.from_file) {
        for (size_t at = 0; at < plan.text.size(); at += send_piece_max) {
            // Any status but 0, even 1, stops the sending; the pieces before it have already gone
            // out.
            int status = send_piece(plan.text.substr(at, send_piece_max), connect);
            if (status != 0)
                return status;
        }
        return 0;
    }
    int fd = plan.file == "-" ? 0 : open(plan.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "comdrv: send: %s: %s\n", plan.file.c_str(), std::strerror(errno));
        return 2;
    }
    int status = 0;
    std::string piece, error;
    for (;;) {
        if (!read_piece(fd, piece, send_piece_max, error)) {
            std::fprintf(stderr, "comdrv: send: %s: %s\n", plan.file.c_str(), error.c_str());
            status = 2;
            break;
        }
        // Reached by an empty file, or one whose length is an exact multiple of send_piece_max.
        // `status` is still 0 then.
        if (piece.empty())
            break;
        status = send_piece(piece, connect);
        // A short piece already saw the end. Reading again could make a terminal wait for a second
        // end of input.
        if (status != 0 || piece.size() < send_piece_max)
            break;
    }
    if (fd != 0)
        close(fd);
    return status;
}
