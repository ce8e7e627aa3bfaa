#include "AccessibilityKit/AXHelpers.hpp"

#include "CoreModel/ZoomApps.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

namespace corvel::AX {
namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}
LogSink& sinkStorage() {
    static LogSink sink;
    return sink;
}

// The recovered editor of an app that hides its focus, and the last place the user clicked.
struct FocusFallback {
    std::mutex lock;
    int32_t pid = 0;
    ElementRef element;
    std::optional<Point> clickPoint;
    double clickRecordedAt = 0;
};

FocusFallback& fallback() {
    static FocusFallback f;
    return f;
}

void cacheFocusedElementFallback(const ElementRef& element, int32_t pid) {
    auto& f = fallback();
    std::lock_guard guard(f.lock);
    f.pid = pid;
    f.element = element;
}

ElementRef cachedFocusedElementFallback(int32_t pid) {
    auto& f = fallback();
    std::lock_guard guard(f.lock);
    if (f.element && f.pid == pid) return f.element;
    return nullptr;
}

int64_t utf16Length(const std::string& s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

} // namespace

const std::set<std::string, std::less<>>& fallbackTextRoles() {
    static const std::set<std::string, std::less<>> roles{"AXTextField", "AXTextArea", "AXComboBox"};
    return roles;
}

void setDebugLog(LogSink sink) {
    std::lock_guard guard(sinkLock());
    sinkStorage() = std::move(sink);
}

LogSink debugLog() {
    std::lock_guard guard(sinkLock());
    return sinkStorage();
}

void log(std::string_view line) {
    if (LogSink sink = debugLog()) sink(line);
}

bool carriesText(std::string_view a) {
    return a == "AXValue" || a == "AXSelectedText" || a == "AXStringForRange" ||
           a == "AXAttributedStringForRange" || a == "AXStringForTextMarkerRange" ||
           a == "AXAttributedStringForTextMarkerRange" || a == "AXRTFForRange";
}

bool isSecureElement(Element& element) {
    AttributeAnswer a = element.attribute("AXSubrole");
    const std::string* s = a.error == AXError::success ? a.value.string() : nullptr;
    return s && *s == "AXSecureTextField";
}

ElementRef bound(ElementRef element) {
    if (element) element->setMessagingTimeout(messagingTimeoutSeconds);
    return element;
}

std::optional<AttributeValue> copyRaw(Element& element, std::string_view attribute) {
    // The one place attribute values are fetched: a secure field's text never leaves it.
    if (carriesText(attribute) && isSecureElement(element)) return std::nullopt;
    AttributeAnswer a = element.attribute(attribute);
    if (a.error != AXError::success || a.value.isMissing()) return std::nullopt;
    return std::move(a.value);
}

std::optional<std::string> copyString(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    if (!raw || !raw->string()) return std::nullopt;
    return *raw->string();
}

std::optional<double> copyNumber(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    return raw ? raw->number() : std::nullopt;
}

std::optional<bool> copyBool(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    return raw ? raw->boolean() : std::nullopt;
}

std::optional<std::vector<ElementRef>> copyElements(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    return raw ? raw->elements() : std::nullopt;
}

ElementRef copyElement(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    return raw ? raw->element() : nullptr;
}

std::optional<TextRange> copyRange(Element& element, std::string_view attribute) {
    auto raw = copyRaw(element, attribute);
    return raw ? raw->range() : std::nullopt;
}

std::optional<Rect> frame(Element& element) {
    auto position = copyRaw(element, "AXPosition");
    auto origin = position ? position->point() : std::nullopt;
    if (!origin) return std::nullopt;
    auto size = copyRaw(element, "AXSize");
    auto extent = size ? size->size() : std::nullopt;
    if (!extent) return std::nullopt;
    return Rect{origin->x, origin->y, extent->width, extent->height};
}

bool isSettable(Element& element, std::string_view attribute) {
    return element.isAttributeSettable(attribute).value_or(false);
}

std::vector<std::string> attributeNames(Element& element) {
    return element.attributeNames().value_or(std::vector<std::string>{});
}

std::vector<std::string> parameterizedAttributeNames(Element& element) {
    return element.parameterizedAttributeNames().value_or(std::vector<std::string>{});
}

std::optional<AttributeValue> param(Element& element, std::string_view attribute,
                                    const AttributeValue& parameter) {
    if (carriesText(attribute) && isSecureElement(element)) return std::nullopt;
    AttributeAnswer a = element.parameterizedAttribute(attribute, parameter);
    if (a.error != AXError::success || a.value.isMissing()) return std::nullopt;
    return std::move(a.value);
}

std::optional<Rect> boundsForRange(Element& element, TextRange range) {
    auto raw = param(element, "AXBoundsForRange", range);
    return raw ? raw->rect() : std::nullopt;
}

std::optional<FontInfo> fontForRange(Element& element, TextRange range) {
    auto raw = param(element, "AXAttributedStringForRange", range);
    const AttributedText* at = raw ? raw->attributedText() : nullptr;
    if (!at || at->text.empty() || !at->attributesAtStart) return std::nullopt;
    auto font = at->attributesAtStart->find("AXFont");
    if (font == at->attributesAtStart->end()) return std::nullopt;
    const AttributeDictionary* d = font->second.dictionary();
    if (!d) return std::nullopt;
    auto sizeIt = d->find("AXFontSize");
    auto size = sizeIt == d->end() ? std::nullopt : sizeIt->second.number();
    if (!size) return std::nullopt;
    FontInfo info{*size, std::nullopt};
    for (const char* key : {"AXFontName", "AXFontFamily", "AXVisibleName"}) {
        auto it = d->find(key);
        if (it != d->end() && it->second.string()) {
            info.fontName = *it->second.string();
            break;
        }
    }
    return info;
}

std::optional<std::string> textAlignment(Element& element, TextRange range) {
    auto raw = param(element, "AXAttributedStringForRange", range);
    const AttributedText* at = raw ? raw->attributedText() : nullptr;
    if (!at || !at->attributesAtStart) return std::nullopt;
    auto it = at->attributesAtStart->find("AXTextAlignment");
    if (it == at->attributesAtStart->end() || !it->second.string()) return std::nullopt;
    return *it->second.string();
}

std::optional<std::string> pageURL(Element& element) {
    return copyString(element, "AXURL");
}

WebContentContext webContentContext(const ElementRef& start, bool capturePageURL) {
    if (!start) return {};
    int budget = capturePageURL ? webAreaWalkBoundForPageURL : webAreaWalkBound;
    ElementRef current = start;
    ElementRef webArea;
    auto finish = [&](std::optional<bool> undetermined) -> WebContentContext {
        if (webArea) return {true, pageURL(*webArea), webArea};
        return {undetermined, std::nullopt, nullptr};
    };
    for (;;) {
        auto role = copyString(*current, "AXRole");
        if (role == "AXWebArea") {
            if (!capturePageURL) return {true, std::nullopt, current};
            webArea = current; // the outermost web area within the budget wins
        } else if (role == "AXApplication") {
            return finish(false);
        }
        ElementRef parent = copyElement(*current, "AXParent");
        if (!parent) return finish(false);
        if (--budget <= 0) return finish(std::nullopt);
        current = std::move(parent);
    }
}

// --- Text markers ---------------------------------------------------------------------------------

std::optional<TextMarker> startMarker(Desktop& desktop, const TextMarkerRange& range) {
    return desktop.markerRangeStart(range);
}

std::optional<TextMarker> endMarker(Desktop& desktop, const TextMarkerRange& range) {
    return desktop.markerRangeEnd(range);
}

std::optional<TextMarkerRange> markerRange(Desktop& desktop, const TextMarker& from, const TextMarker& to) {
    return desktop.makeMarkerRange(from, to);
}

std::optional<Rect> boundsForTextMarkerRange(Element& element, const TextMarkerRange& range) {
    auto raw = param(element, "AXBoundsForTextMarkerRange", range);
    return raw ? raw->rect() : std::nullopt;
}

std::optional<Rect> boundsForSelectedTextMarker(Element& element) {
    auto raw = copyRaw(element, "AXSelectedTextMarkerRange");
    auto range = raw ? raw->markerRange() : std::nullopt;
    if (!range) return std::nullopt;
    return boundsForTextMarkerRange(element, *range);
}

static std::optional<TextMarkerRange> ownRange(const ElementRef& element) {
    auto raw = param(*element, "AXTextMarkerRangeForUIElement", AttributeValue(element));
    return raw ? raw->markerRange() : std::nullopt;
}

static std::optional<std::string> stringFor(Element& element, const TextMarkerRange& range) {
    auto raw = param(element, "AXStringForTextMarkerRange", range);
    if (!raw || !raw->string()) return std::nullopt;
    return *raw->string();
}

static std::optional<TextMarker> selectedStart(Desktop& desktop, Element& element) {
    auto raw = copyRaw(element, "AXSelectedTextMarkerRange");
    auto range = raw ? raw->markerRange() : std::nullopt;
    if (!range) return std::nullopt;
    return startMarker(desktop, *range);
}

std::optional<std::string> markerText(const ElementRef& element) {
    if (!element) return std::nullopt;
    auto whole = ownRange(element);
    if (!whole) return std::nullopt;
    return stringFor(*element, *whole);
}

std::optional<std::string> markerPrefixInElement(Desktop& desktop, const ElementRef& element,
                                                 const LogSink& log) {
    auto fail = [&](std::string_view why) -> std::optional<std::string> {
        if (log) log(why);
        return std::nullopt;
    };
    if (!element) return std::nullopt;
    auto whole = ownRange(element);
    if (!whole) return fail("marker: no AXTextMarkerRangeForUIElement");
    auto start = startMarker(desktop, *whole);
    if (!start) return fail("marker: no start marker for the element's own range");
    auto caret = selectedStart(desktop, *element);
    if (!caret) return fail("marker: no caret marker");
    auto range = markerRange(desktop, *start, *caret);
    if (!range) return fail("marker: could not build element-start..caret range");
    return stringFor(*element, *range);
}

std::optional<MarkerPrefix> markerPrefix(Desktop& desktop, const ElementRef& element, const LogSink& log) {
    auto fail = [&](std::string_view why) -> std::optional<MarkerPrefix> {
        if (log) log(why);
        return std::nullopt;
    };
    if (!element) return std::nullopt;
    auto startRaw = copyRaw(*element, "AXStartTextMarker");
    auto docStart = startRaw ? startRaw->marker() : std::nullopt;
    if (!docStart) return fail("marker: no AXStartTextMarker");
    auto caretRect = boundsForSelectedTextMarker(*element);
    if (!caretRect) return fail("marker: no bounds for AXSelectedTextMarkerRange");
    auto selRaw = copyRaw(*element, "AXSelectedTextMarkerRange");
    auto sel = selRaw ? selRaw->markerRange() : std::nullopt;
    if (!sel) return fail("marker: no AXSelectedTextMarkerRange");
    auto caret = startMarker(desktop, *sel);
    if (!caret) return fail("marker: AXTextMarkerRangeCopyStartMarker unavailable or declined");
    auto range = markerRange(desktop, *docStart, *caret);
    if (!range) return fail("marker: could not build document-start..caret range");
    auto text = stringFor(*element, *range);
    if (!text) return fail("marker: AXStringForTextMarkerRange declined");
    return MarkerPrefix{std::move(*text), *caretRect};
}

std::optional<std::string> markerSuffix(Desktop& desktop, const ElementRef& element, const LogSink& log) {
    auto fail = [&](std::string_view why) -> std::optional<std::string> {
        if (log) log(why);
        return std::nullopt;
    };
    if (!element) return std::nullopt;
    auto whole = ownRange(element);
    auto end = whole ? endMarker(desktop, *whole) : std::nullopt;
    if (!end) return fail("marker: no element end marker for suffix");
    auto caret = selectedStart(desktop, *element);
    if (!caret) return fail("marker: no caret marker for suffix");
    auto range = markerRange(desktop, *caret, *end);
    if (!range) return fail("marker: could not build caret..element-end range");
    return stringFor(*element, *range);
}

// --- Focus ----------------------------------------------------------------------------------------------

bool isActiveTextCandidate(Element& element) {
    auto role = copyString(element, "AXRole");
    if (!role) return false;
    auto value = copyString(element, "AXValue");
    if (!value) return false;
    auto selection = copyRange(element, "AXSelectedTextRange");
    if (!selection || selection->length != 0 || selection->location < 0 ||
        selection->location > utf16Length(*value))
        return false;
    auto box = frame(element);
    if (!box || box->width < 20 || box->height < 8) return false;
    if (!fallbackTextRoles().count(*role) && !isSettable(element, "AXValue")) return false;
    auto hidden = copyBool(element, "AXHidden");
    return !(hidden && *hidden);
}

ElementRef nearestActiveTextCandidate(const ElementRef& start) {
    ElementRef current = bound(start);
    for (int visited = 0; current && visited < parentChainBound; ++visited) {
        if (isActiveTextCandidate(*current)) return current;
        current = bound(copyElement(*current, "AXParent"));
    }
    return nullptr;
}

ElementRef zoomTextCandidate(const std::vector<ElementRef>& roots) {
    std::vector<ElementRef> queue;
    for (const auto& root : roots)
        if (root) queue.push_back(bound(root));
    const size_t rootCount = queue.size();
    for (const auto& root : roots) {
        if (!root) continue;
        for (auto& w : copyElements(*root, "AXWindows").value_or(std::vector<ElementRef>{}))
            if (w) queue.push_back(bound(w));
    }
    // An application's children repeat its windows; walking them twice would count every
    // candidate twice and halve the budget.
    const size_t seeded = queue.size();
    auto alreadySeeded = [&](const ElementRef& e) {
        for (size_t i = 0; i < seeded; ++i)
            if (sameElement(queue[i], e)) return true;
        return false;
    };
    auto addCandidate = [](std::vector<ElementRef>& list, const ElementRef& e) {
        for (const auto& c : list)
            if (sameElement(c, e)) return;
        list.push_back(e);
    };
    std::vector<ElementRef> explicitFocus, inferred;
    size_t index = 0;
    for (; index < queue.size() && index < static_cast<size_t>(windowTreeBound); ++index) {
        ElementRef e = queue[index];
        if (isActiveTextCandidate(*e)) {
            if (copyBool(*e, "AXFocused").value_or(false)) {
                addCandidate(explicitFocus, e);
            } else {
                auto value = copyString(*e, "AXValue");
                auto selection = copyRange(*e, "AXSelectedTextRange");
                if (value && !value->empty() && selection && selection->location == utf16Length(*value))
                    addCandidate(inferred, e);
            }
        }
        const bool isRoot = index < rootCount;
        for (const char* attribute : {"AXChildren", "AXContents"})
            for (auto& child : copyElements(*e, attribute).value_or(std::vector<ElementRef>{}))
                if (child && !(isRoot && alreadySeeded(child))) queue.push_back(bound(child));
    }
    if (explicitFocus.size() == 1) return explicitFocus.front();
    if (explicitFocus.empty() && inferred.size() == 1) return inferred.front();
    if (debugLog())
        log("axFocus: Zoom roots visited=" + std::to_string(index) +
            " had explicit=" + std::to_string(explicitFocus.size()) +
            " inferred=" + std::to_string(inferred.size()) + " text candidates");
    return nullptr;
}

std::vector<int32_t> processIDs(const std::vector<int32_t>& buffer, int returnedCount) {
    std::vector<int32_t> out;
    if (returnedCount <= 0) return out;
    size_t n = std::min(static_cast<size_t>(returnedCount), buffer.size());
    for (size_t i = 0; i < n; ++i)
        if (buffer[i] > 0) out.push_back(buffer[i]);
    return out;
}

std::vector<int32_t> childProcessIDs(Desktop& desktop, int32_t pid) {
    std::vector<int32_t> children = desktop.childProcessIDs(pid);
    std::vector<int32_t> buffer(childProcessSlots, 0);
    std::copy_n(children.begin(), std::min(children.size(), buffer.size()), buffer.begin());
    return processIDs(buffer, static_cast<int>(children.size()));
}

void notePotentialFocusPoint(Desktop& desktop, Point point) {
    double now = desktop.now();
    auto& f = fallback();
    std::lock_guard guard(f.lock);
    f.pid = 0;
    f.element = nullptr;
    f.clickPoint = point;
    f.clickRecordedAt = now;
}

void invalidateFocusedElementFallback(Desktop& desktop) {
    double now = desktop.now();
    auto& f = fallback();
    std::lock_guard guard(f.lock);
    f.pid = 0;
    f.element = nullptr;
    if (f.clickPoint && now - f.clickRecordedAt > staleClickPointSeconds) f.clickPoint.reset();
}

void resetFocusState() {
    auto& f = fallback();
    std::lock_guard guard(f.lock);
    f.pid = 0;
    f.element = nullptr;
    f.clickPoint.reset();
}

ElementRef focusedElement(Desktop& desktop) {
    ElementRef systemWide = bound(desktop.systemWideElement());
    if (!systemWide) return nullptr;
    if (ElementRef e = copyElement(*systemWide, "AXFocusedUIElement")) {
        invalidateFocusedElementFallback(desktop);
        return bound(e);
    }
    if (ElementRef app = bound(copyElement(*systemWide, "AXFocusedApplication"))) {
        if (ElementRef e = copyElement(*app, "AXFocusedUIElement")) {
            invalidateFocusedElementFallback(desktop);
            return bound(e);
        }
    }
    auto front = desktop.frontmostApplication();
    if (!front || !front->bundleID || front->pid <= 0) return nullptr;
    ElementRef appElement = bound(desktop.applicationElement(front->pid));
    if (appElement) {
        if (ElementRef e = copyElement(*appElement, "AXFocusedUIElement")) {
            invalidateFocusedElementFallback(desktop);
            return bound(e);
        }
    }
    if (!ZoomApps::isZoom(front->bundleID)) return nullptr;

    // The meeting app's editor is not named by any focus attribute: find it another way.
    if (ElementRef cached = cachedFocusedElementFallback(front->pid))
        if (isActiveTextCandidate(*cached)) return bound(cached);

    std::vector<ElementRef> childApps;
    for (int32_t child : childProcessIDs(desktop, front->pid))
        if (ElementRef c = bound(desktop.applicationElement(child))) childApps.push_back(c);
    for (const auto& child : childApps) {
        ElementRef e = copyElement(*child, "AXFocusedUIElement");
        if (e && isActiveTextCandidate(*e)) {
            e = bound(e);
            cacheFocusedElementFallback(e, front->pid);
            log("axFocus: recovered Zoom editor from renderer focus");
            return e;
        }
    }

    std::optional<Point> click;
    {
        auto& f = fallback();
        std::lock_guard guard(f.lock);
        click = f.clickPoint;
    }
    if (click) {
        ElementRef hit = bound(systemWide->elementAtPosition(*click));
        if (ElementRef candidate = hit ? nearestActiveTextCandidate(hit) : nullptr) {
            cacheFocusedElementFallback(candidate, front->pid);
            log("axFocus: recovered Zoom editor from pointer hit-test");
            return candidate;
        }
    }

    std::vector<ElementRef> roots;
    if (appElement) roots.push_back(appElement);
    roots.insert(roots.end(), childApps.begin(), childApps.end());
    if (ElementRef candidate = zoomTextCandidate(roots)) {
        cacheFocusedElementFallback(candidate, front->pid);
        log("axFocus: recovered Zoom editor from window tree");
        return candidate;
    }
    return nullptr;
}

} // namespace corvel::AX
