// The PC's serial communications service: the status bits of its answers,
// as the resident driver gives them, and the terminal settings of a port.
#pragma once

#include <cstdint>

// Line status (the status word's high byte).
constexpr uint8_t line_data_ready = 0x01;
constexpr uint8_t line_thr_empty = 0x20;  // transmit holding register empty
// Modem status (its low byte).
constexpr uint8_t modem_cts = 0x10;  // clear to send

// A status word that says the port can transmit: THR empty and CTS up.
constexpr uint16_t transmit_ready_mask = line_thr_empty << 8 | modem_cts;

// The driver's own answer beside the PC's: how the far end of the port
// wants the terminal to behave, as its table entry says, in term_* bits;
// 0 is the plain teletype (local echo, an LF added after each received CR,
// Backspace as BS, no keys beyond the session's own).
constexpr uint16_t term_echo_off = 0x01;  // echo=off: the host echoes what it gets
constexpr uint16_t term_cr_only = 0x02;   // cr=cr: the host ends its lines with CR LF
constexpr uint16_t term_bs_del = 0x04;    // bs=del: the host's erase character is DEL
constexpr uint16_t term_vt_keys = 0x08;   // keys=vt: other keys as a VT220/xterm sends them
constexpr uint16_t term_vt = term_echo_off | term_cr_only | term_bs_del | term_vt_keys;
// What the far end's line ends and characters are, beside the four above.
constexpr uint16_t term_lf_crlf = 0x10;     // lf=crlf: a received LF not after a CR shows as CR LF
constexpr uint16_t term_enter_crlf = 0x20;  // enter=crlf: Enter sends CR LF
constexpr uint16_t term_enter_lf = 0x40;    // enter=lf: Enter sends LF
constexpr uint16_t term_enter_mask = term_enter_crlf | term_enter_lf;  // neither: CR
constexpr uint16_t term_charset = 0x80;  // charset=NAME: text is converted both ways
// zmodem=auto: a ZMODEM send the far end begins starts rz on the line.
constexpr uint16_t term_zmodem_auto = 0x100;
// stamp=on: each received line shown begins with the time its first byte
// arrived; not one of the four that vt stands for.
constexpr uint16_t term_stamp = 0x200;
// input=line: typed keys are edited on a line of the session's own and go
// out a whole line at Enter; input=hex: typed as hex digits, two a byte.
constexpr uint16_t term_input_line = 0x400;
constexpr uint16_t term_input_hex = 0x800;
constexpr uint16_t term_input_mask = term_input_line | term_input_hex;
// show=hex: received bytes shown as hex and characters.
constexpr uint16_t term_show_hex = 0x1000;

// The forms of a line's stamp, for the screen (stamp=FORM, the driver's
// answer with term_stamp), the line's record and a watch.
enum class stamp_form : uint8_t {
    time,   // the wall time to the millisecond (on): 06:51:02.137
    delta,  // since the previous line of either direction: +0.250
    start,  // since the session (the record, the watch) began: 00:01:02.137
    iso,    // ISO 8601 with the zone: 2026-12-28T07:51:02.137+01:00
    epoch,  // seconds since 1970: 1798440662.137 (2026-12-28 06:51:02.137 UTC)
};
