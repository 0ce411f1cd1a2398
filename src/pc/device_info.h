// The DOS device information word of a handle.
#pragma once

#include <cstdint>

// Bit 5 of a character device's word: raw (binary) mode.
constexpr uint16_t devinfo_raw = 0x20;

// The word of a console handle: a character device that is standard input
// and standard output.
constexpr uint16_t devinfo_console = 0x83;
