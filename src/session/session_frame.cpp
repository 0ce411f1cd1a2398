#include <cstdint>
#include <cstdlib>

#include "device/com_port.h"
#include "device/console.h"
#include "session/session.h"

namespace {

uint16_t saved_devinfo;

}  // namespace

void session_open()
{
    if (!com_present(port_no)) {
        msg_printf("Not install COM-Driver. \n");
        err_printf("%s\n", com_absent_reason(port_no));
        // A port that is not there is a failure: status 1, as at start-up.
        std::exit(1);
    }
    ctrl_break_ignore();
    saved_devinfo = get_devinfo(1);
    set_devinfo(1, saved_devinfo | devinfo_raw);
}

void session_close()
{
    ctrl_break_default();
    set_devinfo(1, saved_devinfo);
}
