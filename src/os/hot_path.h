// Marks the functions every received byte passes through (the serial
// service's status and receive, the console's key status and character
// output). The link-time optimiser then inlines them into the terminal
// loop, where a pass would otherwise cost more in calls than in work.
// Without link-time optimisation they stay ordinary functions.
#pragma once

#pragma GCC diagnostic ignored "-Wattributes"
#define HOT_PATH __attribute__((always_inline))
