// The entry's settings that pace by the far end's answer (pace=,
// pacewait=, lwait=, lwaittime=), for the entry's parser.
#pragma once

#include <string>
#include <string_view>

#include "comdrv/table/port_table.h"

// Applies one of them (its value's escapes already undone): "" when taken,
// else why not. lwait='s pattern is compiled here, so that a bad one is
// refused with the entry.
std::string apply_answer_setting(port_entry& entry, std::string_view setting);
