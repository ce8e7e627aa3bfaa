#include "AccessibilityKit/CaretCorrections.hpp"

#include "AccessibilityKit/AXHelpers.hpp"
#include "Support/Text.hpp"

#include <array>
#include <cmath>

namespace corvel::CaretCorrections {

namespace {

// Ancestors looked at on the way up to the window, and the largest offset believed.
constexpr int maxAncestors = 40;
constexpr double maxOffset = 200;
constexpr double sameEdge = 1;

constexpr std::array<std::string_view, 4> kdeEditors{"org.kde.kwrite", "kwrite", "org.kde.kate", "kate"};
// The office suite's process, its desktop entries (one per program: "libreoffice-writer", ...)
// and its Flatpak.
constexpr std::array<std::string_view, 4> officeSuite{"soffice.bin", "soffice", "libreoffice",
                                                      "org.libreoffice.LibreOffice"};

std::optional<Rect> frameOf(Element& e) {
    auto raw = AX::copyRaw(e, "AXFrame");
    return raw ? raw->rect() : std::nullopt;
}

} // namespace

Rule forHost(const std::optional<std::string>& bundleID) {
    if (!bundleID) return Rule::none;
    const std::string_view id = *bundleID;
    for (std::string_view k : kdeEditors)
        if (id == k) return Rule::lineStartAtFieldEdge;
    for (std::string_view o : officeSuite)
        if (id == o) return Rule::belowNativeMenuBar;
    if (text::startsWith(id, "libreoffice-")) return Rule::belowNativeMenuBar;
    return Rule::none;
}

std::optional<double> lineStartOffset(const Rect& lineStart, const Rect& field) {
    const double dx = lineStart.x - field.x;
    if (!std::isfinite(dx) || dx < sameEdge || dx > std::min(maxOffset, field.width / 2)) return std::nullopt;
    return dx;
}

MenuBarOffset menuBarOffset(Element& element) {
    Element* child = &element;
    ElementRef held;
    std::optional<Rect> childFrame = frameOf(element);
    // Every element on the way up lies inside a window and has a frame and a role: a walk that
    // found no offset and missed one of them is unfinished.
    bool answered = childFrame.has_value();
    for (int i = 0; i < maxAncestors; ++i) {
        ElementRef parent = AX::copyElement(*child, "AXParent");
        if (!parent) return {false, std::nullopt};
        std::optional<Rect> parentFrame = frameOf(*parent);
        const std::optional<std::string> role = AX::copyString(*parent, "AXRole");
        answered = answered && parentFrame && role;
        const bool window = role == "AXWindow";
        if (childFrame && parentFrame && std::fabs(childFrame->x - parentFrame->x) <= sameEdge &&
            std::fabs(childFrame->width - parentFrame->width) <= sameEdge) {
            // A pane as high as the native container it sits in, above that container's top.
            if (std::fabs(childFrame->height - parentFrame->height) <= sameEdge) {
                const double dy = parentFrame->y - childFrame->y;
                if (dy >= sameEdge && dy <= maxOffset) return {true, dy};
            }
            // A pane that fills its window below the menu bar but claims the window's top.
            if (window && std::fabs(childFrame->y - parentFrame->y) <= sameEdge) {
                const double dy = parentFrame->maxY() - childFrame->maxY();
                if (dy >= sameEdge && dy <= maxOffset) return {true, dy};
            }
        }
        if (window) return {answered, std::nullopt};
        held = std::move(parent);
        child = held.get();
        childFrame = parentFrame;
    }
    // A tree this deep is not searched further, however often it is asked.
    return {true, std::nullopt};
}

namespace {
// Positions reported by the same layout differ by less than this.
constexpr double samePosition = 0.5;
// A document margin is a few points (Qt's is 4 unless the app sets another); a wider inset is a
// line-number border or padding. GTK's source views inset their text 2 points at the top line.
constexpr double minDocumentMargin = 3;
constexpr double maxDocumentMargin = 12;
} // namespace

bool reportsStackedParagraphs(const Rect& firstParagraph, const Rect& laterParagraph) {
    return firstParagraph.height > 0 && std::fabs(firstParagraph.y - laterParagraph.y) < samePosition &&
           std::fabs(firstParagraph.height - laterParagraph.height) < samePosition;
}

bool looksLikeStackedFirstParagraph(const Rect& firstCharacter, const Rect& field) {
    const double inset = firstCharacter.x - field.x;
    return firstCharacter.height > 0 && std::fabs(firstCharacter.y - field.y) < samePosition &&
           inset >= minDocumentMargin && inset <= maxDocumentMargin &&
           field.height > 2 * firstCharacter.height;
}

bool mayWrap(int64_t units, double lineHeight, const Rect& field, double leftInset) {
    return static_cast<double>(units) * lineHeight > field.width - 2 * std::max(0.0, leftInset);
}

double stackedParagraphsOffset(const StackedParagraphs& layout) {
    const double h = layout.lineHeight;
    if (!(h > 0) || !std::isfinite(h)) return 0;
    double above = 0;
    for (double wrap : layout.wrapsAbove)
        above += h + std::max(0.0, wrap);
    // Scrolled: the shared top sits as many pixels above the viewport as lines were scrolled away.
    const double scrolledLines = std::round(layout.field.y - layout.paragraphTop);
    if (!(scrolledLines >= 1)) {
        const double margin =
            layout.leftInset >= 0 && layout.leftInset <= maxDocumentMargin ? layout.leftInset : 0;
        return margin + above;
    }
    // The lines scrolled away, paragraph by paragraph: a whole paragraph is a line high plus its
    // wrapped lines; the lines a paragraph wraps onto are as far apart as its wraps show.
    double scrolled = 0, remaining = scrolledLines;
    for (double wrap : layout.wrapsAbove) {
        if (remaining <= 0) break;
        wrap = std::max(0.0, wrap);
        const double lines = 1 + std::round(wrap / h);
        if (lines <= remaining) {
            scrolled += h + wrap;
            remaining -= lines;
        } else {
            scrolled += remaining * (wrap / (lines - 1));
            remaining = 0;
        }
    }
    scrolled += remaining * h;
    return scrolledLines + above - scrolled;
}

} // namespace corvel::CaretCorrections
