// The PC keyboard's scan codes: an extended key reads as a zero byte
// followed by one of these. A key held with Shift, Ctrl or Alt is a key of
// its own with a code of its own (the enhanced keyboard's codes included);
// Shift leaves the cursor keys as they are.
#pragma once

#include <cstdint>

// Ctrl-@ (Ctrl-Space): a typed NUL reads as this extended key, so that it
// is never taken for a lone "extended key follows" byte.
constexpr uint8_t KEY_CTRL_AT = 3;
constexpr uint8_t KEY_SHIFT_TAB = 15;
constexpr uint8_t KEY_F1 = 59;  // F1..F10 are 59..68
constexpr uint8_t KEY_F2 = 60;
constexpr uint8_t KEY_F3 = 61;
constexpr uint8_t KEY_F4 = 62;
constexpr uint8_t KEY_F5 = 63;
constexpr uint8_t KEY_F6 = 64;
constexpr uint8_t KEY_F7 = 65;
constexpr uint8_t KEY_F8 = 66;
constexpr uint8_t KEY_F9 = 67;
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
constexpr uint8_t KEY_SHIFT_F1 = 84;  // Shift-F1..F10 are 84..93
constexpr uint8_t KEY_SHIFT_F10 = 93;
constexpr uint8_t KEY_CTRL_F1 = 94;  // Ctrl-F1..F10 are 94..103
constexpr uint8_t KEY_CTRL_F10 = 103;
constexpr uint8_t KEY_ALT_F1 = 104;  // Alt-F1..F10 are 104..113
constexpr uint8_t KEY_ALT_F10 = 113;
constexpr uint8_t KEY_CTRL_LEFT = 115;
constexpr uint8_t KEY_CTRL_RIGHT = 116;
constexpr uint8_t KEY_CTRL_END = 117;
constexpr uint8_t KEY_CTRL_PGDN = 118;
constexpr uint8_t KEY_CTRL_HOME = 119;
constexpr uint8_t KEY_CTRL_PGUP = 132;
constexpr uint8_t KEY_F11 = 133;
constexpr uint8_t KEY_F12 = 134;
constexpr uint8_t KEY_SHIFT_F11 = 135;
constexpr uint8_t KEY_SHIFT_F12 = 136;
constexpr uint8_t KEY_CTRL_F11 = 137;
constexpr uint8_t KEY_CTRL_F12 = 138;
constexpr uint8_t KEY_ALT_F11 = 139;
constexpr uint8_t KEY_ALT_F12 = 140;
constexpr uint8_t KEY_CTRL_UP = 141;
constexpr uint8_t KEY_CTRL_DOWN = 145;
constexpr uint8_t KEY_CTRL_INSERT = 146;
constexpr uint8_t KEY_CTRL_DELETE = 147;
constexpr uint8_t KEY_ALT_HOME = 151;
constexpr uint8_t KEY_ALT_UP = 152;
constexpr uint8_t KEY_ALT_PGUP = 153;
constexpr uint8_t KEY_ALT_LEFT = 155;
constexpr uint8_t KEY_ALT_RIGHT = 157;
constexpr uint8_t KEY_ALT_END = 159;
constexpr uint8_t KEY_ALT_DOWN = 160;
constexpr uint8_t KEY_ALT_PGDN = 161;
constexpr uint8_t KEY_ALT_INSERT = 162;
constexpr uint8_t KEY_ALT_DELETE = 163;
// Not the PC's: a sequence from the terminal that names none of its keys
// (a terminal's answer to a host's query, a key the PC lacks).
constexpr uint8_t KEY_UNNAMED = 0xFF;

// The one modifier a PC key code tells: with several held, Alt counts
// before Ctrl and Ctrl before Shift, as the BIOS has it.
enum key_modifier : uint8_t { key_plain, key_shift, key_ctrl, key_alt };

// The code of function key `n` (1..12) with `mod`.
constexpr uint8_t function_key_scan(int n, key_modifier mod)
{
    if (n <= 10) {
        constexpr uint8_t first[] = {KEY_F1, KEY_SHIFT_F1, KEY_CTRL_F1, KEY_ALT_F1};
        return static_cast<uint8_t>(first[mod] + n - 1);
    }
    constexpr uint8_t f11[] = {KEY_F11, KEY_SHIFT_F11, KEY_CTRL_F11, KEY_ALT_F11};
    return static_cast<uint8_t>(f11[mod] + n - 11);
}

// The code of cursor key `plain` (KEY_HOME, KEY_UP, ... KEY_DELETE) with
// `mod`; 0 when the PC has no such key.
constexpr uint8_t cursor_key_scan(uint8_t plain, key_modifier mod)
{
    if (mod == key_plain || mod == key_shift)
        return plain;
    bool ctrl = mod == key_ctrl;
    switch (plain) {
    case KEY_HOME: return ctrl ? KEY_CTRL_HOME : KEY_ALT_HOME;
    case KEY_UP: return ctrl ? KEY_CTRL_UP : KEY_ALT_UP;
    case KEY_PGUP: return ctrl ? KEY_CTRL_PGUP : KEY_ALT_PGUP;
    case KEY_LEFT: return ctrl ? KEY_CTRL_LEFT : KEY_ALT_LEFT;
    case KEY_RIGHT: return ctrl ? KEY_CTRL_RIGHT : KEY_ALT_RIGHT;
    case KEY_END: return ctrl ? KEY_CTRL_END : KEY_ALT_END;
    case KEY_DOWN: return ctrl ? KEY_CTRL_DOWN : KEY_ALT_DOWN;
    case KEY_PGDN: return ctrl ? KEY_CTRL_PGDN : KEY_ALT_PGDN;
    case KEY_INSERT: return ctrl ? KEY_CTRL_INSERT : KEY_ALT_INSERT;
    case KEY_DELETE: return ctrl ? KEY_CTRL_DELETE : KEY_ALT_DELETE;
    default: return 0;
    }
}
