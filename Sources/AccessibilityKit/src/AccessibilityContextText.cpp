// Text, caret and font of the focused field: turns the many partial or wrong answers apps give
// into a reading whose caret is either trusted or marked as not read.
#include "AccessibilityKit/AccessibilityContext.hpp"

#include "AccessibilityKit/CaretCorrections.hpp"
#include "AccessibilityKit/CaretGeometry.hpp"
#include "Platform/ScreenCoordinates.hpp"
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

std::optional<AccessibilityContext::NearCaret> AccessibilityContext::textNearCaret(const ElementRef& element) {
    if (!readsNearCaret_) return std::nullopt;
    const auto count = AX::copyNumber(*element, "AXNumberOfCharacters");
    if (!count || !std::isfinite(*count) || *count <= static_cast<double>(nearCaretMaxBefore + nearCaretAfter) ||
        *count > 1e12)
        return std::nullopt;
    const auto length = static_cast<int64_t>(*count);
    const auto selection = AX::copyRange(*element, "AXSelectedTextRange");
    if (!selection || selection->location < 0 || selection->length < 0 || selection->end() > length)
        return std::nullopt;
    const int64_t caret = selection->location;
    const bool sameField = nearCaretElement_ && sameElement(nearCaretElement_, element);
    const int64_t before = caret - nearCaretStart_;
    int64_t start = sameField && before >= 0 && before <= nearCaretMaxBefore &&
                            (before >= nearCaretMinBefore || nearCaretStart_ == 0)
                        ? nearCaretStart_
                        : std::max<int64_t>(0, caret - nearCaretBefore);
    int64_t end = std::min(length, selection->end() + nearCaretAfter);
    auto read = [&](int64_t from, int64_t to) -> std::optional<std::string> {
        auto answer = AX::param(*element, "AXStringForRange", TextRange{from, to - from});
        const std::string* text = answer ? answer->string() : nullptr;
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    // Apps answer a range that cuts a character outside the BMP in two differently (widened to
    // the whole character, narrowed, or with half of it replaced): a text whose length is off or
    // whose first or last character may be such a piece has its ends checked, and an end that
    // falls inside a character moves past it.
    auto doubtful = [](char32_t c) { return c > 0xFFFF || c == 0xFFFD; };
    auto splitsCharacter = [&](int64_t at) {
        if (at <= 0 || at >= length) return false;
        auto around = read(at - 1, at + 1);
        if (!around) return false;
        const std::u32string scalars = text::toScalars(*around);
        return scalars.size() == 1 && scalars.front() > 0xFFFF;
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto text = read(start, end);
        if (!text) return std::nullopt;
        const std::u32string scalars = text::toScalars(*text);
        const bool exact = utf16Length(*text) == end - start &&
                           (scalars.empty() || (!doubtful(scalars.front()) && !doubtful(scalars.back())));
        if (exact || (attempt == 1 && utf16Length(*text) == end - start)) {
            nearCaretElement_ = element;
            nearCaretStart_ = start;
            return NearCaret{std::move(*text), start, end == length, *selection};
        }
        if (attempt == 1) break;
        if (splitsCharacter(start)) ++start;
        if (splitsCharacter(end)) ++end;
    }
    return std::nullopt;
}

AccessibilityContext::TextReading
AccessibilityContext::readTextAndCaret(const ElementRef& element, const std::optional<std::string>& value,
                                       const FontSource& font, const std::optional<std::string>& bundleID,
                                       const NearCaret* nearCaret) {
    TextReading r;
    r.fullText = value.value_or(std::string());
    if (nearCaret) {
        r.textStart = nearCaret->start;
        r.reachesEnd = nearCaret->reachesEnd;
    }
    if (auto raw = AX::copyRaw(*element, "AXFrame")) r.elementFrame = raw->rect();
    if (!font.probe) {
        r.fontSize = font.size;
        r.fontName = font.name;
    }
    auto selection = nearCaret ? std::optional<TextRange>(nearCaret->selection)
                               : AX::copyRange(*element, "AXSelectedTextRange");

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

    if (r.caretRect && !r.caretFromMarker) {
        // Lines of a field with room for more than one: where they start, and where they are.
        if (r.elementFrame &&
            r.elementFrame->height >= CaretGeometry::linesForMultiLine * r.caretRect->height) {
            r.textLeft = caretLineLeft(*element, r);
            correctStackedParagraphs(element, r);
        }
        correctReportedBoxes(element, bundleID, r);
    }
    if (r.caretRect && r.elementFrame) {
        // A paragraph of a text box whose text is centred or right-aligned (a slide's title)
        // reports its frame as wide as its text but at the box's left edge, while its characters
        // are where they are drawn: the box around it, when it holds both, is the field. On a
        // slide that box is the field in any case: a paragraph's frame there is as wide as its
        // longest line, so a caret on a shorter line, or at the end of a left-aligned one, is
        // bounded by nothing the ghost could stop at.
        const bool plausible =
            CaretGeometry::isPlausibleCaret(*r.caretRect, r.elementFrame, desktop_.screens());
        const bool office = CaretCorrections::forHost(bundleID) == CaretCorrections::Rule::belowNativeMenuBar;
        if (!plausible || office)
            if (auto box = textBoxAround(element, r, plausible)) {
                if (debugLog())
                    AX::log(plausible
                                ? "caret: the paragraph lies in a slide's text box; using the box's frame"
                                : "caret: the paragraph's frame is not where its text is; using its box's");
                r.elementFrame = box;
                const std::u16string units = text::toUtf16(r.fullText);
                const auto caret = static_cast<size_t>(
                    std::clamp<int64_t>(r.cursorOffset - r.textStart, 0, static_cast<int64_t>(units.size())));
                // The character before the caret, unless that ends the paragraph before the caret's.
                const bool before = caret > 0 && units[caret - 1] != u'\n';
                if (before || caret < units.size()) {
                    const int64_t at = r.textStart + static_cast<int64_t>(before ? caret - 1 : caret);
                    const auto alignment = AX::textAlignment(*element, {at, 1});
                    r.centredOrRightAligned = alignment == "center" || alignment == "right";
                }
            }
    }
    if (r.caretRect && !CaretGeometry::isPlausibleCaret(*r.caretRect, r.elementFrame, desktop_.screens())) {
        if (debugLog())
            AX::log("caret: box at " + wholeNumber(r.caretRect->x) + "," + wholeNumber(r.caretRect->y) + " " +
                    wholeNumber(r.caretRect->width) + "x" + wholeNumber(r.caretRect->height) + " is not plausible for the field at " +
                    (r.elementFrame ? wholeNumber(r.elementFrame->x) + "," + wholeNumber(r.elementFrame->y) + " " +
                                          wholeNumber(r.elementFrame->width) + "x" + wholeNumber(r.elementFrame->height)
                                    : std::string("-")));
        r.caretRect.reset();
        r.textLeft.reset();
    }
    // Only a field that reports its font size is drawn by it: the glyphs' box tells the rest.
    if (r.caretRect && !r.caretFromMarker && r.fontSize) r.typedRun = typedRunBeforeCaret(*element, r);
    if (!r.caretRect && r.elementFrame) {
        // With no usable box the caret is known to be at the field's start only when no text
        // comes before it; anywhere else a ghost would be drawn far from it.
        if (r.cursorOffset <= 0 || r.fullText.empty())
            r.caretRect = CaretGeometry::fallbackCaret(*r.elementFrame);
        else
            logOnce("caret: the field reports no usable box for its text, so no ghost is placed after it");
    }

    if (r.caretIsKnown && r.caretFromMarker && r.reachesEnd) {
        // Some web views report the selection a few keys late while their markers are current.
        const int64_t textEnd = r.textStart + utf16Length(r.fullText);
        int64_t valueSuffix = textEnd - r.cursorOffset;
        if (valueSuffix >= 1) {
            if (auto markerSuffix = AX::markerSuffix(desktop_, element, {})) {
                int64_t markerLength = utf16Length(*markerSuffix);
                if (markerLength < valueSuffix) {
                    int64_t corrected = textEnd - markerLength;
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
        // The caret line's first character, or the caret itself on an empty line. A text that
        // starts inside the field must hold the line's start.
        const std::u16string units = text::toUtf16(r.fullText);
        const auto caret = static_cast<size_t>(
            std::clamp<int64_t>(r.cursorOffset - r.textStart, 0, static_cast<int64_t>(units.size())));
        const size_t lineBreak = caret == 0 ? std::u16string::npos : units.rfind(u'\n', caret - 1);
        if (lineBreak == std::u16string::npos && r.textStart > 0) return;
        const auto lineStart = static_cast<int64_t>(lineBreak == std::u16string::npos ? 0 : lineBreak + 1);
        const int64_t length = static_cast<size_t>(lineStart) < caret ? 1 : 0;
        auto box = AX::boundsForRange(*element, {r.textStart + lineStart, length});
        if (!box) return;
        if (auto dx = CaretCorrections::lineStartOffset(*box, *r.elementFrame)) {
            r.caretRect->x -= *dx;
            if (r.textLeft) *r.textLeft -= *dx;
            if (debugLog()) AX::log("caret: boxes reported " + wholeNumber(*dx) + " px right of the text");
        }
        return;
    }
    case CaretCorrections::Rule::belowNativeMenuBar: {
        if (!menuBarOffsetElement_ || !sameElement(menuBarOffsetElement_, element)) {
            const CaretCorrections::MenuBarOffset measured = CaretCorrections::menuBarOffset(*element);
            // An unfinished measurement is not kept: the next reading asks again.
            menuBarOffsetElement_ = measured.measured ? element : nullptr;
            menuBarOffset_ = measured.offset;
            if (debugLog() && menuBarOffset_)
                AX::log("caret: boxes reported " + wholeNumber(*menuBarOffset_) + " px above the drawing");
            if (debugLog() && !measured.measured)
                AX::log("caret: the app left the menu-bar offset unmeasured; it is measured again next time");
        }
        if (!menuBarOffset_) return;
        r.caretRect->y += *menuBarOffset_;
        if (r.elementFrame) r.elementFrame->y += *menuBarOffset_;
        return;
    }
    }
}

std::optional<Rect> AccessibilityContext::textBoxAround(const ElementRef& element, const TextReading& r,
                                                        bool onlyOnASlide) {
    // A paragraph known to lie elsewhere is not asked again.
    const bool known = slideParagraph_ && sameElement(slideParagraph_, element);
    if (onlyOnASlide && known && !slideParagraphOnSlide_) return std::nullopt;
    ElementRef parent = AX::copyElement(*element, "AXParent");
    if (!parent || AX::copyString(*parent, "AXRole") == std::optional<std::string>("AXWindow"))
        return std::nullopt;
    if (onlyOnASlide) {
        if (!known) {
            ElementRef view = AX::copyElement(*parent, "AXParent");
            if (!view) return std::nullopt; // unanswered: asked again next time
            slideParagraph_ = element;
            slideParagraphOnSlide_ =
                AX::copyString(*view, "AXSubrole") == std::optional<std::string>("AXDocumentPresentation");
        }
        if (!slideParagraphOnSlide_) return std::nullopt;
    }
    auto box = AX::frame(*parent);
    if (!box) return std::nullopt;
    // Moved as the paragraph's frame was by the corrections made to it.
    if (const auto reported = AX::frame(*element)) box->y += r.elementFrame->y - reported->y;
    if (!box->contains({r.elementFrame->midX(), r.elementFrame->midY()}) ||
        !box->contains({r.caretRect->midX(), r.caretRect->midY()}) ||
        !CaretGeometry::isPlausibleCaret(*r.caretRect, box, desktop_.screens()))
        return std::nullopt;
    return box;
}

std::optional<double> AccessibilityContext::caretLineLeft(Element& element, const TextReading& r) {
    const std::u16string units = text::toUtf16(r.fullText);
    const auto caret = static_cast<size_t>(
        std::clamp<int64_t>(r.cursorOffset - r.textStart, 0, static_cast<int64_t>(units.size())));
    if (caret == 0 && r.textStart == 0) return r.caretRect ? std::optional<double>(r.caretRect->x) : std::nullopt;
    if (caret == 0) return std::nullopt;
    // The line of the character before the caret, whose box placed it.
    const size_t at = caret - 1;
    const size_t lineBreak = at == 0 ? std::u16string::npos : units.rfind(u'\n', at - 1);
    // A line that starts before the text read near the caret has no known start.
    if (lineBreak == std::u16string::npos && r.textStart > 0) return std::nullopt;
    const size_t lineStart = lineBreak == std::u16string::npos ? 0 : lineBreak + 1;
    auto box = AX::boundsForRange(element, {r.textStart + static_cast<int64_t>(lineStart), 1});
    if (!box || !std::isfinite(box->x) || (box->x < 1 && box->y < 1)) return std::nullopt;
    return box->x;
}

std::optional<std::u16string> AccessibilityContext::textBeforeWindow(const ElementRef& element, int64_t start,
                                                                     std::u16string_view window) {
    // Kept while the field and the window's start stay and the window begins as it did: typing
    // near the caret, well inside the window, leaves the text before it as it was, and an edit
    // before the window shifts the window's text.
    constexpr size_t headUnits = 256;
    const std::u16string_view head = window.substr(0, headUnits);
    if (textBeforeWindow_ && sameElement(textBeforeWindow_->element, element) && textBeforeWindow_->start == start &&
        textBeforeWindow_->windowHead == head)
        return textBeforeWindow_->units;
    auto answer = AX::param(*element, "AXStringForRange", TextRange{0, start});
    const std::string* before = answer ? answer->string() : nullptr;
    if (!before || utf16Length(*before) != start) return std::nullopt;
    textBeforeWindow_ = TextBeforeWindow{element, start, std::u16string(head), text::toUtf16(*before)};
    return textBeforeWindow_->units;
}

void AccessibilityContext::correctStackedParagraphs(const ElementRef& element, TextReading& r) {
    // At most this many boxes are asked for the paragraphs above the caret's in one reading.
    constexpr int maxWrapQueries = 64;
    if (!r.elementFrame || !r.caretRect) return;
    const Rect field = *r.elementFrame;
    // Offsets below count from the field's start; a long field read near its caret holds only a
    // window of its text, and the text before it is read once the field is known to stack.
    std::u16string units = text::toUtf16(r.fullText);
    if (units.empty()) return;
    const auto windowStart = static_cast<size_t>(std::max<int64_t>(0, r.textStart));
    const bool known = stackedParagraphs_ && sameElement(stackedParagraphs_->element, element);
    if (known && !stackedParagraphs_->stacked) return;
    const size_t breakInWindow = units.find(u'\n');
    const size_t firstBreak = breakInWindow == std::u16string::npos ? breakInWindow : windowStart + breakInWindow;

    // The paragraph of the character whose box placed the caret (the one before it, when there is one).
    const auto caret = static_cast<size_t>(
        std::clamp<int64_t>(r.cursorOffset, 0, static_cast<int64_t>(windowStart + units.size())));
    const size_t at = caret > 0 ? caret - 1 : 0;
    const size_t lastBreakInWindow =
        at <= windowStart ? std::u16string::npos : units.rfind(u'\n', at - 1 - windowStart);
    // A window that holds no line break before the caret leaves its paragraph's start unknown
    // until the text before the window is read.
    std::optional<size_t> paragraphStart;
    if (lastBreakInWindow != std::u16string::npos)
        paragraphStart = windowStart + lastBreakInWindow + 1;
    else if (windowStart == 0)
        paragraphStart = 0;

    auto first = AX::boundsForRange(*element, {0, 1});
    if (!first) return;
    if (!known && firstBreak == std::u16string::npos) {
        // One paragraph: only its look tells, and it is not kept as the field's verdict.
        if (windowStart == 0 && CaretCorrections::looksLikeStackedFirstParagraph(*first, field)) {
            CaretCorrections::StackedParagraphs layout;
            layout.field = field;
            layout.paragraphTop = first->y;
            layout.lineHeight = first->height;
            layout.leftInset = first->x - field.x;
            r.caretRect->y += CaretCorrections::stackedParagraphsOffset(layout);
        }
        return;
    }
    if (!known) {
        // Another paragraph's first character: the caret's, or else the second paragraph's (in
        // a window, the first one it holds).
        const size_t other = paragraphStart && *paragraphStart > 0 ? *paragraphStart : firstBreak + 1;
        if (other >= windowStart + units.size()) return;
        auto box = AX::boundsForRange(*element, {static_cast<int64_t>(other), 1});
        if (!box) return;
        StackedParagraphsCache fresh;
        fresh.element = element;
        fresh.stacked = CaretCorrections::reportsStackedParagraphs(*first, *box);
        stackedParagraphs_ = std::move(fresh);
        if (!stackedParagraphs_->stacked) return;
        logOnce("caret: the field reports every paragraph at its first paragraph's height");
    }
    if (windowStart > 0) {
        auto before = textBeforeWindow(element, static_cast<int64_t>(windowStart), units);
        if (!before) return;
        units.insert(0, *before);
        if (!paragraphStart) {
            const size_t lastBreak = at == 0 ? std::u16string::npos : units.rfind(u'\n', at - 1);
            paragraphStart = lastBreak == std::u16string::npos ? 0 : lastBreak + 1;
        }
    }

    StackedParagraphsCache& cache = *stackedParagraphs_;
    const double leftInset = first->x - field.x;
    const size_t caretParagraph = *paragraphStart;
    std::u16string above = units.substr(0, caretParagraph);
    if (cache.textAbove != above || cache.fieldWidth != field.width) {
        cache.wrapsAbove.clear();
        int queries = 0;
        for (size_t start = 0; start < caretParagraph;) {
            const size_t end = std::min(units.find(u'\n', start), caretParagraph - 1);
            double wrap = 0;
            if (end > start && queries < maxWrapQueries &&
                CaretCorrections::mayWrap(static_cast<int64_t>(end - start), first->height, field,
                                          leftInset)) {
                ++queries;
                if (auto last = AX::boundsForRange(*element, {static_cast<int64_t>(end - 1), 1}))
                    wrap = std::max(0.0, last->y - first->y);
            }
            cache.wrapsAbove.push_back(wrap);
            start = end + 1;
        }
        cache.textAbove = std::move(above);
        cache.fieldWidth = field.width;
    }
    CaretCorrections::StackedParagraphs layout;
    layout.field = field;
    layout.paragraphTop = first->y;
    layout.lineHeight = first->height;
    layout.leftInset = leftInset;
    layout.wrapsAbove = cache.wrapsAbove;
    const double dy = CaretCorrections::stackedParagraphsOffset(layout);
    if (!std::isfinite(dy) || dy == 0) return;
    // A field whose every box stands in one place but whose lines are not laid out so (the move
    // would take the caret out of the field) keeps its box.
    Rect moved = *r.caretRect;
    moved.y += dy;
    if (!CaretGeometry::isPlausibleCaret(moved, r.elementFrame, desktop_.screens())) {
        logOnce("caret: moving the caret down to its paragraph would take it out of the field; its box is kept");
        return;
    }
    r.caretRect->y += dy;
    if (debugLog())
        AX::log("caret: paragraph " + std::to_string(cache.wrapsAbove.size()) + " drawn " + wholeNumber(dy) +
                " px below its reported line");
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

std::optional<TypedRun> AccessibilityContext::typedRunBeforeCaret(Element& element, const TextReading& r) {
    // Enough characters that a pixel of rounding in their box is a small part of its width.
    constexpr size_t longestRun = 40, shortestRun = 3;
    const int64_t caretInText = r.cursorOffset - r.textStart;
    if (!r.caretRect || caretInText <= 0) return std::nullopt;
    std::string_view before =
        std::string_view(r.fullText).substr(0, text::byteOffsetForUtf16(r.fullText, caretInText));
    // A tab's width depends on where it stands; a line break ends the caret's line.
    if (const size_t cut = before.find_last_of("\t\n\r\f\v"); cut != std::string_view::npos)
        before.remove_prefix(cut + 1);
    if (const size_t units = text::utf16Length(before); units > longestRun) {
        size_t start = text::byteOffsetForUtf16(before, static_cast<int64_t>(units - longestRun));
        while (start < before.size() && !text::isGraphemeBoundary(before, start))
            ++start;
        before.remove_prefix(start);
    }
    const auto units = static_cast<int64_t>(text::utf16Length(before));
    if (units < static_cast<int64_t>(shortestRun) || text::trimmed(before).empty()) return std::nullopt;
    const std::optional<Rect> box = AX::boundsForRange(element, {r.cursorOffset - units, units});
    if (!box || !isFinite(*box) || !(box->width > 0 && box->height > 0)) {
        if (debugLog()) AX::log("typedRun: no box for the " + std::to_string(units) + " units before the caret");
        return std::nullopt;
    }
    // A run that wraps onto another line, or a box the field reports elsewhere, says nothing of
    // the caret's line.
    const Rect& caret = *r.caretRect;
    const double slack = std::max(2.0, caret.height * 0.25);
    if (box->midY() < caret.minY() || box->midY() > caret.maxY() || box->height > caret.height * 1.5 ||
        std::fabs(box->maxX() - caret.minX()) > slack) {
        if (debugLog())
            AX::log("typedRun: the box " + rectText(*box) + " of the " + std::to_string(units) +
                    " units before the caret is not on its line at " + rectText(caret));
        return std::nullopt;
    }
    return TypedRun{std::string(before), *box};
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
