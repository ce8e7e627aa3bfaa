// Edits of the focused field through the attribute API. Apps refuse, ignore, apply late or delete
// without inserting, so every write is followed by bounded reads and the result names what was
// observed rather than what was asked.
#include "AccessibilityKit/AccessibilityContext.hpp"

#include "AccessibilityKit/CaretGeometry.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {
namespace {

int64_t utf16Length(std::string_view s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

// `s` with the UTF-16 span removed (clamped to the text).
std::string removingSpan(const std::string& s, int64_t location, int64_t length) {
    size_t a = text::byteOffsetForUtf16(s, location);
    size_t b = text::byteOffsetForUtf16(s, location + length);
    return s.substr(0, a) + s.substr(std::max(a, b));
}

constexpr int maxMeasuredCharacters = 60;
constexpr double edgeMarkerWidth = 6;

} // namespace

bool AccessibilityContext::setSelectedRange(Element& element, TextRange range) {
    return element.setAttribute("AXSelectedTextRange", range) == AXError::success;
}

bool AccessibilityContext::waitForSelection(Element& element, TextRange range) {
    for (int i = 0; i < selectionSettleReadings; ++i) {
        if (i > 0) desktop_.sleep(selectionSettleSpacing);
        if (AX::copyRange(element, "AXSelectedTextRange") == range) return true;
    }
    return false;
}

bool AccessibilityContext::select(TextRange range) {
    ElementRef element = AX::focusedElement(desktop_);
    return element && setSelectedRange(*element, range);
}

bool AccessibilityContext::selectVerified(TextRange range, std::string_view expecting) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element || !setSelectedRange(*element, range) || !waitForSelection(*element, range)) return false;
    return AX::copyString(*element, "AXSelectedText") == expecting;
}

bool AccessibilityContext::replace(TextRange range, std::string_view with,
                                   const std::optional<std::string>& expecting) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element || !setSelectedRange(*element, range) || !waitForSelection(*element, range)) return false;
    if (expecting && AX::copyString(*element, "AXSelectedText") != *expecting) return false;
    return element->setAttribute("AXSelectedText", std::string(with)) == AXError::success;
}

SelectionCheck AccessibilityContext::selectionReading(std::string_view expected) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return SelectionCheck::unknown();
    if (auto selected = AX::copyString(*element, "AXSelectedText")) {
        if (*selected == expected) return SelectionCheck::matches();
        if (selected->empty()) return SelectionCheck::mismatch("empty selection");
        return SelectionCheck::mismatch(std::to_string(utf16Length(*selected)) + " units selected");
    }
    auto range = AX::copyRange(*element, "AXSelectedTextRange");
    if (range && range->length == 0)
        return SelectionCheck::mismatch("collapsed caret at " + std::to_string(range->location));
    return SelectionCheck::unknown();
}

SelectionCheck AccessibilityContext::selectionHolds(std::string_view expected) {
    SelectionCheck last;
    for (int i = 0; i < selectionHoldReadings; ++i) {
        if (i > 0) desktop_.sleep(selectionHoldSpacing);
        last = selectionReading(expected);
        if (last.kind == SelectionCheck::Kind::matches) return last;
    }
    return last;
}

RangeReplacement AccessibilityContext::readBack(Element& element, const std::string& expected,
                                                const std::optional<std::string>& before,
                                                const std::optional<std::string>& deleted,
                                                std::string_view what) {
    bool sawValue = false, changed = false;
    const double started = desktop_.now();
    for (bool first = true;; first = false) {
        if (!first) {
            if (desktop_.now() - started >= replacementDeadline) break;
            desktop_.sleep(replacementSpacing);
        }
        auto value = AX::copyString(element, "AXValue");
        if (!value || value->empty()) continue;
        if (*value == expected) return RangeReplacement::applied;
        if (deleted && *value == *deleted) {
            AX::log(std::string(what) + ": the span was deleted rather than replaced");
            return RangeReplacement::uncertain;
        }
        sawValue = true;
        if (before && *value != *before) changed = true;
    }
    if (sawValue && !changed && before && !before->empty()) {
        AX::log(std::string(what) + ": accepted, and the text is unchanged after " +
                std::to_string(static_cast<int>(replacementDeadline * 1000)) + "ms — the app ignored it");
        return RangeReplacement::ignored;
    }
    return RangeReplacement::uncertain;
}

RangeReplacement AccessibilityContext::replaceRange(TextRange range, std::string_view with,
                                                    const std::optional<std::string>& expectingFullText) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element || range.location < 0 || range.length < 0) return RangeReplacement::refused;
    const std::string replacement(with);
    AttributeValue parameter(
        AttributeDictionary{{"AXReplacementRange", range}, {"AXReplacementText", replacement}});
    auto before = AX::copyString(*element, "AXValue");
    AttributeAnswer answer = element->parameterizedAttribute("AXReplaceRangeWithText", parameter);
    if (answer.error != AXError::success) {
        AX::log("axReplaceRange: refused (" + std::string(toString(answer.error)) + ")");
        return RangeReplacement::refused;
    }
    if (!expectingFullText) return RangeReplacement::uncertain;
    std::string deletedOnly = removingSpan(*expectingFullText, range.location, utf16Length(replacement));
    return readBack(*element, *expectingFullText, before, deletedOnly, "axReplaceRange");
}

RangeReplacement AccessibilityContext::findAndReplace(std::string_view search, std::string_view with,
                                                      const std::optional<std::string>& expectingFullText) {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element || search.empty()) return RangeReplacement::refused;
    bool anyIgnored = false;
    for (int shape = 0; shape < 2; ++shape) {
        AttributeDictionary criteria{
            {"AXSelectTextActivity", "AXSelectTextActivityFindAndReplace"},
            {"AXSelectTextSearchStrings", AttributeValue::stringList({std::string(search)})},
            {"AXSelectTextReplacementString", std::string(with)},
            {"AXSelectTextAmbiguityResolution", "AXSelectTextAmbiguityResolutionClosestTo"},
        };
        if (shape == 1) criteria.emplace("AXSelectTextDirection", "AXSelectTextDirectionClosest");
        auto before = AX::copyString(*element, "AXValue");
        AttributeAnswer answer =
            element->parameterizedAttribute("AXSelectTextWithCriteria", AttributeValue(criteria));
        const std::string label = "selectTextWithCriteria: shape " + std::to_string(shape);
        if (answer.error != AXError::success) {
            AX::log(label + " refused (" + std::string(toString(answer.error)) + ")");
            continue;
        }
        if (AX::debugLog()) {
            std::vector<std::string> lengths;
            for (const auto& match : answer.value.strings().value_or(std::vector<std::string>{}))
                lengths.push_back(std::to_string(utf16Length(match)));
            AX::log(label + " accepted, " + std::to_string(lengths.size()) + " match(es) [" +
                    text::join(lengths, ", ") + "]");
        }
        if (!expectingFullText) return RangeReplacement::uncertain;
        RangeReplacement result =
            readBack(*element, *expectingFullText, before, std::nullopt, "selectTextWithCriteria");
        if (result != RangeReplacement::ignored) return result;
        anyIgnored = true;
    }
    return anyIgnored ? RangeReplacement::ignored : RangeReplacement::refused;
}

std::vector<std::optional<Rect>> AccessibilityContext::screenRects(const std::vector<TextRange>& ranges) {
    std::vector<std::optional<Rect>> out(ranges.size());
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return out;
    const std::vector<Screen> screens = desktop_.screens();
    for (size_t i = 0; i < ranges.size(); ++i)
        out[i] = rect(*element, ranges[i], screens);
    return out;
}

std::optional<Rect> AccessibilityContext::rect(Element& element, TextRange range,
                                               const std::vector<Screen>& screens) {
    auto usable = [&](const std::optional<Rect>& r) {
        return r && r->height > 0 && CaretGeometry::isPlausibleCaret(*r, std::nullopt, screens);
    };
    auto charBounds = [&](int64_t location) -> std::optional<Rect> {
        if (location < 0) return std::nullopt;
        return AX::boundsForRange(element, {location, 1});
    };
    if (range.length > 0) {
        if (range.location >= 0) {
            auto whole = AX::boundsForRange(element, range);
            if (usable(whole)) return whole;
        }
        std::optional<Rect> united;
        int64_t n = std::min<int64_t>(range.length, maxMeasuredCharacters);
        for (int64_t i = 0; i < n; ++i) {
            auto box = charBounds(range.location + i);
            if (usable(box)) united = united ? CaretGeometry::unite(*united, *box) : *box;
        }
        if (united) return united;
    }
    if (range.location >= 0) {
        auto next = charBounds(range.location);
        if (usable(next))
            return Rect{next->minX() - edgeMarkerWidth / 2, next->minY(), edgeMarkerWidth, next->height};
    }
    if (range.location - 1 >= 0) {
        auto previous = charBounds(range.location - 1);
        if (usable(previous))
            return Rect{previous->maxX() - edgeMarkerWidth / 2, previous->minY(), edgeMarkerWidth,
                        previous->height};
    }
    return std::nullopt;
}

std::optional<Rect> AccessibilityContext::settledSelectionBounds(Element& element, TextRange expecting) {
    const std::vector<Screen> screens = desktop_.screens();
    for (int i = 0; i < selectionSettleReadings; ++i) {
        if (i > 0) desktop_.sleep(selectionSettleSpacing);
        if (AX::copyRange(element, "AXSelectedTextRange") != expecting) continue;
        auto raw = AX::copyRaw(element, "AXSelectedTextMarkerRange");
        auto markers = raw ? raw->markerRange() : std::nullopt;
        if (!markers) continue;
        auto box = AX::boundsForTextMarkerRange(element, *markers);
        if (!box || box->height <= 0 || !CaretGeometry::isPlausibleCaret(*box, std::nullopt, screens))
            continue;
        if (expecting.length > 0 && box->width < 1) continue;
        return box;
    }
    return std::nullopt;
}

} // namespace corvel
