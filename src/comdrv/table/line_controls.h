// The line's own controls and the events that call the user, as entry
// settings: rs485 and rs485=FLAGS (the RS-485 mode set at every open),
// onconnect=CMD (a command run at every open and reopen) and alert=bell
// (the terminal's bell when the port is lost and when it is back).
#pragma once

#include <string>
#include <string_view>

#include "comdrv/table/port_table.h"

// The most an rs485= delay may be, in milliseconds.
constexpr long rs485_delay_max_ms = 1000;
// The longest onconnect= command an entry may give.
constexpr size_t onconnect_max = 1024;

// Applies SETTING when it is one of these (`known` true), with "" when
// taken, else why not; `known` false for any other setting.
std::string comdrv_apply_line_control(port_entry& entry, std::string_view setting, bool& known);

// 1 when SETTING is one of these.
bool comdrv_is_line_control_setting(std::string_view setting);

// The RS-485 mode as an entry writes it: "rs485", "rs485=off",
// "rs485=rts_after_send\x2cdelay_before=5"; "" when unset.
std::string rs485_text(const rs485_mode& mode);

// These settings of an entry as it writes them ("rs485 onconnect=touch\x20/tmp/up
// alert=bell"), "" for none.
std::string line_controls_text(const port_entry& entry);
