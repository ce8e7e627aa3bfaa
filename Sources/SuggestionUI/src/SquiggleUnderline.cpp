#include "SuggestionUI/SquiggleUnderline.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::SquiggleUnderline {

Stroke path(const Rect& rect, double amplitude, double wavelength, double lineWidth) {
    Stroke s;
    s.width = lineWidth;
    const double base = rect.maxY() + amplitude + 1;
    double x = rect.minX();
    s.points.push_back({x, base});
    if (!(wavelength > 0) || !std::isfinite(wavelength) || !std::isfinite(rect.maxX())) return s;
    bool up = true;
    while (x < rect.maxX() && s.points.size() < maximumPoints) {
        x = std::min(rect.maxX(), x + wavelength / 2);
        s.points.push_back({x, up ? base - amplitude : base});
        up = !up;
    }
    return s;
}

} // namespace corvel::SquiggleUnderline
