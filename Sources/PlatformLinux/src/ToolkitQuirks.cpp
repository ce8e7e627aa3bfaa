#include "PlatformLinux/ToolkitQuirks.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::toolkitquirks {

namespace {
// Wider than any toolkit's window shadow.
constexpr double maxInset = 96;
} // namespace

Quirks quirksFor(std::string_view toolkitName, std::string_view toolkitVersion) {
    const std::string name = text::lowercased(toolkitName);
    Quirks q;
    q.unit = textunits::toolkitUnit(toolkitName);
    if (name == "gtk") {
        if (text::startsWith(toolkitVersion, "4.")) {
            q.toolkit = Toolkit::gtk4;
            q.reportsShowing = false;
            q.screenBoxes = false;
            q.sizeInPixels = true;
            q.textToEndByCount = true;
            q.lineCaretFromFont = true;
        } else {
            q.toolkit = Toolkit::gtk3;
            // The pages of WebKitGTK shown in it answer with its name.
            q.editableFromTextAttributes = true;
            q.hiddenEmbeds = true;
        }
    } else if (name == "webkitgtk") {
        q.toolkit = Toolkit::webkitgtk;
        q.editableFromTextAttributes = true;
        q.hiddenEmbeds = true;
    } else if (name == "gecko") {
        q.toolkit = Toolkit::gecko;
    } else if (name == "chromium") {
        q.toolkit = Toolkit::chromium;
    } else if (name == "qt") {
        q.toolkit = text::startsWith(toolkitVersion, "5.") ? Toolkit::qt5 : Toolkit::qt6;
        q.qtFivePoints = q.toolkit == Toolkit::qt5;
    }
    return q;
}

double fontPixels(const Quirks& quirks, double size, const textunits::FontResolution& resolution) {
    return quirks.sizeInPixels ? size : textunits::fontPixels(size, quirks.qtFivePoints, resolution);
}

std::optional<Rect> lineCaret(const Rect& textArea, double before, double whole, bool atEnd, double lineHeight) {
    if (!(textArea.width > 0 && textArea.height > 0 && lineHeight > 0) || !std::isfinite(before) ||
        !std::isfinite(whole) || before < 0 || whole < before)
        return std::nullopt;
    double x = textArea.x + before;
    if (whole > textArea.width) {
        if (!atEnd) return std::nullopt;
        x = textArea.maxX();
    }
    const double height = std::min(lineHeight, textArea.height);
    return Rect{x, textArea.y + std::floor((textArea.height - height) / 2), 0, height};
}

std::optional<Insets> contentInsets(double windowWidth, double windowHeight, double frameWidth, double frameHeight,
                                    const std::optional<std::array<long, 4>>& frameExtents) {
    if (!(windowWidth > 0 && windowHeight > 0 && frameWidth > 0 && frameHeight > 0)) return std::nullopt;
    if (frameWidth > windowWidth || frameHeight > windowHeight) return std::nullopt;
    Insets out;
    if (frameExtents) {
        const auto& e = *frameExtents; // left, right, top, bottom
        for (long v : e)
            if (v < 0 || v > maxInset) return std::nullopt;
        out = {static_cast<double>(e[0]), static_cast<double>(e[2])};
    } else {
        out = {(windowWidth - frameWidth) / 2, (windowHeight - frameHeight) / 2};
    }
    if (out.left > maxInset || out.top > maxInset) return std::nullopt;
    return out;
}

std::optional<Rect> frameLeavingOutItsTop(const Rect& reported, const Rect& window) {
    constexpr double sameEdge = 1;
    // No menu bar is this high.
    constexpr double maxMenuBar = 200;
    if (!(reported.width > 0 && reported.height > 0 && window.width > 0 && window.height > 0)) return std::nullopt;
    const double shortBy = window.height - reported.height;
    if (std::fabs(reported.x - window.x) > sameEdge || std::fabs(reported.y - window.y) > sameEdge ||
        std::fabs(reported.width - window.width) > sameEdge || shortBy <= sameEdge || shortBy > maxMenuBar)
        return std::nullopt;
    return window;
}

} // namespace corvel::toolkitquirks
