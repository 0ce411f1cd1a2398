// The BIOS-like serial communications service, answered by the resident
// communications driver (comdrv). Register conventions are the PC's.
#pragma once

#include <cstdint>

constexpr uint8_t serial_send = 0x01;      // AL byte → AH status
constexpr uint8_t serial_receive = 0x02;   // → AL byte, AH line status
constexpr uint8_t serial_status = 0x03;    // → AH line status, AL modem status
constexpr uint8_t serial_presence = 0x04;  // → AH 0xAA when the driver serves DX

constexpr uint8_t line_data_ready = 0x01;
constexpr uint8_t line_thr_empty = 0x20;
constexpr uint8_t line_timeout = 0x80;
constexpr uint8_t modem_cts = 0x10;
constexpr uint8_t driver_present = 0xAA;

// Calls service function `ah` with AL = `al` and DX = `dx`; returns AX.
uint16_t bios_serial(uint8_t ah, uint8_t al, uint16_t dx);
