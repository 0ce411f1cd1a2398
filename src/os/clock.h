// The program's clock.
#pragma once

// Monotonic milliseconds.
long long now_ms();
