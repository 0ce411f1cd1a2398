// libFuzzer target for the control socket's request reader: what another
// program writes to a session's socket (the comdrv tool's send, expect and
// watch requests with their payloads, and anything else), written in
// pieces whose size the first byte of the input chooses. The driver runs
// over the loopback plug, with the session's side of a send taken as the
// terminal loop takes it. Each input is one connection, read and answered
// within a bounded number of the driver's waits, then closed; the session
// must stay sound (the sanitizers watch it) and answer with a status byte
// first.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "comdrv/control/control.h"
#include "comdrv/driver.h"
#include "os/event_wait.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool ready;

void start()
{
    if (ready)
        return;
    ready = true;
    static char dir[] = "/tmp/solkav-fuzz-XXXXXX";
    check(mkdtemp(dir) != nullptr);
    // Registered first, so done last: after the socket is removed.
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    setenv("SOLKAV_LOCK_DIR", dir, 1);
    unsetenv("XDG_RUNTIME_DIR");
    setenv("COMDRV", "loop", 1);
    comdrv_on_port_in_use(
        [](uint16_t port, const port_entry& entry) { control_listen(port, entry); });
    check(comdrv_present(0) == 1);
    comdrv_data_ready(0);
    check(!control_socket_path().empty());
}

int connect_to(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One turn of the session: its waits, and a send's text taken as the
// terminal loop takes typed keys, and what the loop reads.
void turn(int fd, std::string& answer)
{
    event_wait(ev_fd, fd, 1);
    const uint8_t* bytes = nullptr;
    size_t n = comdrv_script_text(0, &bytes);
    if (n > 0)
        comdrv_script_taken(0, n, 0);
    while (comdrv_take(0) >= 0) {
    }
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t got;
    while ((got = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        answer.append(buf, static_cast<size_t>(got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 8192)
        return 0;
    start();
    size_t piece = 1 + data[0] % 64;
    data++;
    size--;
    int fd = connect_to(control_socket_path());
    if (fd < 0)
        return 0;
    std::string answer;
    for (size_t at = 0; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        send(fd, data + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        turn(fd, answer);
    }
    for (int i = 0; i < 8; ++i)
        turn(fd, answer);
    close(fd);
    // The session sees the connection go and gives its place back.
    for (int i = 0; i < 3; ++i)
        turn(-1, answer);
    check(answer.empty() || (answer[0] >= '0' && answer[0] <= '3'));
    return 0;
}
