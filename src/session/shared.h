// State shared across the system: the port in use, the capture stream and
// the command line buffer.
#pragma once

#include <cstdint>
#include <cstdio>

// Character codes.
constexpr int NUL = 0x00;
constexpr int BEL = 0x07;
constexpr int BS = 0x08;
constexpr int LF = 0x0A;
constexpr int CR = 0x0D;
constexpr int SUB = 0x1A;
constexpr int ESC = 0x1B;
constexpr int DEL = 0x7F;

// Scan codes of the extended keys the terminal loop acts on.
constexpr int KEY_F1 = 59;
constexpr int KEY_F2 = 60;
constexpr int KEY_F5 = 63;
constexpr int KEY_F10 = 68;
constexpr int KEY_HOME = 71;

constexpr int line_size = 128;   // 127 characters and the terminating zero

extern int8_t port_no;           // the serial port of the session
extern FILE* capture_fp;         // the open capture file, or none
extern char cmd_line[line_size]; // upload file name, shell command line
