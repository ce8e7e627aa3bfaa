// Text, caret and font of the focused field: turns the many partial or wrong answers apps give
// into a reading whose caret is either trusted or marked as not read.
#include "AccessibilityKit/AccessibilityContext.hpp"

#include "AccessibilityKit/CaretCorrections.hpp"
#include "AccessibilityKit/CaretGeometry.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel {
namespace {

// A field of one character whose box is not laid out yet is read again this many times, this far
// apart.
constexpr int firstBoxAttempts = 5;
constexpr double firstBoxInterval = 0.02;

int64_t utf16Length(std::string_view s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

// Whole-number coordinate for a log line; a value that is not finite or does not fit prints "?".
std::string wholeNumber(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 1e15) return "?";
    return std::to_string(static_cast<int64_t>(std::llround(v)));
}

// The UTF-16 suffix of `s` of the given length, as UTF-8.
std::string lastUnits(const std::string& s, int64_t units) {
    int64_t length = utf16Length(s);
    return s.substr(text::byteOffsetForUtf16(s, length - units));
}

} // namespace

AccessibilityContext::TextReading
AccessibilityContext::readTextAndCaret(const ElementRef& element, const std::optional<std::string>& value,
                                       const FontSource& font, const std::optional<std::string>& bundleID) {
    TextReading r;
    r.fullText = value.value_or(std::string());
    if (auto raw = AX::copyRaw(*element, "AXFrame")) r.elementFrame = raw->rect();
    if (!font.probe) {
        r.fontSize = font.size;
        r.fontName = font.name;
    }
    auto selection = AX::copyRange(*element, "AXSelectedTextRange");

    if (r.fullText.empty() && !selection) {
        AX::LogSink sink = debugLog();
        if (auto marker = AX::markerPrefix(desktop_, element, sink)) {
            std::string suffix = AX::markerSuffix(desktop_, element, {}).value_or(std::string());
            r.fullText = marker->text + suffix;
            r.cursorOffset = utf16Length(marker->text);
            r.caretRect = marker->caret;
            r.caretIsKnown = true;
            r.caretFromMarker = true;
            if (sink)
                sink("marker: read " + std::to_string(utf16Length(marker->text)) + " prefix + " +
                     std::to_string(utf16Length(suffix)) + " suffix chars, caret at " +
                     wholeNumber(marker->caret.minX()) + "," + wholeNumber(marker->caret.minY()));
        }
    }

    const bool caretAtStart = selection && selection->location == 0 && selection->length == 0;
    if (!r.fullText.empty() && (!selection || caretAtStart) && isShowingPlaceholder(*element, r.fullText)) {
        r.fullText.clear();
        if (!selection) r.cursorOffset = 0;
    }

    if (selection) {
        r.cursorOffset = selection->location;
        r.caretIsKnown = true;
        if (font.probe)
            if (auto f = this->font(*element, selection->location)) {
                r.fontSize = f->pointSize;
                r.fontName = f->fontName;
            }
        auto box = caretRect(*element, selection->location, r.fontSize);
        // A web engine tells of a field's first character before it has laid it out, and answers
        // its box a moment later (some 50 ms): wait for that box rather than guess the caret at
        // the field's middle.
        if (!box && selection->location > 0 && text::scalarCount(r.fullText) == 1)
            for (int attempt = 0; attempt < firstBoxAttempts && !box; ++attempt) {
                desktop_.sleep(firstBoxInterval);
                box = caretRect(*element, selection->location, r.fontSize);
            }
        if (box) {
            r.caretRect = box->rect;
            r.caretFromMarker = box->fromMarker;
        }
    } else if (!r.caretFromMarker) {
        r.cursorOffset = utf16Length(r.fullText);
        r.caretIsKnown = false;
        r.caretRect.reset();
    }

    if (r.caretRect && !r.caretFromMarker) correctReportedBoxes(element, bundleID, r);
    if (r.caretRect && !CaretGeometry::isPlausibleCaret(*r.caretRect, r.elementFrame, desktop_.screens()))
        r.caretRect.reset();
    if (!r.caretRect && r.elementFrame) r.caretRect = CaretGeometry::fallbackCaret(*r.elementFrame);

    if (r.caretIsKnown && r.caretFromMarker) {
        // Some web views report the selection a few keys late while their markers are current.
        int64_t valueSuffix = utf16Length(r.fullText) - r.cursorOffset;
        if (valueSuffix >= 1) {
            if (auto markerSuffix = AX::markerSuffix(desktop_, element, {})) {
                int64_t markerLength = utf16Length(*markerSuffix);
                if (markerLength < valueSuffix) {
                    int64_t corrected = utf16Length(r.fullText) - markerLength;
                    if (markerSuffix->empty() || lastUnits(r.fullText, markerLength) == *markerSuffix) {
                        if (debugLog())
                            AX::log("caretLag: corrected offset " + std::to_string(r.cursorOffset) + "→" +
                                    std::to_string(corrected) +
                                    " (valueSuffix=" + std::to_string(valueSuffix) +
                                    " markerSuffix=" + std::to_string(markerLength) + ")");
                        r.cursorOffset = corrected;
                    }
                }
            }
        }
    }
    return r;
}

void AccessibilityContext::correctReportedBoxes(const ElementRef& element,
                                                const std::optional<std::string>& bundleID,
                                                TextReading& r) {
    switch (CaretCorrections::forHost(bundleID)) {
    case CaretCorrections::Rule::none:
        return;
    case CaretCorrections::Rule::lineStartAtFieldEdge: {
        if (!r.elementFrame) return;
        // The caret line's first character, or the caret itself on an empty line.
        const std::u16string units = text::toUtf16(r.fullText);
        const auto caret = static_cast<size_t>(std::clamp<int64_t>(r.cursorOffset, 0, static_cast<int64_t>(units.size())));
        const size_t lineBreak = caret == 0 ? std::u16string::npos : units.rfind(u'\n', caret - 1);
        const auto lineStart = static_cast<int64_t>(lineBreak == std::u16string::npos ? 0 : lineBreak + 1);
        const int64_t length = static_cast<size_t>(lineStart) < caret ? 1 : 0;
        auto box = AX::boundsForRange(*element, {lineStart, length});
        if (!box) return;
        if (auto dx = CaretCorrections::lineStartOffset(*box, *r.elementFrame)) {
            r.caretRect->x -= *dx;
            if (debugLog()) AX::log("caret: boxes reported " + wholeNumber(*dx) + " px right of the text");
        }
        return;
    }
    case CaretCorrections::Rule::belowNativeMenuBar: {
        if (!menuBarOffsetElement_ || !sameElement(menuBarOffsetElement_, element)) {
            menuBarOffsetElement_ = element;
            menuBarOffset_ = CaretCorrections::menuBarOffset(*element);
            if (debugLog() && menuBarOffset_)
                AX::log("caret: boxes reported " + wholeNumber(*menuBarOffset_) + " px above the drawing");
        }
        if (!menuBarOffset_) return;
        r.caretRect->y += *menuBarOffset_;
        if (r.elementFrame) r.elementFrame->y += *menuBarOffset_;
        return;
    }
    }
}

std::optional<AccessibilityContext::CaretBox>
AccessibilityContext::caretRect(Element& element, int64_t location, std::optional<double> fontSize) {
    // The character before the caret (its right edge), the collapsed range, the character after
    // (its left edge): the first box with a height places the caret. Some editors report every
    // box with a position but 0 high (or 0 wide and 0 high); the first such box still places the
    // caret, one line of the field's font high, when no box has a height.
    std::optional<Rect> positioned;
    auto consider = [&](const std::optional<Rect>& box, bool atRightEdge) -> std::optional<CaretBox> {
        if (!box) return std::nullopt;
        if (box->height > 0) return CaretBox{CaretGeometry::normalize(*box, atRightEdge), false};
        if (!positioned && box->height == 0)
            positioned = CaretGeometry::caretFromPosition(*box, atRightEdge, fontSize);
        return std::nullopt;
    };
    if (location > 0)
        if (auto c = consider(AX::boundsForRange(element, {location - 1, 1}), true)) return c;
    if (auto c = consider(AX::boundsForRange(element, {location, 0}), false)) return c;
    if (auto c = consider(AX::boundsForRange(element, {location, 1}), false)) return c;
    if (auto box = AX::boundsForSelectedTextMarker(element); box && box->height > 0)
        return CaretBox{CaretGeometry::normalize(*box, box->width > 2), true};
    if (positioned) return CaretBox{*positioned, false};
    return std::nullopt;
}

std::optional<AX::FontInfo> AccessibilityContext::font(Element& element, int64_t location) {
    if (location >= 1)
        if (auto f = AX::fontForRange(element, {location - 1, 1})) return f;
    return AX::fontForRange(element, {location, 1});
}

bool AccessibilityContext::isShowingPlaceholder(Element& element, const std::string& value) {
    std::string placeholder =
        text::trimmed(AX::copyString(element, "AXPlaceholderValue").value_or(std::string()));
    if (!placeholder.empty()) {
        if (placeholder != text::trimmed(value)) return false;
        logOnce("placeholder: value is the field's own placeholder (" + std::to_string(utf16Length(value)) +
                " chars) — reading the field as empty");
        return true;
    }
    logOnce("placeholder: caret at the start of " + std::to_string(utf16Length(value)) +
            " chars, element publishes no AXPlaceholderValue");
    return false;
}

std::optional<int64_t> AccessibilityContext::caretOffsetInMarkerText(const ElementRef& element,
                                                                     const std::string& rendered) {
    auto prefix = AX::markerPrefixInElement(desktop_, element, {});
    if (!prefix || prefix->empty() || !text::startsWith(rendered, *prefix)) return std::nullopt;
    return utf16Length(*prefix);
}

std::optional<std::string> AccessibilityContext::renderedText() {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return std::nullopt;
    return AX::markerText(element);
}

std::optional<int64_t> AccessibilityContext::caretOffsetFromMarkers(std::string_view value) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return std::nullopt;
    std::optional<std::string> candidates[2] = {
        AX::markerPrefixInElement(desktop_, element, debugLog()),
        [&]() -> std::optional<std::string> {
            auto p = AX::markerPrefix(desktop_, element, {});
            if (!p) return std::nullopt;
            return p->text;
        }(),
    };
    for (const auto& candidate : candidates) {
        if (!candidate || candidate->empty()) continue;
        if (text::startsWith(value, *candidate)) return utf16Length(*candidate);
        logOnce("marker caret: the " + std::to_string(utf16Length(*candidate)) +
                "-unit prefix isn't the start of the " + std::to_string(utf16Length(value)) +
                "-unit value — not usable");
    }
    return std::nullopt;
}

} // namespace corvel
