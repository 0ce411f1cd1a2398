// The serial devices found on the machine.
#pragma once

#include <string>
#include <vector>

// USB adapters first (ttyUSB*, then ttyACM*), then on-board UARTs that have
// hardware behind them, each in numeric order, as /dev paths.
std::vector<std::string> comdrv_discover();

// comdrv_discover over another device tree and sysfs, so that a test can
// lay out a machine of its own: looks in dev_root for the nodes and in
// sys_root/class/tty for the UARTs' hardware; returns dev_root/NAME paths.
std::vector<std::string> comdrv_discover_in(const std::string& dev_root,
                                            const std::string& sys_root);
