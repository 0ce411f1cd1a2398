// Pacing by the far end's answer, for a slow device that drops what comes
// while it is busy (an interpreter that echoes each byte, reads a line and
// prompts for the next): pace=echo holds each byte sent until a byte is
// received after the last one, lwait= each line until what is received
// after its line end matches a pattern. Only the transmit side waits: the
// answers are seen on the line's tap, as the driver reads them anyway.
#pragma once

#include "comdrv/port.h"

namespace comdrv {

// The port paces by the far end's answer (pace=echo, lwait=).
inline bool answer_paced(const port& p)
{
    return p.entry.pace_echo || !p.entry.line_wait.empty();
}

// Before a byte is queued on such a port: its answers are looked for from
// now on.
void answer_watch(port& p);

// The next byte is to wait for an answer still; a wait that has run out
// (pacewait=, lwaittime=) ends here, and so does a line's when the line
// has been quiet long enough for its pattern's `$` to match at the end.
bool answer_holds(port& p);

// Milliseconds until answer_holds may change with nothing received, -1
// when it will not; and until every wait has run out at the latest, 0
// when none is on.
long long answer_look_in(const port& p);
long long answer_left(const port& p);

// lwait= ran out without its answer: true once, for the byte sent next,
// which is dropped, so that an upload or a script's text stops there.
bool answer_missed(port& p);

}  // namespace comdrv
