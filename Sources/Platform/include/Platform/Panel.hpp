// Transparent panels over other apps: borderless, never activated, never focused, click-through,
// above normal windows, on every workspace. A panel draws a background, at most one block of text
// and any number of stroked polylines; controllers place it in screen coordinates.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/FontResolver.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 0;
    bool operator==(const Color&) const = default;
    static Color white(double level, double alpha) { return {level, level, level, alpha}; }
    Color withAlpha(double a) const { return {red, green, blue, a}; }
};

// A stretch of text with its own weight or colour (messages with emphasis).
struct TextRun {
    std::string text;
    bool bold = false;
    std::optional<Color> color; // the block's colour when absent
    bool operator==(const TextRun&) const = default;
};

struct PanelText {
    std::vector<TextRun> runs;
    Font font;
    Color color;
    // Where the text is laid out, relative to the panel's top-left corner.
    Rect frame;
    // More than one line wraps at word boundaries within the frame's width.
    int maxLines = 1;
    double firstLineIndent = 0;
    double lineSpacing = 0; // added between lines
    // Text that does not fit the frame's width (or its lines) ends in an ellipsis.
    bool operator==(const PanelText&) const = default;

    std::string plainText() const {
        std::string s;
        for (const auto& r : runs)
            s += r.text;
        return s;
    }
};

// An open or closed line, in panel coordinates (top-left origin), drawn with round caps.
struct Stroke {
    std::vector<Point> points;
    Color color;
    double width = 1;
    bool operator==(const Stroke&) const = default;
};

struct PanelContent {
    Color background; // fills the panel (with its corner radius); transparent by default
    double cornerRadius = 0;
    double borderWidth = 0;
    Color borderColor;
    std::optional<PanelText> text;
    std::vector<Stroke> strokes;
    bool operator==(const PanelContent&) const = default;
};

struct PanelOptions {
    bool shadow = false;
};

class Panel {
  public:
    virtual ~Panel() = default;
    // Top-left global screen coordinates. A frame with a coordinate that is not a finite number
    // is not applied: the panel is ordered out instead.
    virtual void setFrame(const Rect& frame) = 0;
    virtual Rect frame() const = 0;
    virtual void setContent(PanelContent content) = 0;
    virtual const PanelContent& content() const = 0;
    // Shows the panel above other windows without activating it or taking focus.
    virtual void orderFront() = 0;
    virtual void orderOut() = 0;
    virtual bool isVisible() const = 0;
};

class PanelFactory {
  public:
    virtual ~PanelFactory() = default;
    virtual std::unique_ptr<Panel> makePanel(const PanelOptions& options) = 0;
};

} // namespace corvel
