/*
 * Defines the session's shared state, with port 0 as default.
 */
#include "session/shared.h"

int8_t port_no = 0;
FILE* capture_fp = nullptr;
char cmd_line[line_size];
