// How the session takes typed keys and shows what arrives, and the forms
// of the stamps, as entry settings: input=normal|line|hex, show=text|hex[N],
// stamp=off|FORM and logstamp=FORM (FORM: on, time, delta, start, iso,
// epoch).
#pragma once

#include <string>
#include <string_view>

#include "comdrv/table/port_table.h"

// show=hexN: the most bytes a line.
constexpr int hex_width_max = 64;

// Applies SETTING when it is one of these (`known` true), with "" when
// taken, else why not; `known` false for any other setting.
std::string comdrv_apply_view_setting(port_entry& entry, std::string_view setting, bool& known);

// 1 when SETTING is one of the session's (input=, show=, stamp=).
bool comdrv_is_view_setting(std::string_view setting);

// The session's ones that differ from the plain teletype, as an entry
// writes them ("stamp=delta input=line show=hex8"), "" for none.
std::string view_settings_text(const port_entry& entry);
