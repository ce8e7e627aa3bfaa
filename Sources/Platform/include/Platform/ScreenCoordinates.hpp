// The one conversion of a floating-point screen coordinate to an integer, for log lines and for
// the pixel frames of panels. Rectangles come from other apps and may hold NaN or infinities:
// those convert to nothing, print as "-" and draw nothing.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <optional>
#include <string>

namespace corvel {

enum class CoordinateRounding { towardZero, down, up };

// The coordinate as an integer, or nothing when it is not finite or lies outside ±2^30.
std::optional<long> screenInteger(double value, CoordinateRounding rounding = CoordinateRounding::towardZero);
// The coordinate as log text, truncated toward zero; "-" when it has no integer.
std::string coordinateText(double value);
// "(x,y wxh)" of a rectangle through coordinateText.
std::string rectText(const Rect& rect);
bool isFinite(const Rect& rect);

// The smallest whole-pixel rectangle that covers `rect`; nothing when any edge has no integer.
struct PixelRect {
    long x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};
std::optional<PixelRect> coveringPixels(const Rect& rect);

} // namespace corvel
