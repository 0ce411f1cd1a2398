#include "os/clock.h"

#include <ctime>

namespace {

long long ms_of(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

long long now_ms()
{
    return ms_of(CLOCK_MONOTONIC);
}

long long wall_ms()
{
    return ms_of(CLOCK_REALTIME);
}
