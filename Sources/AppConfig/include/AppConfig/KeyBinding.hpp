// A keyboard shortcut: one key (a virtual key code, independent of the layout) and the Shift,
// Control, Option and Command bits of the keyboard-event flags held with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

struct KeyBinding {
    static constexpr uint64_t shift = 0x20000;
    static constexpr uint64_t control = 0x40000;
    static constexpr uint64_t option = 0x80000;
    static constexpr uint64_t command = 0x100000;
    static constexpr uint64_t modifierMask = shift | control | option | command;

    uint16_t keyCode = 0;
    uint64_t modifiers = 0;

    KeyBinding() = default;
    // Keeps only the four modifier bits of `modifiers`.
    KeyBinding(uint16_t keyCode, uint64_t modifiers)
        : keyCode(keyCode), modifiers(modifiers & modifierMask) {}

    // Same key, and exactly the binding's modifiers among the four (Caps Lock, Fn and the
    // like are ignored; an extra modifier is no match).
    bool matches(uint16_t eventKeyCode, uint64_t eventFlags) const {
        return eventKeyCode == keyCode && (eventFlags & modifierMask) == modifiers;
    }
    // At least one modifier, on a key that has a name.
    bool isValid() const { return modifiers != 0 && keyName(keyCode).has_value(); }
    // The combination as the desktop writes it ("Ctrl+Shift+G"; Option is Alt, Command is Super),
    // with the key's name, or "key" and the code for a key without one.
    std::string displayString() const;

    static std::optional<std::string_view> keyName(uint16_t keyCode);

    // {"keyCode": n, "modifiers": n}.
    std::string toJson() const;
    // Both members required, unsigned integers within range; other members ignored. Both are
    // taken as stored: a stored bit outside the four modifiers stays, and such a binding never
    // matches (bindings are masked when they are recorded, by the constructor).
    static std::optional<KeyBinding> fromJson(std::string_view json);

    bool operator==(const KeyBinding&) const = default;
};

} // namespace corvel
