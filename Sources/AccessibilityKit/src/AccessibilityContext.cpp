#include "AccessibilityKit/AccessibilityContext.hpp"

#include "CoreModel/ZoomApps.hpp"

#include "CoreModel/BrowserApps.hpp"

#include "AccessibilityKit/FieldClassifier.hpp"
#include "Support/Text.hpp"

#include <array>
#include <cstdio>
#include <mutex>

namespace corvel {
namespace {

const std::set<std::string, std::less<>>& textRoles() {
    static const std::set<std::string, std::less<>> roles{"AXTextField", "AXTextArea", "AXComboBox"};
    return roles;
}

struct LogOnceState {
    std::mutex lock;
    std::set<std::string> logged;
};

LogOnceState& logOnceState() {
    static LogOnceState s;
    return s;
}

std::optional<std::string> hostOf(const std::optional<std::string>& url) {
    if (!url) return std::nullopt;
    return TextContext::normalizedWebsiteHost(*url);
}

std::string formatSeconds(double seconds) {
    std::array<char, 32> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%.1fs", seconds);
    return buffer.data();
}

} // namespace

std::string_view toString(RangeReplacement result) {
    switch (result) {
    case RangeReplacement::applied:
        return "applied";
    case RangeReplacement::uncertain:
        return "uncertain";
    case RangeReplacement::refused:
        return "refused";
    case RangeReplacement::ignored:
        return "ignored";
    }
    return "uncertain";
}

AccessibilityContext::AccessibilityContext(Desktop& desktop) : desktop_(desktop) {}

void AccessibilityContext::setDebugLog(AX::LogSink sink) {
    {
        auto& s = logOnceState();
        std::lock_guard guard(s.lock);
        s.logged.clear();
    }
    AX::setDebugLog(std::move(sink));
}

AX::LogSink AccessibilityContext::debugLog() {
    return AX::debugLog();
}

void AccessibilityContext::logOnce(const std::string& line) {
    AX::LogSink sink = debugLog();
    if (!sink) return;
    {
        auto& s = logOnceState();
        std::lock_guard guard(s.lock);
        if (!s.logged.insert(line).second) return;
    }
    sink(line);
}

bool AccessibilityContext::supportsWebsiteContext(const std::optional<std::string>& bundleID) {
    return BrowserApps::isBrowser(bundleID);
}

bool AccessibilityContext::isEditableTextElement(Element& element, const std::optional<std::string>& role,
                                                 std::optional<std::optional<std::string>>& value) {
    if (role && textRoles().count(*role)) return true;
    if (!AX::isSettable(element, "AXValue")) return false;
    value = AX::copyString(element, "AXValue");
    return value->has_value();
}

void AccessibilityContext::noteUnreadable(const std::optional<RunningApp>& app) {
    if (app && app->pid > 0) readablePIDs_.erase(app->pid);
}

std::optional<TextContext> AccessibilityContext::current(bool preferRenderedText, bool captureWebsiteHost) {
    if (auto front = desktop_.frontmostApplication()) enableManualAccessibilityIfNeeded(*front);
    std::optional<RunningApp> owner = desktop_.frontmostApplication();
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) {
        noteUnreadable(owner);
        return std::nullopt;
    }

    auto role = AX::copyString(*element, "AXRole");
    auto subrole = AX::copyString(*element, "AXSubrole");
    const bool isSecure = subrole == "AXSecureTextField";
    // Read at most once per call; the editability rule may already have read it.
    std::optional<std::optional<std::string>> fieldValue;
    if (!isEditableTextElement(*element, role, fieldValue)) {
        noteUnreadable(owner);
        return std::nullopt;
    }
    if (isSecure) return std::nullopt;

    if (owner && owner->pid > 0 && readablePIDs_.insert(owner->pid).second) {
        auto attempt = enableAttempts_.find(owner->pid);
        if (attempt != enableAttempts_.end() && attempt->second.count >= 2 && debugLog()) {
            auto first = firstAskedAt_.find(owner->pid);
            double since = first != firstAskedAt_.end() ? first->second : attempt->second.lastTry;
            AX::log("axEnable: " + owner->bundleID.value_or("?") + " became readable on attempt " +
                    std::to_string(attempt->second.count) + " after " +
                    formatSeconds(desktop_.now() - since));
        }
    }

    std::optional<std::string> bundleID = owner ? owner->bundleID : std::nullopt;
    const bool capture = captureWebsiteHost && supportsWebsiteContext(bundleID);

    FieldKind kind = FieldKind::prose;
    std::optional<bool> insideWeb;
    std::optional<std::string> websiteHost;
    ElementRef webArea;
    if (classificationCache_ && sameElement(classificationCache_->element, element) &&
        classificationCache_->role == role && classificationCache_->subrole == subrole &&
        classificationCache_->bundleID == bundleID) {
        kind = classificationCache_->kind;
        insideWeb = classificationCache_->insideWeb;
        webArea = classificationCache_->websiteWebArea;
        if (capture && webArea) websiteHost = hostOf(AX::pageURL(*webArea));
    } else {
        AX::WebContentContext web = AX::webContentContext(element, capture);
        websiteHost = hostOf(web.pageURL);
        auto identifier = AX::copyString(*element, "AXIdentifier");
        insideWeb = web.isInsideWebContent;
        kind = FieldClassifier::kind(FieldIdentity{role, subrole, identifier, bundleID, insideWeb});
        webArea = web.webArea;
        classificationCache_ = Classification{element, role, subrole, bundleID, kind, insideWeb, webArea};
    }
    ElementRef rememberedWebArea = capture ? webArea : nullptr;

    std::optional<NearCaret> nearCaret;
    if (!fieldValue) nearCaret = textNearCaret(element);
    if (!fieldValue && !nearCaret) fieldValue = AX::copyString(*element, "AXValue");
    TextReading reading = nearCaret ? readTextAndCaret(element, nearCaret->text, FontSource{}, bundleID, &*nearCaret)
                                    : readTextAndCaret(element, *fieldValue, FontSource{}, bundleID);

    std::string fullText = reading.fullText;
    int64_t offset = reading.cursorOffset;
    bool caretIsKnown = reading.caretIsKnown;
    bool caretFromMarker = reading.caretFromMarker;
    if (preferRenderedText && insideWeb == true && !nearCaret) {
        auto rendered = AX::markerText(element);
        if (rendered && !rendered->empty() && *rendered != reading.fullText) {
            auto markerOffset = caretOffsetInMarkerText(element, *rendered);
            if (debugLog())
                AX::log("proofread: value " + std::to_string(text::utf16Length(reading.fullText)) +
                        " units ≠ rendered " + std::to_string(text::utf16Length(*rendered)) +
                        " units; using rendered (caret " +
                        (markerOffset ? std::to_string(*markerOffset) : std::string("?")) + ")");
            fullText = *rendered;
            if (markerOffset) {
                offset = *markerOffset;
                caretIsKnown = true;
                caretFromMarker = true;
            } else {
                caretIsKnown = false;
            }
        }
    }

    if (!sameElement(lastReadElement_, element)) {
        lastReadElement_ = element;
        ++fieldChanges_;
    }
    lastCapture_ = LastCapture{element, bundleID, kind,      reading.fontSize, reading.fontName,
                               false,   true,     insideWeb, rememberedWebArea};
    reading.fullText = std::move(fullText);
    reading.cursorOffset = offset;
    reading.caretIsKnown = caretIsKnown;
    reading.caretFromMarker = caretFromMarker;
    return contextOf(std::move(reading), bundleID, websiteHost, false, true, kind, insideWeb);
}

TextContext AccessibilityContext::contextOf(TextReading r, const std::optional<std::string>& bundleID,
                                            const std::optional<std::string>& websiteHost, bool isSecure,
                                            bool isEditable, FieldKind kind, std::optional<bool> insideWeb) {
    lastTextSpan_ = TextSpan{r.textStart, r.reachesEnd};
    return TextContext(std::move(r.fullText), r.cursorOffset - r.textStart, r.caretRect, bundleID,
                       websiteHost, isSecure, isEditable, r.fontSize, r.fontName, r.caretIsKnown,
                       r.caretFromMarker, r.elementFrame, kind, insideWeb, r.textLeft,
                       r.centredOrRightAligned, std::move(r.typedRun));
}

std::optional<TextContext> AccessibilityContext::recapture() {
    if (lastCapture_) {
        ElementRef element = AX::focusedElement(desktop_);
        if (element && sameElement(element, lastCapture_->element)) {
            const LastCapture& last = *lastCapture_;
            const FontSource font{false, last.fontSize, last.fontName};
            const std::optional<NearCaret> nearCaret = textNearCaret(element);
            TextReading reading =
                nearCaret ? readTextAndCaret(element, nearCaret->text, font, last.bundleID, &*nearCaret)
                          : readTextAndCaret(element, AX::copyString(*element, "AXValue"), font, last.bundleID);
            std::optional<std::string> host;
            if (last.websiteWebArea) host = hostOf(AX::pageURL(*last.websiteWebArea));
            return contextOf(std::move(reading), last.bundleID, host, last.isSecure, last.isEditable,
                             last.fieldKind, last.isInsideWebContent);
        }
    }
    return current(false, false);
}

std::optional<std::string> AccessibilityContext::focusedValue() {
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return std::nullopt;
    return AX::copyString(*element, "AXValue");
}

std::optional<FocusedFieldEligibility>
AccessibilityContext::focusedFieldEligibility(Desktop& desktop, bool captureWebsiteHost) {
    ElementRef element = AX::focusedElement(desktop);
    if (!element) return std::nullopt;
    std::optional<std::string> bundleID;
    if (auto pid = element->pid())
        if (auto app = desktop.runningApplication(*pid)) bundleID = app->bundleID;
    auto role = AX::copyString(*element, "AXRole");
    auto subrole = AX::copyString(*element, "AXSubrole");
    const bool isSecure = subrole == "AXSecureTextField";
    std::optional<std::optional<std::string>> value;
    const bool editable = isEditableTextElement(*element, role, value);
    const bool capture = captureWebsiteHost && supportsWebsiteContext(bundleID);
    AX::WebContentContext web = AX::webContentContext(element, capture);
    auto identifier = AX::copyString(*element, "AXIdentifier");
    FieldKind kind =
        FieldClassifier::kind(FieldIdentity{role, subrole, identifier, bundleID, web.isInsideWebContent});
    return FocusedFieldEligibility{bundleID, isSecure, editable, kind, hostOf(web.pageURL)};
}

std::optional<Rect> AccessibilityContext::frontmostWindowFrame() {
    auto front = desktop_.frontmostApplication();
    if (!front || front->pid < 1) return std::nullopt;
    ElementRef app = AX::bound(desktop_.applicationElement(front->pid));
    if (!app) return std::nullopt;
    for (const char* attribute : {"AXFocusedWindow", "AXMainWindow"})
        if (ElementRef window = AX::bound(AX::copyElement(*app, attribute)))
            if (auto f = AX::frame(*window)) return f;
    for (auto& window : AX::copyElements(*app, "AXWindows").value_or(std::vector<ElementRef>{}))
        if (window && AX::bound(window))
            if (auto f = AX::frame(*window)) return f;
    return std::nullopt;
}

std::optional<std::string> AccessibilityContext::frontmostWebsiteHost(Desktop& desktop) {
    auto front = desktop.frontmostApplication();
    if (!front || !supportsWebsiteContext(front->bundleID)) return std::nullopt;
    ElementRef element = AX::focusedElement(desktop);
    if (!element) return std::nullopt;
    return hostOf(AX::webContentContext(element, true).pageURL);
}

void AccessibilityContext::invalidateFocusedElementFallback() {
    lastCapture_.reset();
    nearCaretElement_.reset();
    classificationCache_.reset();
    AX::invalidateFocusedElementFallback(desktop_);
}

void AccessibilityContext::notePotentialFocusPoint(Point point) {
    lastCapture_.reset();
    AX::notePotentialFocusPoint(desktop_, point);
}

void AccessibilityContext::enableManualAccessibilityIfNeeded(const RunningApp& app) {
    if (app.pid <= 0 || readablePIDs_.count(app.pid)) return;
    const double now = desktop_.now();
    auto it = enableAttempts_.find(app.pid);
    if (it != enableAttempts_.end()) {
        if (it->second.count >= maxEnableRequests) return;
        if (now - it->second.lastTry < enableRequestInterval) return;
    }
    int count = (it == enableAttempts_.end() ? 0 : it->second.count) + 1;
    enableAttempts_[app.pid] = EnableAttempt{count, now};
    firstAskedAt_.emplace(app.pid, now);
    if (count > 1 && debugLog())
        AX::log("axEnable: asking " + app.bundleID.value_or("?") + " again (attempt " +
                std::to_string(count) + ")");
    enableManualAccessibility(app.pid);
    if (ZoomApps::isZoom(app.bundleID)) {
        auto children = AX::childProcessIDs(desktop_, app.pid);
        if (count == 1 && !children.empty() && debugLog())
            AX::log("axEnable: also asking " + std::to_string(children.size()) + " Zoom child processes");
        for (int32_t child : children)
            enableManualAccessibility(child);
    }
}

void AccessibilityContext::enableManualAccessibility(int32_t pid) {
    ElementRef app = AX::bound(desktop_.applicationElement(pid));
    if (!app) return;
    auto ask = [](Element& e) {
        // Failures are expected from apps that do not know these switches.
        (void)e.setAttribute("AXManualAccessibility", true);
        (void)e.setAttribute("AXEnhancedUserInterface", true);
    };
    ask(*app);
    for (auto& window : AX::copyElements(*app, "AXWindows").value_or(std::vector<ElementRef>{}))
        if (window) ask(*AX::bound(window));
    for (const char* attribute : {"AXMainWindow", "AXFocusedWindow"})
        if (ElementRef window = AX::bound(AX::copyElement(*app, attribute))) ask(*window);
}

} // namespace corvel
