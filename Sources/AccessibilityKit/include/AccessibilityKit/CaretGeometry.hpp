// Rules that turn the caret boxes other apps report into a caret the ghost text can be drawn
// against: reports at the screen origin, page-sized boxes and boxes off every screen are refused.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/Desktop.hpp"

#include <optional>
#include <vector>

namespace corvel::CaretGeometry {

inline constexpr double minCaretHeight = 4;
inline constexpr double maxCaretHeight = 200;
inline constexpr double maxCaretWidth = 4000;
inline constexpr double screenMargin = 20;
inline constexpr double fieldMargin = 40;
inline constexpr double caretWidth = 1;
inline constexpr double fallbackInset = 4;
inline constexpr double fallbackMaxHeight = 22;
// One line of text is this many font sizes high; a field that reports no font is taken to use
// the ghost's default size.
inline constexpr double lineHeightPerFontSize = 1.25;
inline constexpr double unreportedFontSize = 13.5;
// A field at least this many caret heights high may hold more than one line.
inline constexpr double linesForMultiLine = 1.5;

bool isPlausibleCaret(const Rect& caret, const std::optional<Rect>& field,
                      const std::vector<Screen>& screens);
// A 1-point caret at the box's right or left edge, as high as the box.
Rect normalize(const Rect& box, bool atRightEdge);
// Where the caret is at the start of a field that gives no usable caret geometry: a line high
// and a little inside its left edge, in the middle of a field up to two lines high and at the top
// of a higher one.
Rect fallbackCaret(const Rect& field);
// A box that says where the caret is but not how high its line is (an editor that reports every
// character 0 high): a 1-point caret at the box's right or left edge, one line of the reported
// font high (of the default size when the field reports no font). Nothing when the box has
// no usable position (not finite, or at the screen origin).
std::optional<Rect> caretFromPosition(const Rect& box, bool atRightEdge, std::optional<double> fontSize);

Rect insetBy(const Rect& r, double dx, double dy);
bool intersects(const Rect& a, const Rect& b);
Rect unite(const Rect& a, const Rect& b);

} // namespace corvel::CaretGeometry
