#include "InputKit/TextInjector.hpp"

#include "Platform/ScreenCoordinates.hpp"
#include "Platform/VirtualKeys.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

std::optional<TextInjector::CommandKey> TextInjector::commandKey(uint16_t raw) {
    if (raw == static_cast<uint16_t>(CommandKey::undo)) return CommandKey::undo;
    return std::nullopt;
}

void TextInjector::insertUnicode(std::string_view value) {
    if (value.empty()) return;
    poster_.postCharacters(text::toScalars(value));
}

void TextInjector::replaceText(int64_t deleting, std::string_view value) {
    if (deleting > 0) {
        for (int64_t i = 0; i < deleting; ++i) {
            press(vk::deleteBackward);
            poster_.pause(pauseAfterDelete);
        }
        poster_.pause(pauseAfterLastDelete);
    }
    insertUnicode(value);
}

void TextInjector::deleteForward(int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        press(vk::forwardDelete);
        poster_.pause(pauseAfterDelete);
    }
}

void TextInjector::selectByMouse(const Rect& rect) {
    // Rectangles come from other apps; one that is not finite would send the pointer anywhere.
    if (!isFinite(rect)) return;
    std::optional<Point> home = poster_.mouseLocation();
    const double y = rect.midY();
    const double startX = rect.minX() + 1;
    const double endX = std::max(rect.minX() + 1, rect.maxX() - 1);
    poster_.postMouse(MouseAction::leftDown, {startX, y});
    poster_.pause(pauseAfterDragStep);
    poster_.postMouse(MouseAction::leftDragged, {endX, y});
    poster_.pause(pauseAfterDragStep);
    poster_.postMouse(MouseAction::leftUp, {endX, y});
    poster_.pause(pauseAfterDragEnd);
    if (home) poster_.warpMouse(*home);
}

void TextInjector::clickAt(Point point) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return;
    std::optional<Point> home = poster_.mouseLocation();
    poster_.postMouse(MouseAction::leftDown, point);
    poster_.pause(pauseAfterClickDown);
    poster_.postMouse(MouseAction::leftUp, point);
    poster_.pause(pauseAfterClickUp);
    if (home) poster_.warpMouse(*home);
}

void TextInjector::moveCaret(int64_t delta) {
    if (delta == 0) return;
    const uint16_t key = delta < 0 ? vk::leftArrow : vk::rightArrow;
    // Clamp before taking the magnitude: the magnitude of the most negative count does not exist.
    const int64_t presses = std::clamp(delta, -maxCaretPresses, maxCaretPresses);
    const int64_t count = presses < 0 ? -presses : presses;
    const bool paced = delta > unpacedCaretPresses || delta < -unpacedCaretPresses;
    for (int64_t i = 0; i < count; ++i) {
        press(key);
        if (paced) poster_.pause(pauseAfterArrow);
    }
}

void TextInjector::pressCommand(CommandKey key) {
    press(static_cast<uint16_t>(key), modifier::command);
}

} // namespace corvel
