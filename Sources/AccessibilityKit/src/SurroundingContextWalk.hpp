// Reads shared by the surrounding-context walks and reports (internal to AccessibilityKit).
// Every read goes through the AX helpers, so a secure field's value never leaves them.
#pragma once

#include "AccessibilityKit/AXHelpers.hpp"
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "Support/Text.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace corvel::contextwalk {

inline std::optional<std::string> role(Element& e) {
    return AX::copyString(e, "AXRole");
}

inline std::optional<std::string> subrole(Element& e) {
    return AX::copyString(e, "AXSubrole");
}

inline bool isSecureSubrole(const std::optional<std::string>& subrole) {
    return subrole && *subrole == "AXSecureTextField";
}

// The value of a text-bearing element when it has something besides white space, as read.
inline std::optional<std::string> contributingValue(Element& e, const std::optional<std::string>& role) {
    if (!role || !AccessibilityContext::isTextBearing(*role)) return std::nullopt;
    auto value = AX::copyString(e, "AXValue");
    if (!value || text::trimmedView(*value).empty()) return std::nullopt;
    return value;
}

// The children with the messaging timeout set; none when they cannot be read.
inline std::vector<ElementRef> children(Element& e) {
    auto kids = AX::copyElements(e, "AXChildren").value_or(std::vector<ElementRef>{});
    std::vector<ElementRef> out;
    out.reserve(kids.size());
    for (auto& k : kids)
        if (k) out.push_back(AX::bound(std::move(k)));
    return out;
}

// Truncated toward zero; nothing when the number has no 64-bit integer form.
inline std::optional<long long> wholePart(double v) {
    if (!std::isfinite(v) || v <= -9.2e18 || v >= 9.2e18) return std::nullopt;
    return static_cast<long long>(v);
}

} // namespace corvel::contextwalk
