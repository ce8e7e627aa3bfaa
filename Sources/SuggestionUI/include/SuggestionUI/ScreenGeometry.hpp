// Screen lookups shared by the panels. Every rectangle is in top-left global coordinates; the
// first screen of the list is the main one.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/Desktop.hpp"

#include <functional>
#include <vector>

namespace corvel {

using ScreenSource = std::function<std::vector<Screen>()>;

namespace screengeometry {

bool intersects(const Rect& a, const Rect& b);
// The first screen whose frame contains the point, else the main screen; nothing without screens.
const Screen* screenContaining(const std::vector<Screen>& screens, Point point);
// The first screen whose frame intersects the rectangle, else the main screen.
const Screen* screenIntersecting(const std::vector<Screen>& screens, const Rect& rect);
// The rectangle in bottom-left coordinates (for diagnostics that compare with desktops that count
// upwards): flipped with the height of the screen at the origin, else the first screen's, else
// the rectangle's own maxY.
Rect flippedToBottomLeft(const Rect& rect, const std::vector<Screen>& screens);

} // namespace screengeometry
} // namespace corvel
