// What each toolkit does differently over AT-SPI, in one place: the focus lookup and the element
// reads ask an app's quirks by its toolkit's name and version (as its application accessible
// reports them) instead of testing toolkits where they read.
//
//   GTK 4 (4.8)   nothing below the frame says "showing", and no focus event comes when its
//                 window takes the focus; character and range boxes come only in window
//                 coordinates ("Unsupported coordinate space" for screen ones), and component
//                 extents asked in screen coordinates are window coordinates too; its text
//                 attribute "size" is in pixels. Its single-line entries answer the text asked to
//                 the end (-1) with "" and every character or range box with an error, while the
//                 text asked by its character count, the caret offset, the entry's extents (the
//                 box its text and icons are laid out in) and its default text attributes read
//                 right.
//   WebKitGTK     (its pages report the toolkit of the GTK 3 app they are shown in) a rich-text
//                 body (a mail composer's) is a section with neither the editable nor the focused
//                 state; its text attributes say "editable=true", and its caret and boxes read as
//                 any field's. Focus events name the pane and document around it, when the web
//                 process sends any (often none reach a listener that came after it started); the
//                 page's tree hangs below a filler of the app and the page's own pane, none of
//                 which says showing or visible, down to its document.
//   Gecko         offsets count UTF-16 units padded with U+FEFF after characters outside the BMP.
//   Qt            offsets count UTF-16 units; Qt 5 reports font sizes in points of its own
//                 resolution; containers are marked focused too freely.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "PlatformLinux/TextUnits.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace corvel::toolkitquirks {

enum class Toolkit { unknown, gtk3, gtk4, qt5, qt6, gecko, chromium, webkitgtk };

struct Quirks {
    Toolkit toolkit = Toolkit::unknown;
    // Elements on screen say "showing"; when false, "visible" stands in for it (a focus walk that
    // pruned subtrees not showing would find nothing).
    bool reportsShowing = true;
    // Boxes asked in screen coordinates are screen coordinates; when false they are asked (or
    // taken) in window coordinates and moved by the origin of the app's window.
    bool screenBoxes = true;
    // A section or paragraph without the editable state is a field when its text attributes say
    // "editable=true".
    bool editableFromTextAttributes = false;
    // A page embedded from another process (a web view's) hangs below a filler that, like the
    // page's own nodes down to its document, says neither showing nor visible.
    bool hiddenEmbeds = false;
    // Font sizes are points at Qt 5's own resolution.
    bool qtFivePoints = false;
    // Font sizes are pixels, not points.
    bool sizeInPixels = false;
    // The text to the end is asked by the character count: -1 answers an empty text.
    bool textToEndByCount = false;
    // Single-line fields give no character boxes: their caret is placed from the field's extents
    // and the width of its text in its font (lineCaret).
    bool lineCaretFromFont = false;
    textunits::OffsetUnit unit = textunits::OffsetUnit::unknown;
};

Quirks quirksFor(std::string_view toolkitName, std::string_view toolkitVersion);

// The pixel size of a text attribute "size" the toolkit gave.
double fontPixels(const Quirks& quirks, double size, const textunits::FontResolution& resolution);

// Where a single-line field that gives no character boxes draws its caret, as a box 0 wide:
// `textArea` is where its text is laid out (the field's extents less its icons), `before` and
// `whole` the widths of the text before the caret and of all of it in the field's font, and
// `lineHeight` one line of that font, drawn centred in the area. A text wider than the area is
// scrolled so that a caret at its end stands at the right edge; a caret elsewhere in such a text
// has no known place.
std::optional<Rect> lineCaret(const Rect& textArea, double before, double whole, bool atEnd, double lineHeight);

// Where an app's window content starts inside its X window: client-side decorations draw a shadow
// margin around the frame the app reports. From _GTK_FRAME_EXTENTS (left, right, top, bottom) when
// the window has it, else the size difference split evenly; nothing when the sizes do not fit
// (the frame larger than the window, or margins wider than any shadow).
struct Insets {
    double left = 0, top = 0;
};
std::optional<Insets> contentInsets(double windowWidth, double windowHeight, double frameWidth, double frameHeight,
                                    const std::optional<std::array<long, 4>>& frameExtents);

// A top-level frame's box, given in screen coordinates, that shares its X window's top-left corner
// and width but stops short of its bottom: the app (the office suite, while its window settles)
// reported its own drawing without the native menu bar above it, and the drawing lies that much
// lower than it says. The whole window is the frame then; nothing when the box is not such a one.
std::optional<Rect> frameLeavingOutItsTop(const Rect& reported, const Rect& window);

} // namespace corvel::toolkitquirks
