// Accept and refuse rules of the shortcut recorder.
#include "Settings/ShortcutRecorderRules.hpp"

namespace corvel::ShortcutRecorderRules {

Result keyDown(uint16_t keyCode, uint64_t flags, const std::optional<KeyBinding>& otherAction) {
    if (keyCode == escapeKeyCode) return {Outcome::cancel, std::nullopt};
    KeyBinding binding(keyCode, flags);
    if (!binding.isValid()) return {};
    if ((binding.modifiers & requiredModifiers) == 0) return {};
    if (otherAction && *otherAction == binding) return {};
    return {Outcome::accept, binding};
}

std::string title(const KeyBinding& binding, bool recording) {
    return recording ? std::string("Press keys\u2026") : binding.displayString();
}

} // namespace corvel::ShortcutRecorderRules

namespace corvel::ShortcutRecorderRules {

std::optional<uint16_t> virtualKeyForX11Keycode(uint32_t keycode) {
    // X keycode (evdev scancode + 8) -> ANSI virtual key code.
    static const std::pair<uint32_t, uint16_t> table[] = {
        {38, 0},  {39, 1},  {40, 2},  {41, 3},  {43, 4},  {42, 5},  {52, 6},  {53, 7},  {54, 8},  {55, 9},
        {56, 11}, {24, 12}, {25, 13}, {26, 14}, {27, 15}, {29, 16}, {28, 17}, {32, 31}, {30, 32}, {31, 34},
        {33, 35}, {46, 37}, {44, 38}, {45, 40}, {57, 45}, {58, 46}, {10, 18}, {11, 19}, {12, 20}, {13, 21},
        {14, 23}, {15, 22}, {16, 26}, {17, 28}, {18, 25}, {19, 29}, {65, 49}, {36, 36}, {23, 48}, {22, 51},
        {9, 53},  {59, 43}, {60, 47}, {61, 44}, {47, 41}, {48, 39}, {34, 33}, {35, 30}, {20, 27}, {21, 24},
    };
    for (const auto& [x, mac] : table)
        if (x == keycode) return mac;
    return std::nullopt;
}

} // namespace corvel::ShortcutRecorderRules
