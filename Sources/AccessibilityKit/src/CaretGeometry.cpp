#include "AccessibilityKit/CaretGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::CaretGeometry {

Rect insetBy(const Rect& r, double dx, double dy) {
    return {r.x + dx, r.y + dy, r.width - 2 * dx, r.height - 2 * dy};
}

bool intersects(const Rect& a, const Rect& b) {
    return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

Rect unite(const Rect& a, const Rect& b) {
    double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

bool isPlausibleCaret(const Rect& caret, const std::optional<Rect>& field,
                      const std::vector<Screen>& screens) {
    if (!(caret.height >= minCaretHeight && caret.height <= maxCaretHeight)) return false;
    if (!(caret.width < maxCaretWidth)) return false;
    if (caret.minX() < 1 && caret.minY() < 1) return false;
    // Screen frames are already top-left, global; each is widened so a caret at the very edge counts.
    Point centre{caret.midX(), caret.midY()};
    for (const Screen& screen : screens) {
        if (!insetBy(screen.frame, -screenMargin, -screenMargin).contains(centre)) continue;
        if (!field) return true;
        return intersects(insetBy(*field, -fieldMargin, -fieldMargin), caret);
    }
    return false;
}

Rect normalize(const Rect& box, bool atRightEdge) {
    return {atRightEdge ? box.maxX() : box.minX(), box.minY(), caretWidth, box.height};
}

Rect fallbackCaret(const Rect& field) {
    double height = std::min(field.height, fallbackMaxHeight);
    // A field of more than two such lines starts its text at the top, a lower one in its middle.
    if (field.height > 2 * fallbackMaxHeight)
        return {field.minX() + fallbackInset, field.minY() + fallbackInset, caretWidth, height};
    return {field.minX() + fallbackInset, field.midY() - height / 2, caretWidth, height};
}

std::optional<Rect> caretFromPosition(const Rect& box, bool atRightEdge, std::optional<double> fontSize) {
    if (!std::isfinite(box.x) || !std::isfinite(box.y) || !std::isfinite(box.width)) return std::nullopt;
    if (box.x < 1 && box.y < 1) return std::nullopt;
    const double size = fontSize && std::isfinite(*fontSize) && *fontSize > 0 ? *fontSize : unreportedFontSize;
    const double height = std::clamp(size * lineHeightPerFontSize, minCaretHeight, maxCaretHeight);
    return Rect{atRightEdge ? box.x + std::max(0.0, box.width) : box.x, box.y, caretWidth, height};
}

} // namespace corvel::CaretGeometry
