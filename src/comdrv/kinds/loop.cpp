// The loopback plug: every byte sent comes back as received.
#include <cstring>
#include <new>

#include "comdrv/kinds/port_kind.h"

namespace {

// As much as a UART's loopback would hold in flight, and more.
constexpr size_t loop_capacity = 4096;

struct loop_port {
    uint8_t data[loop_capacity];
    size_t head = 0;
    size_t count = 0;
};

void* loop_open(const port_entry&, const open_context&, std::string&, int)
{
    return new (std::nothrow) loop_port;
}

long loop_read(void* p, uint8_t* buf, size_t n)
{
    auto* lp = static_cast<loop_port*>(p);
    size_t taken = 0;
    while (taken < n && lp->count > 0) {
        size_t run = loop_capacity - lp->head;
        if (run > lp->count)
            run = lp->count;
        if (run > n - taken)
            run = n - taken;
        std::memcpy(buf + taken, lp->data + lp->head, run);
        taken += run;
        lp->head = (lp->head + run) % loop_capacity;
        lp->count -= run;
    }
    return static_cast<long>(taken);
}

long loop_write(void* p, const uint8_t* buf, size_t n)
{
    auto* lp = static_cast<loop_port*>(p);
    size_t taken = 0;
    while (taken < n && lp->count < loop_capacity) {
        lp->data[(lp->head + lp->count) % loop_capacity] = buf[taken++];
        lp->count++;
    }
    return static_cast<long>(taken);
}

int loop_cts(void*)
{
    return 1;
}

int loop_pauses_sender(void*)
{
    return 1;
}

int loop_fd(void*)
{
    return -1;
}

void loop_close(void* p)
{
    delete static_cast<loop_port*>(p);
}

}  // namespace

// The plug has no line to break, set or signal on.
const port_ops loop_port_ops = {
    "loop",  loop_open,          loop_read, loop_write, loop_cts, loop_fd, loop_close,
    nullptr, loop_pauses_sender, nullptr,   nullptr,    nullptr,  nullptr, nullptr,
    nullptr};
