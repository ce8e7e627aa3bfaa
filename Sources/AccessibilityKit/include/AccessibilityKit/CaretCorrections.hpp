// Apps whose caret boxes are off by an amount the accessibility tree itself reveals, keyed by the
// apps' identifiers on this desktop. Each rule measures its offset at run time from the tree, so
// it holds whatever the theme, font or window layout makes that offset.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/Element.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace corvel::CaretCorrections {

enum class Rule {
    none,
    // KDE's text editor adds the width of its line-number border to every box's x: the first
    // character of a line is reported that far right of the text area's left edge.
    lineStartAtFieldEdge,
    // LibreOffice with the GTK3 plug-in reports what it draws itself one native menu-bar height too
    // high: its root pane claims the top of the container that the menu bar sits above.
    belowNativeMenuBar,
};

Rule forHost(const std::optional<std::string>& bundleID);

// How far the element's boxes are reported right of where they are drawn: the reported left edge
// of the caret line's first character against the field's left edge. Nothing when that does not
// show an offset.
std::optional<double> lineStartOffset(const Rect& lineStart, const Rect& field);

// How far the element's boxes are reported above where they are drawn, from the first ancestor
// (from the element up to its window) as wide as its parent that either is as high as its parent
// and claims a top above the parent's, or is the window's child, claims the window's top and ends
// above the window's bottom. Nothing when no ancestor does.
std::optional<double> menuBarOffset(Element& element);

} // namespace corvel::CaretCorrections
