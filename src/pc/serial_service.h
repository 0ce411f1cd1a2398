// The PC's serial communications service: its function numbers and the
// status bits of its answers, as the resident driver gives them.
#pragma once

#include <cstdint>

constexpr uint8_t serial_send = 0x01;      // AL byte -> AH status
constexpr uint8_t serial_receive = 0x02;   // -> AL byte, AH line status
constexpr uint8_t serial_status = 0x03;    // -> AH line status, AL modem status
constexpr uint8_t serial_presence = 0x04;  // -> AH 0xAA when the driver serves DX

// Line status (AH).
constexpr uint8_t line_data_ready = 0x01;
constexpr uint8_t line_thr_empty = 0x20;   // transmit holding register empty
constexpr uint8_t line_timeout = 0x80;
// Modem status (AL).
constexpr uint8_t modem_cts = 0x10;        // clear to send

// A status word that says the port can transmit: THR empty and CTS up.
constexpr uint16_t transmit_ready_mask = line_thr_empty << 8 | modem_cts;

constexpr uint8_t driver_present = 0xAA;
