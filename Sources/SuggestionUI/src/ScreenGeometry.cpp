#include "SuggestionUI/ScreenGeometry.hpp"

namespace corvel::screengeometry {

bool intersects(const Rect& a, const Rect& b) {
    return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.minX() < b.maxX() &&
           b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

const Screen* screenContaining(const std::vector<Screen>& screens, Point point) {
    for (const auto& s : screens)
        if (s.frame.contains(point)) return &s;
    return screens.empty() ? nullptr : &screens.front();
}

const Screen* screenIntersecting(const std::vector<Screen>& screens, const Rect& rect) {
    for (const auto& s : screens)
        if (intersects(s.frame, rect)) return &s;
    return screens.empty() ? nullptr : &screens.front();
}

Rect flippedToBottomLeft(const Rect& rect, const std::vector<Screen>& screens) {
    double height = rect.maxY();
    bool found = false;
    for (const auto& s : screens) {
        if (s.frame.x == 0 && s.frame.y == 0) {
            height = s.frame.height;
            found = true;
            break;
        }
    }
    if (!found && !screens.empty()) height = screens.front().frame.height;
    return {rect.minX(), height - rect.maxY(), rect.width, rect.height};
}

} // namespace corvel::screengeometry
