// The shadow-text adapter of the meeting app's chat editor: key and click replay, undo history,
// and a fixed caret model of the editor's bottom-anchored text box.
#include "Coordinator/ZoomTextSurfaceAdapter.hpp"

#include "Coordinator/CoordinatorPorts.hpp"
#include "CoreModel/ZoomApps.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

namespace {

bool has(uint64_t flags, uint64_t mask) {
    return (flags & mask) != 0;
}

bool isArrow(uint16_t code) {
    return code == vk::leftArrow || code == vk::rightArrow || code == vk::downArrow ||
           code == vk::upArrow;
}

std::string whole(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18) return "?";
    return std::to_string(static_cast<long long>(v));
}

std::string pointText(Point p) {
    return "(" + whole(p.x) + "," + whole(p.y) + ")";
}

// Byte position of the last character boundary at or before a UTF-16 offset.
size_t boundary(const std::string& s, int64_t utf16Offset) {
    const int64_t length = static_cast<int64_t>(text::utf16Length(s));
    const int64_t n = std::clamp<int64_t>(utf16Offset, 0, length);
    return text::graphemeBoundaryAtOrBefore(s, text::byteOffsetForUtf16(s, n));
}

int64_t utf16At(const std::string& s, size_t byte) {
    return static_cast<int64_t>(text::utf16OffsetForByte(s, byte));
}

// Byte boundaries before and after a character boundary.
size_t previousBoundary(const std::string& s, size_t p) {
    if (p == 0) return 0;
    return text::graphemeBoundaryAtOrBefore(s, p - 1);
}

size_t nextBoundary(const std::string& s, size_t p) {
    if (p >= s.size()) return s.size();
    auto bounds = text::graphemeBoundaries(s);
    auto it = std::upper_bound(bounds.begin(), bounds.end(), p);
    return it == bounds.end() ? s.size() : *it;
}

bool isSpaceAt(const std::string& s, size_t from) {
    size_t i = from;
    return text::isWhitespace(text::nextScalar(s, i));
}

void insertAt(std::string& s, int64_t& cursor, const std::string& inserted) {
    const size_t p = boundary(s, cursor);
    const int64_t before = utf16At(s, p);
    s.insert(p, inserted);
    cursor = before + static_cast<int64_t>(text::utf16Length(inserted));
}

void deleteBefore(std::string& s, int64_t& cursor, int64_t count) {
    if (count <= 0) return;
    const size_t p = boundary(s, cursor);
    size_t q = p;
    for (int64_t i = 0; i < count && q > 0; ++i)
        q = previousBoundary(s, q);
    s.erase(q, p - q);
    cursor = utf16At(s, q);
}

void deleteAfter(std::string& s, int64_t cursor) {
    const size_t p = boundary(s, cursor);
    if (p >= s.size()) return;
    s.erase(p, nextBoundary(s, p) - p);
}

} // namespace

ZoomTextSurfaceAdapter::ZoomTextSurfaceAdapter(Measure measure) : measure_(std::move(measure)) {}

std::optional<std::string> ZoomTextSurfaceAdapter::shadowText() const {
    return shadow_ ? std::optional<std::string>(shadow_->text) : std::nullopt;
}
std::optional<int64_t> ZoomTextSurfaceAdapter::shadowCursor() const {
    return shadow_ ? std::optional<int64_t>(shadow_->cursorOffset) : std::nullopt;
}
std::optional<Point> ZoomTextSurfaceAdapter::shadowAnchor() const {
    return shadow_ ? std::optional<Point>(shadow_->anchor) : std::nullopt;
}

bool ZoomTextSurfaceAdapter::serves(const std::string& identifier) {
    if (!ZoomApps::isZoom(std::string_view(identifier))) return false;
    bundleIdentifier_ = identifier;
    return true;
}

bool ZoomTextSurfaceAdapter::handleGlobalShortcut(uint16_t keyCode, uint64_t flags) {
    // The client's own screenshot key (Alt+Shift+T): the next mouse-down starts the selection of
    // the area to capture, not a click in the editor.
    if ((flags & modifier::chordMask) == (modifier::option | modifier::shift) && keyCode == vk::t) {
        preserveNextMouseDown_ = true;
        return true;
    }
    return false;
}

bool ZoomTextSurfaceAdapter::consumePreservedMouseDown() {
    if (!preserveNextMouseDown_) return false;
    preserveNextMouseDown_ = false;
    return true;
}

Point ZoomTextSurfaceAdapter::defaultAnchor(const Rect& frame) {
    return Point{std::max(frame.minX(), frame.maxX() - editorWidthLimit) + anchorInset,
                 frame.minY() + frame.height * anchorHeightRatio};
}

bool ZoomTextSurfaceAdapter::isEligibleClick(Point point, const Rect& frame) {
    return frame.contains(point) && point.y >= frame.minY() + frame.height * clickZoneRatio;
}

void ZoomTextSurfaceAdapter::markUncertain(const std::string& reason) {
    replacesSelectionOnNextEdit_ = false;
    isSynchronized_ = false;
    clog("zoomAdapter: suspended — " + reason);
}

void ZoomTextSurfaceAdapter::recordMutation(const Shadow& shadow) {
    undoStack_.push_back(Snapshot{shadow.text, shadow.cursorOffset});
    if (undoStack_.size() > undoLimit) undoStack_.erase(undoStack_.begin(), undoStack_.end() - undoLimit);
    redoStack_.clear();
}

void ZoomTextSurfaceAdapter::applyUndo(Shadow& shadow, bool isRedo) {
    auto& source = isRedo ? redoStack_ : undoStack_;
    auto& other = isRedo ? undoStack_ : redoStack_;
    if (source.empty()) {
        markUncertain(isRedo ? "Redo history was unavailable" : "Undo history was unavailable");
        return;
    }
    Snapshot entry = source.back();
    source.pop_back();
    other.push_back(Snapshot{shadow.text, shadow.cursorOffset});
    shadow.text = entry.text;
    shadow.cursorOffset = entry.cursorOffset;
    replacesSelectionOnNextEdit_ = false;
    isSynchronized_ = true;
}

void ZoomTextSurfaceAdapter::logOnce(const std::string& key, const std::string& message) {
    if (loggedDiagnostics_.insert(key).second) clog(message);
}

void ZoomTextSurfaceAdapter::handleKey(uint16_t keyCode, uint64_t flags, const std::string& typedText,
                                       const std::optional<std::string>& clipboardText,
                                       const std::optional<Rect>& windowFrame) {
    // The editor's own chords: Ctrl for the edit commands and for moving or deleting by word,
    // Home and End for the line.
    const bool control = has(flags, modifier::control);
    if (keyCode == vk::a && control) {
        replacesSelectionOnNextEdit_ = true;
        clog("zoomAdapter: armed replacement after Select All");
        return;
    }
    const bool isRedo = control && (keyCode == vk::y || (keyCode == vk::z && has(flags, modifier::shift)));
    const bool isUndo = isRedo || (control && keyCode == vk::z);
    const bool isCut = control && keyCode == vk::x;
    const bool isPaste = control && keyCode == vk::v;

    if (!shadow_) {
        if (!windowFrame || (typedText.empty() && !(isPaste && clipboardText))) return;
        shadow_ = Shadow{defaultAnchor(*windowFrame), "", 0, windowFrame};
        isSynchronized_ = true;
        clog("zoomAdapter: initialized from keyboard at " + pointText(shadow_->anchor));
    }

    Shadow w = *shadow_;
    if (windowFrame) {
        w.windowFrame = windowFrame;
        if (!isEligibleClick(w.anchor, *windowFrame)) w.anchor = defaultAnchor(*windowFrame);
    }
    const bool armed = replacesSelectionOnNextEdit_;
    auto clear = [&w] {
        w.text.clear();
        w.cursorOffset = 0;
    };
    // What an insertion would leave, against the limit (a Select All before it empties the text).
    auto fits = [&w, armed](const std::string& inserted) {
        return (armed ? 0 : w.text.size()) + inserted.size() <= shadowTextLimitBytes;
    };

    if (isUndo) {
        applyUndo(w, isRedo);
    } else if (isPaste && !clipboardText) {
        markUncertain("pasteboard text was unavailable");
    } else if (isPaste && !fits(*clipboardText)) {
        markUncertain("pasted text too long to follow");
    } else if (isPaste) {
        recordMutation(w);
        if (armed) clear();
        insertAt(w.text, w.cursorOffset, *clipboardText);
        replacesSelectionOnNextEdit_ = false;
        if (armed) isSynchronized_ = true;
    } else if (isCut) {
        if (armed) {
            recordMutation(w);
            clear();
            replacesSelectionOnNextEdit_ = false;
            isSynchronized_ = true;
        } else {
            markUncertain("Cut used with an AX-hidden selection");
        }
    } else if (keyCode == vk::forwardDelete || keyCode == vk::deleteBackward) {
        recordMutation(w);
        if (armed) {
            clear();
            clog("zoomAdapter: cleared shadow after Select All");
            isSynchronized_ = true;
        } else if (control) {
            // Ctrl+Backspace and Ctrl+Delete take the word before or after the caret.
            const size_t caret = boundary(w.text, w.cursorOffset);
            const uint16_t towards = keyCode == vk::forwardDelete ? vk::rightArrow : vk::leftArrow;
            const size_t other = boundary(w.text, cursorOffset(w.text, w.cursorOffset, towards, flags));
            w.text.erase(std::min(caret, other), caret > other ? caret - other : other - caret);
            w.cursorOffset = utf16At(w.text, std::min(caret, other));
        } else if (keyCode == vk::forwardDelete) {
            deleteAfter(w.text, w.cursorOffset);
        } else {
            deleteBefore(w.text, w.cursorOffset, 1);
        }
        replacesSelectionOnNextEdit_ = false;
    } else if (keyCode == vk::returnKey) {
        recordMutation(w);
        if (!has(flags, modifier::shift)) {
            clear();
            isSynchronized_ = true;
        } else {
            if (armed) clear();
            insertAt(w.text, w.cursorOffset, "\n");
        }
        replacesSelectionOnNextEdit_ = false;
    } else if (isArrow(keyCode) || keyCode == vk::home || keyCode == vk::end) {
        if (has(flags, modifier::shift)) {
            markUncertain("selection changed in an AX-hidden editor");
        } else if (armed) {
            w.cursorOffset = (keyCode == vk::leftArrow || keyCode == vk::upArrow || keyCode == vk::home)
                                 ? 0
                                 : static_cast<int64_t>(text::utf16Length(w.text));
            replacesSelectionOnNextEdit_ = false;
        } else {
            w.cursorOffset = cursorOffset(w.text, w.cursorOffset, keyCode, flags);
            replacesSelectionOnNextEdit_ = false;
        }
    } else if (!typedText.empty() && !fits(typedText)) {
        markUncertain("text too long to follow");
    } else if (!typedText.empty()) {
        recordMutation(w);
        if (armed) {
            clear();
            clog("zoomAdapter: replaced shadow text after Select All");
        }
        insertAt(w.text, w.cursorOffset, typedText);
        replacesSelectionOnNextEdit_ = false;
        if (armed) isSynchronized_ = true;
    }
    shadow_ = w;
}

int64_t ZoomTextSurfaceAdapter::cursorOffset(const std::string& s, int64_t currentOffset, uint16_t keyCode,
                                             uint64_t flags) {
    const bool control = has(flags, modifier::control);
    size_t p = boundary(s, currentOffset);
    if (keyCode == vk::home || keyCode == vk::end) {
        // Ctrl+Home and Ctrl+End: the whole text; Home and End: the caret's line.
        if (keyCode == vk::home) {
            const size_t lineStart = control || p == 0 ? std::string::npos : s.rfind('\n', p - 1);
            p = lineStart == std::string::npos ? 0 : lineStart + 1;
        } else {
            const size_t lineEnd = control ? std::string::npos : s.find('\n', p);
            p = lineEnd == std::string::npos ? s.size() : lineEnd;
        }
        return utf16At(s, p);
    }
    if (keyCode == vk::rightArrow) {
        if (control) {
            while (p < s.size() && !isSpaceAt(s, p))
                p = nextBoundary(s, p);
            while (p < s.size() && isSpaceAt(s, p))
                p = nextBoundary(s, p);
        } else if (p < s.size()) {
            p = nextBoundary(s, p);
        }
    } else if (keyCode == vk::leftArrow) {
        if (control) {
            while (p > 0 && isSpaceAt(s, previousBoundary(s, p)))
                p = previousBoundary(s, p);
            while (p > 0 && !isSpaceAt(s, previousBoundary(s, p)))
                p = previousBoundary(s, p);
        } else if (p > 0) {
            p = previousBoundary(s, p);
        }
    }
    return utf16At(s, p);
}

bool ZoomTextSurfaceAdapter::handleClick(Point point, const std::optional<Rect>& windowFrame) {
    if (!windowFrame || !isEligibleClick(point, *windowFrame)) {
        std::string frameText = "nil";
        if (windowFrame)
            frameText = "(" + whole(windowFrame->x) + "," + whole(windowFrame->y) + " " +
                        whole(windowFrame->width) + "x" + whole(windowFrame->height) + ")";
        clog("zoomAdapter: ignored out-of-window click at " + pointText(point) + "; window=" + frameText);
        return false;
    }
    const Point anchor = defaultAnchor(*windowFrame);
    const std::string textNow = shadow_ ? shadow_->text : std::string();
    const int64_t caretOffset = cursorOffset(point, anchor, textNow, *windowFrame);
    shadow_ = Shadow{anchor, textNow, caretOffset, windowFrame};
    replacesSelectionOnNextEdit_ = false;
    clog("zoomAdapter: positioned shadow from in-window click at " + pointText(point) +
         " cursor=" + std::to_string(caretOffset) + " textLen=" + std::to_string(text::utf16Length(textNow)));
    return true;
}

std::optional<TextContext> ZoomTextSurfaceAdapter::context(const std::optional<Rect>& windowFrame) {
    if (!isSynchronized_ || replacesSelectionOnNextEdit_ || !shadow_) return std::nullopt;
    std::optional<Rect> frame = shadow_->windowFrame ? shadow_->windowFrame : windowFrame;
    shadow_->windowFrame = frame;
    if (shadow_->text.empty()) return std::nullopt;
    if (!frame) {
        logOnce("noWindow", "zoomAdapter: no Zoom window frame");
        return std::nullopt;
    }
    if (!isEligibleClick(shadow_->anchor, *frame)) {
        logOnce("outsideWindow", "zoomAdapter: anchor is outside the Zoom window");
        return std::nullopt;
    }
    logOnce("active", "zoomAdapter: using keyboard context for Zoom");
    const std::string before = shadow_->text.substr(0, boundary(shadow_->text, shadow_->cursorOffset));
    const Point anchor = shadow_->anchor;
    Rect field{std::max(frame->minX(), anchor.x - fieldInsetLeft), frame->minY(),
               std::max(frame->maxX() - anchor.x - fieldInsetRight, minimumFieldWidth), frame->height};
    return TextContext(shadow_->text, shadow_->cursorOffset, caret(anchor, before, *frame), bundleIdentifier_,
                       std::nullopt, false, true, fontSize, std::nullopt, true, false, field,
                       FieldKind::prose, true);
}

void ZoomTextSurfaceAdapter::recordInsertion(const std::string& inserted, int64_t deleting) {
    if (!shadow_ || !isSynchronized_) return;
    recordMutation(*shadow_);
    deleteBefore(shadow_->text, shadow_->cursorOffset, deleting);
    insertAt(shadow_->text, shadow_->cursorOffset, inserted);
}

double ZoomTextSurfaceAdapter::advance(const std::string& s) const {
    if (measure_) return measure_(s);
    return 7.0 * static_cast<double>(text::graphemeCount(s));
}

std::vector<std::string> ZoomTextSurfaceAdapter::wrappedLines(const std::string& s,
                                                              double usableWidth) const {
    std::vector<std::string> lines;
    std::string current, spaces, word;
    auto fits = [&](const std::string& candidate) {
        return !(usableWidth < advance(candidate) * widthFactor);
    };
    auto appendWord = [&] {
        if (word.empty()) return;
        if (!current.empty() && !fits(current + spaces + word)) {
            lines.push_back(current);
            current.clear();
            spaces.clear();
        }
        for (const std::string& ch : text::graphemes(word)) {
            if (!current.empty() && !fits(current + spaces + ch)) {
                lines.push_back(current);
                current.clear();
                spaces.clear();
            }
            current += spaces + ch;
            spaces.clear();
        }
        word.clear();
    };
    for (const std::string& ch : text::graphemes(s)) {
        size_t i = 0;
        const char32_t c = text::nextScalar(ch, i);
        if (ch == "\n") {
            appendWord();
            current += spaces;
            spaces.clear();
            lines.push_back(current);
            current.clear();
        } else if (text::isWhitespace(c)) {
            appendWord();
            spaces += ch;
        } else {
            word += ch;
        }
    }
    appendWord();
    current += spaces;
    lines.push_back(current);
    return lines;
}

Rect ZoomTextSurfaceAdapter::caret(Point anchor, const std::string& before, const Rect& frame) const {
    const double usable = std::max(frame.maxX() - anchor.x - rightMargin, minimumUsableWidth);
    const auto lines = wrappedLines(before, usable);
    const double w = lines.empty() ? 0 : advance(lines.back());
    const double x = std::min(anchor.x + std::ceil(w * widthFactor) + caretGap, frame.maxX() - rightMargin);
    double y = anchor.y - caretRise + (lines.size() >= 2 ? multiLineDrop : 0);
    y = std::min(y, frame.maxY() - lineHeight);
    y = std::max(y, frame.minY());
    return Rect{x, y, caretWidth, lineHeight};
}

int64_t ZoomTextSurfaceAdapter::cursorOffset(Point point, Point anchor, const std::string& s,
                                             const Rect& frame) const {
    if (s.empty()) return 0;
    const double usable = std::max(frame.maxX() - anchor.x - rightMargin, minimumUsableWidth);
    const auto total = static_cast<long>(wrappedLines(s, usable).size());
    int64_t best = 0;
    double bestDistance = 0;
    bool first = true;
    for (size_t b : text::graphemeBoundaries(s)) {
        const std::string prefix = s.substr(0, b);
        const Rect r = caret(anchor, prefix, frame);
        const auto n = static_cast<long>(wrappedLines(prefix, usable).size());
        const double top = r.y + (total >= 2 ? multiLineDrop : 0) - (n >= 2 ? multiLineDrop : 0) -
                           lineHeight * static_cast<double>(std::max(total - n, 0L));
        const double cx = r.x + 0.5, cy = top + lineHeight / 2;
        const double d = (cx - point.x) * (cx - point.x) + (cy - point.y) * (cy - point.y);
        if (first || d < bestDistance) {
            first = false;
            bestDistance = d;
            best = static_cast<int64_t>(text::utf16Length(prefix));
        }
    }
    return best;
}

} // namespace corvel
