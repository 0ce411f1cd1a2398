// The PC keyboard's scan codes: an extended key reads as a zero byte
// followed by one of these.
#pragma once

#include <cstdint>

// Ctrl-@ (Ctrl-Space): a typed NUL reads as this extended key, so that it
// is never taken for a lone "extended key follows" byte.
constexpr uint8_t KEY_CTRL_AT = 3;
constexpr uint8_t KEY_SHIFT_TAB = 15;
constexpr uint8_t KEY_F1 = 59;          // F1..F10 are 59..68
constexpr uint8_t KEY_F2 = 60;
constexpr uint8_t KEY_F5 = 63;
constexpr uint8_t KEY_F6 = 64;
constexpr uint8_t KEY_F10 = 68;
constexpr uint8_t KEY_HOME = 71;
constexpr uint8_t KEY_UP = 72;
constexpr uint8_t KEY_PGUP = 73;
constexpr uint8_t KEY_LEFT = 75;
constexpr uint8_t KEY_RIGHT = 77;
constexpr uint8_t KEY_END = 79;
constexpr uint8_t KEY_DOWN = 80;
constexpr uint8_t KEY_PGDN = 81;
constexpr uint8_t KEY_INSERT = 82;
constexpr uint8_t KEY_DELETE = 83;
constexpr uint8_t KEY_F11 = 133;
constexpr uint8_t KEY_F12 = 134;
