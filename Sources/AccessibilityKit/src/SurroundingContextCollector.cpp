// Finds the element holding the conversation around the focused field, walks it in document
// order for its texts and assembles them into the surrounding context; also the focus fingerprint
// the provider caches under. Every search is bounded by an element budget and a deadline, and no
// walk reads a secure field or anything below it.
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AccessibilityKit/ContextAssembler.hpp"

#include "SurroundingContextWalk.hpp"

#include <algorithm>

namespace corvel {
namespace {

using namespace contextwalk;

// Contributing elements in the subtree, up to the threshold; gives up at the budget or deadline.
int boundedTextCount(Desktop& desktop, const ElementRef& element, double deadline) {
    std::vector<ElementRef> stack{element};
    int count = 0;
    int budget = AccessibilityContext::contextCountBudget;
    while (!stack.empty()) {
        ElementRef e = std::move(stack.back());
        stack.pop_back();
        if (budget == 0 || deadline < desktop.now()) break;
        auto r = role(*e);
        if (isSecureSubrole(subrole(*e))) {
            --budget; // counted as examined; neither it nor its subtree is read
            continue;
        }
        if (contributingValue(*e, r) && ++count >= AccessibilityContext::contextTextNodeThreshold)
            return AccessibilityContext::contextTextNodeThreshold;
        auto kids = children(*e);
        --budget;
        std::move(kids.begin(), kids.end(), std::back_inserter(stack));
    }
    return count;
}

// Depth-first, document order; the blocks of at most 1500 elements and 0.2 s.
std::vector<ContextAssembler::RawBlock> collectBlocks(Desktop& desktop, const ElementRef& container,
                                                      const ElementRef& focused, int& visited) {
    std::vector<ContextAssembler::RawBlock> blocks;
    const double start = desktop.now();
    std::vector<std::pair<ElementRef, bool>> stack{{container, false}};
    while (!stack.empty()) {
        auto [e, insideFocused] = std::move(stack.back());
        stack.pop_back();
        if (visited >= AccessibilityContext::contextWalkBudget) break;
        if (desktop.now() - start > AccessibilityContext::contextWalkSeconds) break;
        ++visited;
        const bool inside = insideFocused || sameElement(e, focused);
        auto r = role(*e);
        if (isSecureSubrole(subrole(*e))) continue;
        if (auto value = contributingValue(*e, r)) blocks.push_back({std::move(*value), inside});
        auto kids = children(*e);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.emplace_back(std::move(*it), inside);
    }
    return blocks;
}

std::string frameText(const std::optional<Rect>& frame) {
    if (!frame) return "-";
    auto x = wholePart(frame->minX()), y = wholePart(frame->minY());
    auto w = wholePart(frame->width), h = wholePart(frame->height);
    if (!x || !y || !w || !h) return "-";
    return std::to_string(*x) + "," + std::to_string(*y) + "," + std::to_string(*w) + "x" +
           std::to_string(*h);
}

} // namespace

const std::vector<std::string>& AccessibilityContext::quoteMarkers() {
    static const std::vector<std::string> markers{"wrote:", "-----Original Message-----", "From:"};
    return markers;
}

bool AccessibilityContext::isTextBearing(std::string_view role) {
    return role == "AXStaticText" || role.find("Text") != std::string_view::npos;
}

ElementRef AccessibilityContext::conversationContainer(Desktop& desktop, const ElementRef& element) {
    if (!element) return nullptr;
    const double deadline = desktop.now() + contextSearchSeconds;
    if (boundedTextCount(desktop, element, deadline) == contextTextNodeThreshold) return element;
    ElementRef current = element;
    for (int climbed = 0; climbed < contextParentClimbLimit; ++climbed) {
        ElementRef parent = AX::bound(AX::copyElement(*current, "AXParent"));
        if (!parent) break;
        if (role(*parent) == "AXWindow") break; // a window is never the container
        if (subrole(*parent) == "AXLandmarkMain") return parent;
        if (boundedTextCount(desktop, parent, deadline) == contextTextNodeThreshold) return parent;
        current = std::move(parent);
    }
    return element;
}

AccessibilityContext::CollectMetrics
AccessibilityContext::collectContext(Desktop& desktop, const ElementRef& focused, int maxChars) {
    CollectMetrics metrics;
    if (!focused) return metrics;
    const double start = desktop.now();
    ElementRef container = conversationContainer(desktop, focused);
    metrics.containerIsFocused = sameElement(container, focused);
    metrics.containerRole = role(*container).value_or("-");
    int visited = 0;
    auto blocks = collectBlocks(desktop, container, focused, visited);
    metrics.context = ContextAssembler::assemble(blocks, metrics.containerIsFocused,
                                                 ContextAssembler::Config{maxChars, quoteMarkers()});
    metrics.nodesVisited = visited;
    metrics.elapsedMilliseconds = (desktop.now() - start) * 1000;
    return metrics;
}

std::optional<std::string> AccessibilityContext::collectCurrentContext(Desktop& desktop, int maxChars) {
    ElementRef focused = AX::focusedElement(desktop);
    if (!focused) return std::nullopt;
    return collectContext(desktop, focused, maxChars).context;
}

std::optional<std::string> AccessibilityContext::focusFingerprint(Desktop& desktop) {
    ElementRef focused = AX::focusedElement(desktop);
    if (!focused) return std::nullopt;
    const int32_t pid = focused->pid().value_or(0);
    ElementRef container = conversationContainer(desktop, focused);
    const std::string where = frameText(AX::frame(*container));

    std::vector<ElementRef> stack{container};
    std::string text;
    int budget = fingerprintBudget;
    const double start = desktop.now();
    while (!stack.empty()) {
        ElementRef e = std::move(stack.back());
        stack.pop_back();
        if (budget == 0 || text::graphemeCount(text) >= fingerprintGraphemes ||
            desktop.now() - start > fingerprintSeconds)
            break;
        // The user's own typing never enters the key, so typing does not change the view's key.
        if (sameElement(e, focused)) {
            --budget;
            continue;
        }
        auto r = role(*e);
        if (isSecureSubrole(subrole(*e))) {
            --budget;
            continue;
        }
        if (auto value = contributingValue(*e, r))
            text += text::prefixGraphemes(*value, fingerprintGraphemes);
        auto kids = children(*e);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(std::move(*it));
        --budget;
    }
    return std::to_string(pid) + "|" + where + "|" + text::prefixGraphemes(text, fingerprintGraphemes);
}

AccessibilityContext::CollectMetrics AccessibilityContext::surroundingContextMeasured(int maxChars) {
    ElementRef focused = AX::focusedElement(desktop_);
    if (!focused) return CollectMetrics{};
    return collectContext(desktop_, focused, maxChars);
}

std::vector<std::string> AccessibilityContext::surroundingContextRawBlocks(int /*maxChars*/) {
    ElementRef focused = AX::focusedElement(desktop_);
    if (!focused) return {};
    ElementRef container = conversationContainer(desktop_, focused);
    int visited = 0;
    std::vector<std::string> out;
    for (auto& b : collectBlocks(desktop_, container, focused, visited))
        out.push_back(b.insideFocusedField ? "[F] " + b.text : std::move(b.text));
    return out;
}

std::optional<std::string> AccessibilityContext::surroundingContext(int maxChars) {
    return collectCurrentContext(desktop_, maxChars);
}

} // namespace corvel
