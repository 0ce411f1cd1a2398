// The driver's record of one port: its entry, its state in the port's
// life (unopened, open, lost and looked for again, failed), its receive
// buffer and transmit queue, and what is still to be said about it. The
// driver's own files share it; nothing outside the driver sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "comdrv/port_table.h"
#include "comdrv/receive_buffer.h"

struct port_ops;

constexpr size_t tx_capacity = 4096;  // gathered before a write

enum class port_state { unopened, open, failed, lost };

struct port {
    uint16_t number = 0;
    port_entry entry;
    port_state state = port_state::unopened;
    const port_ops* ops = nullptr;
    void* handle = nullptr;
    unsigned long opened = 0;  // times opened, for the control requests

    receive_buffer rx;
    unsigned long rx_dropped = 0;  // lost to a full buffer, not yet reported

    uint8_t tx[tx_capacity];
    size_t tx_count = 0;
    bool tx_refused = false;  // the port took less than offered last time
    bool stalled = false;     // the transmit bound was reached; sends are dropped
    bool stall_reported = false;

    long long pause_until = 0;  // paced: no byte is taken before this time
    unsigned idle_looks = 0;    // status queries still to answer without looking at the port
    bool drained = false;       // the last read took all the port had

    std::string lost_reason;  // non-empty: the loss is still to be reported
    bool loss_told = false;   // it was said early, ahead of the bytes before it
    size_t since_loss = 0;    // bytes received after it, from the port come back
    bool back = false;        // the return is still to be reported
    long long reopen_at = 0;
    unsigned reopen_tries = 0;  // since the port was last up steadily
    long long up_since = 0;
    std::string refusal;        // a server's refusal of a reopen, still to be shown
    std::string refusal_shown;  // the last one shown while it stays away
    std::string identity;       // what the lost device was known by, for finding it again
    std::string never_back;     // non-empty: why the lost device is not looked for

    bool used = false;   // a data operation named it: not released by a presence query
    std::string absent;  // why a presence query found it absent, for comdrv_absent_reason
};

inline size_t rx_waiting(const port& p)
{
    return rx_waiting(p.rx);
}
