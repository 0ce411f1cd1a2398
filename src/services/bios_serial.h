// The BIOS-like serial communications service, answered by the resident
// communications driver (comdrv). Register conventions are the PC's.
#pragma once

#include <cstdint>

#include "pc/serial_service.h"

// Calls service function `ah` with AL = `al` and DX = `dx`; returns AX.
uint16_t bios_serial(uint8_t ah, uint8_t al, uint16_t dx);

// The driver's own reason why its presence query found port DX absent,
// one line without its line end ("" when it was not); valid until the
// next call.
const char* bios_serial_absent_reason(uint16_t dx);
