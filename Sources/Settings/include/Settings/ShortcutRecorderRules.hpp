// What a shortcut recorder does with one key press while it records: cancel on Escape, take a
// usable combination, refuse the rest (the view beeps and keeps recording).
#pragma once

#include "AppConfig/KeyBinding.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvel::ShortcutRecorderRules {

inline constexpr uint16_t escapeKeyCode = 53;
// Shift alone is not enough: a fix shortcut is swallowed while underlines show, so Shift-letter
// would eat ordinary typing.
inline constexpr uint64_t requiredModifiers = KeyBinding::control | KeyBinding::option | KeyBinding::command;

enum class Outcome { cancel, accept, refuse };

struct Result {
    Outcome outcome = Outcome::refuse;
    std::optional<KeyBinding> binding; // accept only
    bool operator==(const Result&) const = default;
};

// `keyCode` and `flags` as the key event gives them; `otherAction` is the shortcut of the other
// fix action, which this one may not duplicate.
Result keyDown(uint16_t keyCode, uint64_t flags, const std::optional<KeyBinding>& otherAction);

// The recorder's title: "Press keys…" while recording, else the binding's display string.
std::string title(const KeyBinding& binding, bool recording);

} // namespace corvel::ShortcutRecorderRules

namespace corvel::ShortcutRecorderRules {

// The layout-independent key code for an X11 (evdev) keycode of the keys a binding can name;
// nothing for any other key.
std::optional<uint16_t> virtualKeyForX11Keycode(uint32_t keycode);

} // namespace corvel::ShortcutRecorderRules
