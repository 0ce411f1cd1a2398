// The serial service's own function for the terminal settings, answered by
// the driver from the port table.
#include <gtest/gtest.h>

#include <cstdlib>

#include "services/serial.h"

namespace {

TEST(serial_terminal_settings, each_port_answers_its_entrys_settings)
{
    setenv("COMDRV", "/nonexistent/tty,vt loop loop,echo=off,bs=del loop,fast,vt tcp:h:1,cr=cr", 1);
    struct {
        uint16_t dx;
        uint16_t ax;
    } cases[] = {
        {0, term_vt},
        {1, 0},
        {2, term_echo_off | term_bs_del},
        {3, 0},  // malformed: no settings
        {4, term_cr_only},
        {5, 0},  // not in the table
        {0xFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dx);
        EXPECT_EQ(serial_terminal(c.dx), c.ax);
    }
    unsetenv("COMDRV");
}

}  // namespace
