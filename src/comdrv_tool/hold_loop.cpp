// One port held: the driver's own loop with no console. Everything the
// port receives is taken at once (its record and the clients that attach
// or watch have seen it as the driver read it), a script's text goes down
// the line as it comes, and the waits look at nothing else: an idle hold
// of a present port sleeps in one poll with no time-out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "comdrv/control/control.h"
#include "comdrv/control/control_attach.h"
#include "comdrv/driver.h"
#include "comdrv/record/line_log.h"
#include "comdrv_tool/hold.h"
#include "os/clock.h"
#include "os/event_wait.h"
#include "os/signals.h"
#include "pc/serial_service.h"

namespace {

bool release_asked;
uint16_t held_port;
int wake[2] = {-1, -1};  // a release asked for ends the wait

int on_release(bool force, std::string& text)
{
    std::string prefix = comdrv_port_prefix(held_port);
    pid_t typer = attach_typer();
    if (typer != 0 && !force) {
        text = prefix + ": PID " + std::to_string(typer) +
               " types on this port; release --force ends the hold even so\n";
        return 2;
    }
    release_asked = true;
    char b = 1;
    [[maybe_unused]] ssize_t n = write(wake[1], &b, 1);
    text = prefix + ": released\n";
    return 0;
}

// Typed bytes left for the line inside a wait that does not look for
// room: the loop goes round to wait for room as well.
bool waiting_for_room;

void typed_waiting()
{
    if (waiting_for_room)
        return;
    waiting_for_room = true;
    char b = 0;
    [[maybe_unused]] ssize_t n = write(wake[1], &b, 1);
}

void write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// The driver's lines, meant for a screen among the received bytes, go to
// standard error, each a line of its own.
void say_line(int, const char* text, size_t n)
{
    std::string line(text, n);
    while (!line.empty() && line[0] == '\n')
        line.erase(0, 1);
    if (line.empty())
        return;
    if (line.back() != '\n')
        line += '\n';
    write_all(2, line);
}

void serve(uint16_t port, const port_entry& entry)
{
    control_listen(port, entry);
}

void tell(int ready_fd, const std::string& line)
{
    if (ready_fd >= 0)
        write_all(ready_fd, line + "\n");
}

// A script's text goes out as fast as the line (and its pacing) takes
// it; true while some of it waits.
long long script_stuck_since = -1;

bool send_script(uint16_t number)
{
    const uint8_t* text = nullptr;
    size_t n = comdrv_script_text(number, &text);
    if (n == 0)
        return false;
    size_t done = 0;
    while (done < n && ((comdrv_status(number) >> 8) & line_thr_empty) &&
           comdrv_send(number, text[done]))
        ++done;
    long long now = now_ms();
    if (done > 0 || script_stuck_since < 0)
        script_stuck_since = done > 0 ? -1 : now;
    bool refused =
        done == 0 && script_stuck_since >= 0 && now - script_stuck_since >= stall_bound_ms;
    if (refused)
        script_stuck_since = -1;
    return comdrv_script_taken(number, done, refused ? 1 : 0) > 0;
}

}  // namespace

int hold_one_port(uint16_t number, int ready_fd)
{
    held_port = number;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        tell(ready_fd, "-" + comdrv_port_prefix(number) + ": not held: " + std::strerror(errno));
        return 2;
    }
    signals_install();
    signals_end_on_interrupt();
    comdrv_on_message(say_line);
    line_log_serve();
    comdrv_be_hold();
    line_log_name_program("hold");
    control_serve_hold(on_release);
    attach_on_typed_waiting(typed_waiting);
    comdrv_on_port_in_use(serve);
    if (!comdrv_present(number)) {
        std::string why = comdrv_absent_reason(number);
        write_all(2, why + "\n");
        tell(ready_fd, "-" + why);
        return 2;  // the descriptor closes with the process
    }
    // The first data operation makes it the port in use, with its socket.
    comdrv_data_ready(number);
    if (control_socket_path().empty()) {
        tell(ready_fd, "-" + comdrv_port_prefix(number) + ": not held: no control socket");
        return 2;
    }
    write_all(2, comdrv_port_prefix(number) + ": held\n");
    tell(ready_fd, "+" + std::to_string(number));
    if (ready_fd >= 0)
        close(ready_fd);
    bool script = false;
    while (!release_asked) {
        // What a client typed with `typed` leaves as the line's pacing lets it.
        bool room = script || attach_typed_waiting();
        waiting_for_room = room;
        event_wait(ev_port_data | ev_script | ev_fd | (room ? ev_port_room : 0), wake[0],
                   script ? stall_bound_ms : -1);
        char drained[64];
        while (read(wake[0], drained, sizeof drained) > 0) {
        }
        const uint8_t* bytes = nullptr;
        size_t n;
        while ((n = comdrv_received(number, &bytes)) > 0)
            comdrv_taken(number, n);
        script = send_script(number);
        if (room) {
            // Typed bytes as send's text goes, paced; and what a client
            // left as it went, though no client is left.
            const uint8_t* typed = nullptr;
            size_t k = attach_typed_text(&typed);
            size_t done = 0;
            while (done < k && ((comdrv_status(number) >> 8) & line_thr_empty) &&
                   comdrv_send(number, typed[done]))
                ++done;
            attach_typed_taken(done);
            attach_ready();
        }
    }
    return 0;
}
