#include "Platform/ScreenCoordinates.hpp"

#include <cmath>

namespace corvel {

namespace {
constexpr double coordinateLimit = 1073741824.0; // 2^30: far beyond any screen, safe in a long
} // namespace

std::optional<long> screenInteger(double value, CoordinateRounding rounding) {
    if (!std::isfinite(value)) return std::nullopt;
    double r = rounding == CoordinateRounding::down ? std::floor(value)
               : rounding == CoordinateRounding::up ? std::ceil(value)
                                                    : std::trunc(value);
    if (r > coordinateLimit || r < -coordinateLimit) return std::nullopt;
    return static_cast<long>(r);
}

std::string coordinateText(double value) {
    auto v = screenInteger(value);
    return v ? std::to_string(*v) : std::string("-");
}

std::string rectText(const Rect& r) {
    return "(" + coordinateText(r.x) + "," + coordinateText(r.y) + " " + coordinateText(r.width) + "x" +
           coordinateText(r.height) + ")";
}

bool isFinite(const Rect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

std::optional<PixelRect> coveringPixels(const Rect& rect) {
    if (!isFinite(rect)) return std::nullopt;
    auto x0 = screenInteger(rect.minX(), CoordinateRounding::down);
    auto y0 = screenInteger(rect.minY(), CoordinateRounding::down);
    auto x1 = screenInteger(rect.maxX(), CoordinateRounding::up);
    auto y1 = screenInteger(rect.maxY(), CoordinateRounding::up);
    if (!x0 || !y0 || !x1 || !y1) return std::nullopt;
    return PixelRect{*x0, *y0, std::max(0L, *x1 - *x0), std::max(0L, *y1 - *y0)};
}

} // namespace corvel
