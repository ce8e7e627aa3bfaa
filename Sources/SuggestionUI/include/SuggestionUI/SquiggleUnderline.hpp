// The zigzag under a mistake, shared by the grammar underline panel and the developer modes'
// underline renderings.
#pragma once

#include "Platform/Panel.hpp"

namespace corvel::SquiggleUnderline {

// Points at most this many per path: a hostile rectangle cannot make an unbounded one.
inline constexpr size_t maximumPoints = 20000;

// The zigzag under `rect` (top-left coordinates, y grows downwards): it starts at the left edge
// 1 + amplitude below the bottom, rises to 1 below it every half wavelength and falls back, the
// last segment cut at the right edge. Width 0 (or a wavelength that is not positive) gives the
// starting point alone. The stroke carries the line width; its colour is the caller's.
Stroke path(const Rect& rect, double amplitude, double wavelength, double lineWidth);

} // namespace corvel::SquiggleUnderline
