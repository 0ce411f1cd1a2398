/*
 * Monotonic time in whole milliseconds, rounded down: 2 s and 5999999 ns give 2005.
 */
#include "os/clock.h"

#include <ctime>

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
