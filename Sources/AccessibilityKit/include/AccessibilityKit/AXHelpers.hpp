// Typed reads over other apps' accessibility elements, the web-view text-marker helpers, and the
// element that has keyboard focus anywhere on the screen (with the recovery for an editor whose
// app hides its focus). Every failure is an absent result. A secure text field's value-bearing
// attributes are never read through these functions, whoever asks.
#pragma once

#include "CoreModel/Geometry.hpp"
#include "Platform/Desktop.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::AX {

using LogSink = std::function<void(std::string_view)>;

inline constexpr double messagingTimeoutSeconds = 0.25;
inline constexpr int childProcessSlots = 256;
inline constexpr int parentChainBound = 16;
inline constexpr int windowTreeBound = 1500;
inline constexpr int webAreaWalkBound = 14;
inline constexpr int webAreaWalkBoundForPageURL = 30;
inline constexpr double staleClickPointSeconds = 1.0;

// Roles that count as text even when their value is not settable.
const std::set<std::string, std::less<>>& fallbackTextRoles();

struct FontInfo {
    double pointSize = 0;
    std::optional<std::string> fontName;
    bool operator==(const FontInfo&) const = default;
};

struct WebContentContext {
    std::optional<bool> isInsideWebContent;
    std::optional<std::string> pageURL;
    ElementRef webArea;
};

struct MarkerPrefix {
    std::string text;
    Rect caret;
};

// Diagnostics sink shared by the readers; nothing is built or written while it is empty.
void setDebugLog(LogSink sink);
LogSink debugLog();
void log(std::string_view line);

// Attributes whose answer carries the field's text.
bool carriesText(std::string_view attribute);
// Subrole "AXSecureTextField".
bool isSecureElement(Element& element);

// Sets the messaging timeout on the handle and hands it back (null stays null).
ElementRef bound(ElementRef element);

// --- Typed reads (they leave the timeout of what they return unset) ---------------------------
std::optional<AttributeValue> copyRaw(Element& element, std::string_view attribute);
std::optional<std::string> copyString(Element& element, std::string_view attribute);
std::optional<double> copyNumber(Element& element, std::string_view attribute);
std::optional<bool> copyBool(Element& element, std::string_view attribute);
std::optional<std::vector<ElementRef>> copyElements(Element& element, std::string_view attribute);
ElementRef copyElement(Element& element, std::string_view attribute);
std::optional<TextRange> copyRange(Element& element, std::string_view attribute);
std::optional<Rect> frame(Element& element);
// Settable, as the element answers; false when the question fails.
bool isSettable(Element& element, std::string_view attribute);
std::vector<std::string> attributeNames(Element& element);
std::vector<std::string> parameterizedAttributeNames(Element& element);
std::optional<AttributeValue> param(Element& element, std::string_view attribute,
                                    const AttributeValue& parameter);
std::optional<Rect> boundsForRange(Element& element, TextRange range);
std::optional<FontInfo> fontForRange(Element& element, TextRange range);
// How the lines of the paragraph holding the range are aligned ("left", "right", "center" or
// "fill"), when the app tells.
std::optional<std::string> textAlignment(Element& element, TextRange range);
std::optional<std::string> pageURL(Element& element);
WebContentContext webContentContext(const ElementRef& element, bool capturePageURL);

// --- Text markers ---------------------------------------------------------------------------
std::optional<TextMarker> startMarker(Desktop& desktop, const TextMarkerRange& range);
std::optional<TextMarker> endMarker(Desktop& desktop, const TextMarkerRange& range);
std::optional<TextMarkerRange> markerRange(Desktop& desktop, const TextMarker& from, const TextMarker& to);
std::optional<Rect> boundsForTextMarkerRange(Element& element, const TextMarkerRange& range);
std::optional<Rect> boundsForSelectedTextMarker(Element& element);
// The element's whole text as rendered.
std::optional<std::string> markerText(const ElementRef& element);
// Text from the element's own start to the caret.
std::optional<std::string> markerPrefixInElement(Desktop& desktop, const ElementRef& element,
                                                 const LogSink& log);
// Text from the document start to the caret, with the caret rectangle.
std::optional<MarkerPrefix> markerPrefix(Desktop& desktop, const ElementRef& element, const LogSink& log);
// Text from the caret to the element's own end.
std::optional<std::string> markerSuffix(Desktop& desktop, const ElementRef& element, const LogSink& log);

// --- Focus ----------------------------------------------------------------------------------------
ElementRef focusedElement(Desktop& desktop);
void notePotentialFocusPoint(Desktop& desktop, Point point);
// Forgets the recovered editor and a click point older than a second.
void invalidateFocusedElementFallback(Desktop& desktop);
// Forgets the recovered editor and any click point (a new desktop, a new session).
void resetFocusState();
std::vector<int32_t> childProcessIDs(Desktop& desktop, int32_t pid);
// The usable identifiers of a filled process buffer: at most the buffer's size, positive only.
std::vector<int32_t> processIDs(const std::vector<int32_t>& buffer, int returnedCount);
bool isActiveTextCandidate(Element& element);
ElementRef nearestActiveTextCandidate(const ElementRef& start);
ElementRef zoomTextCandidate(const std::vector<ElementRef>& roots);

} // namespace corvel::AX
