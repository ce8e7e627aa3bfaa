// Apps whose caret boxes are off by an amount the accessibility tree itself reveals, keyed by the
// apps' identifiers on this desktop. Each rule measures its offset at run time from the tree, so
// it holds whatever the theme, font or window layout makes that offset.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/Element.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// above the window's bottom. No offset when no ancestor does.
struct MenuBarOffset {
    // False when the app left a read the walk needed unanswered (a parent before the window, a
    // role or a frame): the offset is then unknown, not absent, and asking again may tell.
    bool measured = false;
    std::optional<double> offset;
};
MenuBarOffset menuBarOffset(Element& element);

// Editors built on Qt's plain-text editor lay out every paragraph on its own and report each
// paragraph's first line at the top of the first paragraph (lines a paragraph wraps onto do move
// down within it); the vertical scroll, counted in lines, is taken off that top as if it were in
// pixels. What their boxes show of it:
struct StackedParagraphs {
    Rect field;              // the element's box, its viewport
    double paragraphTop = 0; // the reported top every paragraph's first line shares
    double lineHeight = 0;   // the reported height of a line's box
    double leftInset = 0;    // how far right of the field's left edge a paragraph's first character is
    // For each paragraph above the caret's, in order: how far below `paragraphTop` its last line
    // is reported (0 for a paragraph on one line).
    std::vector<double> wrapsAbove;
};

// Two paragraphs' first characters reported at the same height, as such an editor does.
bool reportsStackedParagraphs(const Rect& firstParagraph, const Rect& laterParagraph);

// A first paragraph such an editor reports: its top at the field's very top while its first
// character sits a document margin (3 to 12 points) right of the field's left edge, in a field
// more than two lines high. (Other editors start their text below the top as far as they inset
// it, or 0 to 2 points from the left edge, or behind a border wider than a margin.)
bool looksLikeStackedFirstParagraph(const Rect& firstCharacter, const Rect& field);

// Whether a paragraph of that many units may wrap in the field: no character is wider than its
// line is high.
bool mayWrap(int64_t units, double lineHeight, const Rect& field, double leftInset);

// How far below its reported top the caret's line is drawn: the paragraphs above it, each a line
// high plus what it wraps onto, below the document's top margin (as wide as the left one); when
// the field is scrolled, less the lines scrolled away.
double stackedParagraphsOffset(const StackedParagraphs& layout);

} // namespace corvel::CaretCorrections
