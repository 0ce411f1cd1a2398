// Telnet with the COM-PORT-CONTROL option (RFC 2217) as a kind of port;
// the operations are rfc2217_port_ops in port_kind.h.
#pragma once

#include <string>

// Where the port's lines about the far end go while it opens ("speed 115200
// requested (actual 9600)"): comdrv_warn, unless a test listens instead.
extern void (*rfc2217_report)(const std::string& text);
