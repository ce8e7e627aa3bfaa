// Two diagnostic reports of what surrounds the focused field: every text block of its window with
// its place relative to the field, and the field's ancestors with the amount of text below each.
// Produced on demand for the spike capture; bounded like the collection, and no secure field or
// anything below one is read.
#include "AccessibilityKit/AccessibilityContext.hpp"

#include "SurroundingContextWalk.hpp"

#include <algorithm>
#include <cstdio>
#include <deque>

namespace corvel {
namespace {

using namespace contextwalk;

std::string format(const char* pattern, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, v);
    return buffer;
}

std::string offsetText(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? format("%.0f", *v) : "-";
}

std::string flag(const std::optional<bool>& v) {
    return v ? (*v ? "Y" : "N") : "-";
}

std::string yesNo(bool b) {
    return b ? "Y" : "N";
}

std::optional<std::string> frontmostBundleID(Desktop& desktop) {
    auto app = desktop.frontmostApplication();
    return app ? app->bundleID : std::nullopt;
}

// The element's window: its "AXWindow" attribute, else the first "AXWindow" among 20 ancestors.
ElementRef enclosingWindow(const ElementRef& element) {
    if (ElementRef w = AX::copyElement(*element, "AXWindow")) return AX::bound(w);
    ElementRef current = element;
    for (int i = 0; i < AccessibilityContext::reportWindowSearchLimit; ++i) {
        ElementRef parent = AX::copyElement(*current, "AXParent");
        if (!parent) return nullptr;
        if (role(*parent) == "AXWindow") return AX::bound(parent);
        current = AX::bound(parent);
    }
    return nullptr;
}

struct TextCount {
    int count = 0;
    int64_t chars = 0;
    bool truncated = false;
};

// Breadth first from the element, at most 600 elements, until 0.2 s after `since`.
TextCount countTextDescendants(Desktop& desktop, const ElementRef& element, double since) {
    TextCount result;
    std::deque<ElementRef> queue{element};
    int taken = 0;
    while (!queue.empty()) {
        if (taken >= AccessibilityContext::reportCountBudget ||
            desktop.now() - since > AccessibilityContext::reportSeconds)
            break;
        ElementRef e = std::move(queue.front());
        queue.pop_front();
        ++taken;
        auto r = role(*e);
        if (isSecureSubrole(subrole(*e))) continue;
        if (auto value = contributingValue(*e, r)) {
            ++result.count;
            result.chars += static_cast<int64_t>(text::utf16Length(*value));
        }
        for (auto& k : children(*e))
            queue.push_back(std::move(k));
    }
    result.truncated = !queue.empty();
    return result;
}

std::string snippet(const std::string& value) {
    std::string s = text::replaceAll(value, "\n", "\u23CE");
    if (text::graphemeCount(s) > AccessibilityContext::reportSnippetGraphemes)
        return text::prefixGraphemes(s, AccessibilityContext::reportSnippetGraphemes) + "\u2026";
    return s;
}

} // namespace

std::string AccessibilityContext::describe(const std::optional<Rect>& frame) {
    if (!frame) return "-";
    auto x = wholePart(frame->minX()), y = wholePart(frame->minY());
    auto w = wholePart(frame->width), h = wholePart(frame->height);
    if (!x || !y || !w || !h) return "-";
    return "(" + std::to_string(*x) + "," + std::to_string(*y) + " " + std::to_string(*w) + "x" +
           std::to_string(*h) + ")";
}

AccessibilityContext::ContextReport AccessibilityContext::surroundingContextReport() {
    ContextReport report;
    const double start = desktop_.now();
    report.appBundleID = frontmostBundleID(desktop_);
    ElementRef focused = AX::focusedElement(desktop_);
    if (!focused) {
        report.elapsedMilliseconds = (desktop_.now() - start) * 1000;
        return report;
    }
    report.focusedRole = role(*focused);
    report.focusedFrame = AX::frame(*focused);
    // A secure focused field is treated like any secure field: nothing below it is read.
    const bool focusedIsSecure = isSecureSubrole(subrole(*focused));
    ElementRef window = enclosingWindow(focused);
    if (!window) window = focused;
    report.windowFound = !sameElement(window, focused);

    std::deque<std::pair<ElementRef, bool>> queue{{window, false}};
    int visited = 0;
    for (;;) {
        if (visited >= reportWalkBudget || desktop_.now() - start > reportSeconds) {
            report.truncated = true;
            break;
        }
        auto [e, inside] = std::move(queue.front());
        queue.pop_front();
        ++visited;
        const bool isFocused = sameElement(e, focused);
        bool skipChildren = isFocused && focusedIsSecure;
        if (!isFocused) {
            auto r = role(*e);
            if (isSecureSubrole(subrole(*e))) {
                skipChildren = true;
            } else if (auto value = contributingValue(*e, r)) {
                ContextBlock block;
                block.role = *r;
                block.charCount = static_cast<int64_t>(text::utf16Length(*value));
                block.frame = AX::frame(*e);
                if (block.frame && report.focusedFrame) {
                    const Rect& b = *block.frame;
                    const Rect& f = *report.focusedFrame;
                    block.verticalOffset = b.midY() - f.midY();
                    block.horizontalOffset = b.midX() - f.midX();
                    block.overlapsFieldColumn = b.maxX() > f.minX() && b.minX() < f.maxX();
                }
                block.insideFocusedField = inside;
                block.text = std::move(*value);
                report.blocks.push_back(std::move(block));
                if (report.blocks.size() >= reportBlockLimit) {
                    report.truncated = true;
                    break;
                }
            }
        }
        if (!skipChildren)
            for (auto& k : children(*e))
                queue.emplace_back(std::move(k), inside || isFocused);
        if (queue.empty()) break;
    }
    report.nodesVisited = visited;
    report.elapsedMilliseconds = (desktop_.now() - start) * 1000;
    return report;
}

AccessibilityContext::AncestorReport AccessibilityContext::ancestorContainerReport() {
    AncestorReport report;
    const double start = desktop_.now();
    report.appBundleID = frontmostBundleID(desktop_);
    ElementRef focused = AX::focusedElement(desktop_);
    if (!focused) return report;
    std::vector<ElementRef> chain{focused};
    for (int i = 0; i < reportAncestorLimit; ++i) {
        ElementRef parent = AX::copyElement(*chain.back(), "AXParent");
        if (!parent) break;
        chain.push_back(AX::bound(parent));
        if (role(*chain.back()) == "AXApplication") break;
    }
    for (size_t depth = 0; depth < chain.size(); ++depth) {
        if (desktop_.now() - start > reportSeconds) break;
        Element& e = *chain[depth];
        AncestorInfo info;
        info.depth = static_cast<int>(depth);
        info.role = role(e).value_or("-");
        info.subrole = subrole(e);
        TextCount count = countTextDescendants(desktop_, chain[depth], start);
        info.textNodeCount = count.count;
        info.textCharTotal = count.chars;
        info.countTruncated = count.truncated;
        info.frame = AX::frame(e);
        report.ancestors.push_back(std::move(info));
    }
    report.elapsedMilliseconds = (desktop_.now() - start) * 1000;
    return report;
}

std::vector<AccessibilityContext::ContextBlock> AccessibilityContext::ContextReport::nearestFirst() const {
    std::vector<ContextBlock> sorted = blocks;
    std::stable_sort(sorted.begin(), sorted.end(), [](const ContextBlock& a, const ContextBlock& b) {
        if (!a.verticalOffset || !b.verticalOffset) return a.verticalOffset.has_value() && !b.verticalOffset;
        return std::fabs(*a.verticalOffset) < std::fabs(*b.verticalOffset);
    });
    return sorted;
}

std::string AccessibilityContext::ContextReport::header() const {
    return std::string("window=") + (windowFound ? "true" : "false") +
           " focusedRole=" + focusedRole.value_or("-") + " focusedFrame=" + describe(focusedFrame) +
           " nodes=" + std::to_string(nodesVisited) + " blocks=" + std::to_string(blocks.size()) +
           " truncated=" + (truncated ? "true" : "false") +
           " elapsed=" + format("%.1f", elapsedMilliseconds) + "ms";
}

std::string AccessibilityContext::ContextReport::shapeSummary() const {
    std::vector<std::string> lines{header()};
    auto nearest = nearestFirst();
    for (size_t i = 0; i < nearest.size() && i < reportShownBlocks; ++i) {
        const ContextBlock& b = nearest[i];
        lines.push_back("  [" + std::to_string(i) + "] " + b.role + " len=" + std::to_string(b.charCount) +
                        " frame=" + describe(b.frame) + " dy=" + offsetText(b.verticalOffset) +
                        " col=" + flag(b.overlapsFieldColumn) + " inField=" + yesNo(b.insideFocusedField));
    }
    return text::join(lines, "\n");
}

std::string AccessibilityContext::ContextReport::textDump() const {
    std::vector<std::string> lines{header()};
    auto nearest = nearestFirst();
    for (size_t i = 0; i < nearest.size() && i < reportShownBlocks; ++i) {
        const ContextBlock& b = nearest[i];
        lines.push_back("  [" + std::to_string(i) + "] " + b.role + " len=" + std::to_string(b.charCount) +
                        " dy=" + offsetText(b.verticalOffset) + " dx=" + offsetText(b.horizontalOffset) +
                        " col=" + flag(b.overlapsFieldColumn) + " inField=" + yesNo(b.insideFocusedField) +
                        " text=\u201C" + snippet(b.text) + "\u201D");
    }
    return text::join(lines, "\n");
}

std::string AccessibilityContext::AncestorReport::summary() const {
    std::vector<std::string> lines{
        "ancestors (0=focused \u2192 up) elapsed=" + format("%.1f", elapsedMilliseconds) + "ms:"};
    for (const AncestorInfo& a : ancestors)
        lines.push_back("  [" + std::to_string(a.depth) + "] " + a.role + " sub=" + a.subrole.value_or("-") +
                        " frame=" + describe(a.frame) + " textNodes=" + std::to_string(a.textNodeCount) +
                        (a.countTruncated ? "+" : "") + " chars=" + std::to_string(a.textCharTotal));
    return text::join(lines, "\n");
}

} // namespace corvel
