// The one way a key combination is written for the user: modifier names as Linux desktops show
// them ("Ctrl", "Alt", "Shift", "Super"), in that order, joined to the key with "+", as in
// "Ctrl+Shift+G" or "Ctrl+Alt+arrow keys".
#pragma once

#include <string>
#include <string_view>

namespace corvel {

struct KeyModifiers {
    bool control = false;
    bool alt = false;
    bool shift = false;
    bool super = false;
};

inline std::string keyCombinationText(KeyModifiers modifiers, std::string_view key) {
    std::string text;
    if (modifiers.control) text += "Ctrl+";
    if (modifiers.alt) text += "Alt+";
    if (modifiers.shift) text += "Shift+";
    if (modifiers.super) text += "Super+";
    text += key;
    return text;
}

} // namespace corvel
