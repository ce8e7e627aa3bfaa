#include "AccessibilityKit/CaretCorrections.hpp"

#include "AccessibilityKit/AXHelpers.hpp"
#include "Support/Text.hpp"

#include <array>
#include <cmath>

namespace corvel::CaretCorrections {

namespace {

// Ancestors looked at on the way up to the window, and the largest offset believed.
constexpr int maxAncestors = 40;
constexpr double maxOffset = 200;
constexpr double sameEdge = 1;

constexpr std::array<std::string_view, 4> kdeEditors{"org.kde.kwrite", "kwrite", "org.kde.kate", "kate"};
// The office suite's process, its desktop entries (one per program: "libreoffice-writer", ...)
// and its Flatpak.
constexpr std::array<std::string_view, 4> officeSuite{"soffice.bin", "soffice", "libreoffice",
                                                      "org.libreoffice.LibreOffice"};

std::optional<Rect> frameOf(Element& e) {
    auto raw = AX::copyRaw(e, "AXFrame");
    return raw ? raw->rect() : std::nullopt;
}

} // namespace

Rule forHost(const std::optional<std::string>& bundleID) {
    if (!bundleID) return Rule::none;
    const std::string_view id = *bundleID;
    for (std::string_view k : kdeEditors)
        if (id == k) return Rule::lineStartAtFieldEdge;
    for (std::string_view o : officeSuite)
        if (id == o) return Rule::belowNativeMenuBar;
    if (text::startsWith(id, "libreoffice-")) return Rule::belowNativeMenuBar;
    return Rule::none;
}

std::optional<double> lineStartOffset(const Rect& lineStart, const Rect& field) {
    const double dx = lineStart.x - field.x;
    if (!std::isfinite(dx) || dx < sameEdge || dx > std::min(maxOffset, field.width / 2)) return std::nullopt;
    return dx;
}

std::optional<double> menuBarOffset(Element& element) {
    Element* child = &element;
    ElementRef held;
    std::optional<Rect> childFrame = frameOf(element);
    for (int i = 0; i < maxAncestors; ++i) {
        ElementRef parent = AX::copyElement(*child, "AXParent");
        if (!parent) return std::nullopt;
        std::optional<Rect> parentFrame = frameOf(*parent);
        const bool window = AX::copyString(*parent, "AXRole") == std::optional<std::string>("AXWindow");
        if (childFrame && parentFrame && std::fabs(childFrame->x - parentFrame->x) <= sameEdge &&
            std::fabs(childFrame->width - parentFrame->width) <= sameEdge) {
            // A pane as high as the native container it sits in, above that container's top.
            if (std::fabs(childFrame->height - parentFrame->height) <= sameEdge) {
                const double dy = parentFrame->y - childFrame->y;
                if (dy >= sameEdge && dy <= maxOffset) return dy;
            }
            // A pane that fills its window below the menu bar but claims the window's top.
            if (window && std::fabs(childFrame->y - parentFrame->y) <= sameEdge) {
                const double dy = parentFrame->maxY() - childFrame->maxY();
                if (dy >= sameEdge && dy <= maxOffset) return dy;
            }
        }
        if (window) return std::nullopt;
        held = std::move(parent);
        child = held.get();
        childFrame = parentFrame;
    }
    return std::nullopt;
}

} // namespace corvel::CaretCorrections
