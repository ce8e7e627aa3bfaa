// Key codes and modifier flags as the program speaks them everywhere above the platform layer:
// the virtual key codes of an ANSI keyboard and the modifier masks of the behaviour's own
// vocabulary. Backends translate their native keys to and from these (on X11: Option is Alt,
// Command is Super when the user records it; a synthetic Command chord is sent as Control).
#pragma once

#include <cstdint>

namespace corvel {

namespace modifier {
inline constexpr uint64_t capsLock = 0x10000;
inline constexpr uint64_t shift = 0x20000;
inline constexpr uint64_t control = 0x40000;
inline constexpr uint64_t option = 0x80000;
inline constexpr uint64_t command = 0x100000;
// The four chord modifiers (Caps Lock is not one).
inline constexpr uint64_t chordMask = shift | control | option | command;
} // namespace modifier

namespace vk {
inline constexpr uint16_t a = 0, s = 1, d = 2, f = 3, h = 4, g = 5, z = 6, x = 7, c = 8, v = 9;
inline constexpr uint16_t b = 11, q = 12, w = 13, e = 14, r = 15, y = 16, t = 17;
inline constexpr uint16_t digit1 = 18, digit2 = 19, digit3 = 20, digit4 = 21, digit6 = 22, digit5 = 23;
inline constexpr uint16_t equal = 24, digit9 = 25, digit7 = 26, minus = 27, digit8 = 28, digit0 = 29;
inline constexpr uint16_t rightBracket = 30, o = 31, u = 32, leftBracket = 33, i = 34, p = 35;
inline constexpr uint16_t returnKey = 36, l = 37, j = 38, quote = 39, k = 40, semicolon = 41;
inline constexpr uint16_t backslash = 42, comma = 43, slash = 44, n = 45, m = 46, period = 47;
inline constexpr uint16_t tab = 48, space = 49, grave = 50, deleteBackward = 51, escape = 53;
inline constexpr uint16_t command = 55, shift = 56, capsLock = 57, option = 58, control = 59;
inline constexpr uint16_t rightShift = 60, rightOption = 61, rightControl = 62, function = 63;
inline constexpr uint16_t keypadDecimal = 65, keypadMultiply = 67, keypadPlus = 69, keypadClear = 71;
inline constexpr uint16_t keypadDivide = 75, keypadEnter = 76, keypadMinus = 78, keypadEquals = 81;
inline constexpr uint16_t keypad0 = 82, keypad1 = 83, keypad2 = 84, keypad3 = 85, keypad4 = 86;
inline constexpr uint16_t keypad5 = 87, keypad6 = 88, keypad7 = 89, keypad8 = 91, keypad9 = 92;
inline constexpr uint16_t f5 = 96, f6 = 97, f7 = 98, f3 = 99, f8 = 100, f9 = 101, f11 = 103;
inline constexpr uint16_t f13 = 105, f16 = 106, f14 = 107, f10 = 109, f12 = 111, f15 = 113;
inline constexpr uint16_t help = 114, home = 115, pageUp = 116, forwardDelete = 117, f4 = 118;
inline constexpr uint16_t end = 119, f2 = 120, pageDown = 121, f1 = 122;
inline constexpr uint16_t leftArrow = 123, rightArrow = 124, downArrow = 125, upArrow = 126;
} // namespace vk

} // namespace corvel
