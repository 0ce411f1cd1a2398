// The character codes the system acts on.
#pragma once

constexpr int NUL = 0x00;
constexpr int BEL = 0x07;
constexpr int BS = 0x08;  // Backspace
constexpr int LF = 0x0A;
constexpr int CR = 0x0D;
constexpr int SUB = 0x1A;  // Ctrl-Z
constexpr int ESC = 0x1B;
constexpr int DEL = 0x7F;
