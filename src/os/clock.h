// The program's clocks.
#pragma once

// Monotonic milliseconds.
long long now_ms();

// Wall-clock milliseconds since the epoch (stamps of the line's record, the
// screen's and the watch's).
long long wall_ms();
