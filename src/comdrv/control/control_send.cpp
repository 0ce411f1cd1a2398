// `send`: each request's text is one piece, queued in the order the
// requests came; the session takes the front piece as it takes typed
// keys, and the sender is answered once all of it was handed to the line.
// A sender that goes away before its piece was begun takes it with it; a
// piece begun is finished whole (the line would get half a line else),
// then forgotten.
#include "comdrv/control/control_send.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "comdrv/control/control.h"
#include "comdrv/control/control_clients.h"
#include "comdrv/control/control_expect.h"
#include "comdrv/table/port_table.h"
#include "os/event_wait.h"

namespace {

struct piece {
    int id = -1;  // -1: its sender has gone
    std::string text;
    size_t at = 0;       // handed to the line so far
    bool begun = false;  // the session has begun to send it
};

std::deque<piece> pieces;
int waiting;  // nonzero while `pieces` has one

std::string prefix()
{
    return comdrv_port_prefix(control_port()) + ": ";
}

void finished(int status, const std::string& text)
{
    piece& p = pieces.front();
    if (p.id >= 0)
        control_client_answer(p.id, status, text);
    pieces.pop_front();
    waiting = !pieces.empty();
}

}  // namespace

bool send_begin(int id, std::string_view text, std::string& error)
{
    if (text.empty() || text.size() > send_piece_max) {
        error = "send: 1 to " + std::to_string(send_piece_max) + " bytes at a time";
        return false;
    }
    pieces.push_back(piece{id, std::string(text), 0});
    waiting = 1;
    // Only its going away is looked for.
    control_client_events(id, EPOLLIN | EPOLLRDHUP);
    return true;
}

void send_event(int id, uint32_t events)
{
    if (!control_client_gone(id, events))
        return;
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
        if (it->id != id)
            continue;
        if (it->begun)
            it->id = -1;
        else
            pieces.erase(it);
        waiting = !pieces.empty();
        break;
    }
    control_client_end(id);
}

bool send_piece_begun()
{
    return !pieces.empty() && pieces.front().begun;
}

unsigned send_ready(unsigned want)
{
    return (want & ev_script) && !pieces.empty() ? ev_script : 0;
}

void send_session_end()
{
    while (!pieces.empty())
        finished(2, prefix() + "the session ended before the text was sent\n");
}

const int* comdrv_script_flag()
{
    return &waiting;
}

size_t comdrv_script_text(uint16_t port, const uint8_t** bytes)
{
    if (pieces.empty() || port != control_port())
        return 0;
    piece& p = pieces.front();
    p.begun = true;
    *bytes = reinterpret_cast<const uint8_t*>(p.text.data()) + p.at;
    return p.text.size() - p.at;
}

size_t comdrv_script_taken(uint16_t port, size_t n, int refused)
{
    if (pieces.empty() || port != control_port())
        return 0;
    piece& p = pieces.front();
    p.at = std::min(p.text.size(), p.at + n);
    size_t left = p.text.size() - p.at;
    if (refused) {
        finished(1, prefix() + "does not accept data (it took nothing for 3 s); " +
                        std::to_string(p.at) + " of " + std::to_string(p.text.size()) +
                        " bytes sent\n");
        return 0;
    }
    if (left == 0) {
        expect_after_send();
        finished(0, "");
    }
    return left;
}
