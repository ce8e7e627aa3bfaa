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
