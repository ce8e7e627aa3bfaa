// The grammar controller's instruments for changing another app's text: settled readings, the
// caret probe, caret walks, confirmation, undo and read-back, and the typed strategies that
// replace a span when the app refuses every accessibility request.
#include "GrammarController/GrammarController.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace corvel {

namespace {

int64_t units(const std::string& s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

std::string sliceUnits(const std::string& s, int64_t from, int64_t to) {
    const size_t a = text::byteOffsetForUtf16(s, from);
    const size_t b = text::byteOffsetForUtf16(s, to);
    return b > a ? s.substr(a, b - a) : std::string();
}

std::string pair(std::optional<int64_t> a, std::optional<int64_t> b) {
    auto one = [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("?"); };
    return one(a) + "/" + one(b);
}

std::string truncatedInt(double v) {
    return std::to_string(static_cast<long long>(std::trunc(v)));
}

constexpr double settleSpacing = 0.004;
constexpr int settledTextRereads = 9;
constexpr int settledCaretRereads = 11;
constexpr double caretSettleSpacing = 0.003;
constexpr double probePause = 0.040;
constexpr double confirmSpacing = 0.006;
constexpr double confirmUnchangedMs = 250;
constexpr double confirmStableMs = 250;
constexpr double clickPause = 0.060;
constexpr int caretRestReadings = 14;
constexpr double caretRestSlack = 4;
constexpr int64_t nearEnoughToWalk = 12;

} // namespace

std::string_view GrammarController::describe(SelectionMethod method) {
    switch (method) {
    case SelectionMethod::accessibility:
        return "accessibility";
    case SelectionMethod::mouse:
        return "mouse";
    case SelectionMethod::keys:
        return "keys";
    case SelectionMethod::anchoredKeys:
        return "anchored keys";
    case SelectionMethod::clickAndType:
        return "click and type";
    }
    return "keys";
}

bool GrammarController::isUntrusted(SelectionMethod method, const std::string& app) const {
    return untrusted_.contains(app + "#" + std::string(describe(method)));
}

std::optional<bool> GrammarController::cachedCaretProbe(const std::string& app) const {
    auto it = caretOffsetsLive_.find(app);
    if (it == caretOffsetsLive_.end()) return std::nullopt;
    return it->second;
}

void GrammarController::markUntrusted(const std::string& app, std::string_view method) {
    if (untrusted_.insert(app + "#" + std::string(method)).second)
        clog("grammar: " + app + " doesn't really do what it reports for " + std::string(method) +
             " — not using that there again");
}

void GrammarController::notifyUser(const std::string& message) {
    if (onUserNotice) onUserNotice(message);
    const Rect near = lastCaretRect_.value_or(Rect{100, 100, 1, 16});
    hud_->show({TextRun{message, false, std::nullopt}}, near);
}

// --- Pure text operations ---------------------------------------------------------------------

std::optional<std::string> GrammarController::applying(const GrammarEdit& edit, const std::string& s) {
    if (edit.range.location < 0 || edit.range.length < 0 || edit.range.end() > units(s)) return std::nullopt;
    return sliceUnits(s, 0, edit.range.location) + edit.replacement +
           sliceUnits(s, edit.range.end(), units(s));
}

bool GrammarController::holds(const GrammarEdit& edit, const std::string& s) {
    return edit.range.location >= 0 && edit.range.length >= 0 && edit.range.end() <= units(s) &&
           sliceUnits(s, edit.range.location, edit.range.end()) == edit.original;
}

bool GrammarController::arrowKeysMatchOffsets(const std::string& s) {
    return text::utf16Length(s) == text::graphemeCount(s);
}

std::string GrammarController::describeOutcome(const std::string& before,
                                               const std::optional<std::string>& now,
                                               const std::string& expected) {
    if (!now) return "the text can't be read";
    if (*now == before) return "the text is unchanged (" + std::to_string(units(before)) + " units)";
    const auto a = text::toUtf16(before), b = text::toUtf16(*now);
    size_t i = 0;
    while (i < std::min(a.size(), b.size()) && a[i] == b[i])
        ++i;
    return "the text went " + std::to_string(a.size()) + " → " + std::to_string(b.size()) +
           " units (wanted " + std::to_string(units(expected)) + "), first change at " + std::to_string(i);
}

// --- Readings ---------------------------------------------------------------------------------------

std::optional<TextContext> GrammarController::plainRead() {
    return accessibility_.current(false, false);
}

std::optional<std::string> GrammarController::settledFullText() {
    std::optional<std::string> last;
    auto v = accessibility_.focusedValue();
    if (v && !v->empty()) last = v;
    for (int i = 0; i < settledTextRereads; ++i) {
        desktop_.sleep(settleSpacing);
        v = accessibility_.focusedValue();
        if (!v || v->empty()) continue;
        if (last && *v == *last) return v;
        last = v;
    }
    return last;
}

std::optional<int64_t>
GrammarController::settledCaretOffset(const std::function<std::optional<int64_t>()>& read) {
    std::optional<int64_t> last = read();
    for (int i = 0; i < settledCaretRereads; ++i) {
        desktop_.sleep(settleSpacing);
        auto v = read();
        if (!v) continue;
        if (last && *v == *last) return v;
        last = v;
    }
    return last;
}

bool GrammarController::caretSettles(int64_t target, int64_t steps,
                                     const std::function<std::optional<int64_t>()>& read) {
    const int64_t readings = 12 + std::min<int64_t>(steps / 3, 68);
    for (int64_t i = 0; i < readings; ++i) {
        if (i > 0) desktop_.sleep(caretSettleSpacing);
        if (read() == target) return true;
    }
    return false;
}

bool GrammarController::caretOffsetsAreLive(const std::string& app) {
    if (auto cached = caretOffsetsLive_.find(app); cached != caretOffsetsLive_.end()) return cached->second;
    auto read = plainRead();
    if (!read || !read->caretIsKnown()) return false;
    const int64_t length = units(read->fullText());
    // A caret that cannot move tells nothing: an empty field is probed again next time.
    if (length == 0) return false;
    const int64_t before = read->cursorOffset();
    const auto beforeMarker = accessibility_.caretOffsetFromMarkers(read->fullText());
    // At the end of the text a Right press cannot move the caret, so the probe goes Left first.
    const int64_t first = before >= length ? -1 : 1;
    bool textMoved = false;
    auto measure = [&](int64_t delta) {
        injector_.moveCaret(delta);
        desktop_.sleep(probePause);
        auto r = plainRead();
        std::optional<int64_t> offset, marker;
        if (r && r->caretIsKnown()) offset = r->cursorOffset();
        if (r) marker = accessibility_.caretOffsetFromMarkers(r->fullText());
        if (r && r->fullText() != read->fullText()) textMoved = true;
        return std::pair{offset, marker};
    };
    // One press moves over one character, which may be two units (an emoji) or more.
    auto characterUnits = [&](int64_t at, int64_t direction) -> int64_t {
        const std::string& s = read->fullText();
        const size_t byte = text::byteOffsetForUtf16(s, std::clamp<int64_t>(at, 0, length));
        const auto bounds = text::graphemeBoundaries(s);
        auto it = std::lower_bound(bounds.begin(), bounds.end(), byte);
        size_t other = byte;
        if (direction > 0 && it != bounds.end() && std::next(it) != bounds.end()) other = *std::next(it);
        if (direction < 0 && it != bounds.begin()) other = *std::prev(it);
        const int64_t d = static_cast<int64_t>(text::utf16OffsetForByte(s, std::max(byte, other))) -
                          static_cast<int64_t>(text::utf16OffsetForByte(s, std::min(byte, other)));
        return d > 0 ? d : 1;
    };
    const int64_t moved = first * characterUnits(before, first);
    const auto [afterFirst, afterFirstMarker] = measure(first);
    const auto [afterBack, afterBackMarker] = measure(-first);
    if (textMoved) {
        // A change that landed meanwhile (a late write) moves the caret by itself: the probe says
        // nothing about the app and is asked again next time.
        clog("grammar: the text changed during the caret probe in " + app + " — probing again next time");
        return false;
    }
    const bool live =
        (afterFirst == before + moved && afterBack == before) ||
        (beforeMarker && afterFirstMarker == *beforeMarker + moved && afterBackMarker == beforeMarker);
    clog("grammar: caret probe in " + app + " (range/markers) — before=" + pair(before, beforeMarker) +
         " after" + (first > 0 ? "Right" : "Left") + "=" + pair(afterFirst, afterFirstMarker) + " after" +
         (first > 0 ? "Left" : "Right") + "=" + pair(afterBack, afterBackMarker) + " → " +
         (live ? "offsets track the caret" : "offsets don't track the caret"));
    caretOffsetsLive_[app] = live;
    return live;
}

std::optional<GrammarController::CaretSource> GrammarController::caretToWalkFrom(const TextContext& read) {
    std::optional<int64_t> range;
    if (read.caretIsKnown()) range = read.cursorOffset();
    const auto marker = accessibility_.caretOffsetFromMarkers(read.fullText());
    std::weak_ptr<int> alive = alive_;
    auto rangeReader = [this, alive]() -> std::optional<int64_t> {
        if (!alive.lock()) return std::nullopt;
        auto r = plainRead();
        if (!r || !r->caretIsKnown()) return std::nullopt;
        return r->cursorOffset();
    };
    auto markerReader = [this, alive]() -> std::optional<int64_t> {
        if (!alive.lock()) return std::nullopt;
        auto r = plainRead();
        if (!r) return std::nullopt;
        return accessibility_.caretOffsetFromMarkers(r->fullText());
    };
    if (!range && !marker) return std::nullopt;
    if (range && (!marker || *marker == *range)) return CaretSource{*range, "range", rangeReader};
    if (range && marker)
        clog("grammar: caret disagrees — range=" + std::to_string(*range) +
             " markers=" + std::to_string(*marker) + "; using the markers");
    return CaretSource{*marker, "markers", markerReader};
}

bool GrammarController::placeCaretAfterSpan(const GrammarEdit& edit, const std::optional<Rect>& rect) {
    auto read = plainRead();
    std::optional<CaretSource> source;
    if (read) source = caretToWalkFrom(*read);
    if (!read || !source) {
        clog("grammar: no caret to work from — fix manually");
        return false;
    }
    const std::string& s = read->fullText();
    const int64_t length = units(s);
    const int64_t target = edit.range.end();
    if (edit.range.location < 0 || target > length || source->offset > length || source->offset < 0)
        return false;
    int64_t start = source->offset;
    if (rect && std::llabs(target - start) > nearEnoughToWalk) {
        injector_.clickAt({rect->maxX() - 1, rect->midY()});
        if (auto now = settledCaretOffset(source->read); now && *now >= 0 && *now <= length) start = *now;
    }
    const int64_t distance = target - start;
    const int64_t steps = std::llabs(distance);
    if (!arrowKeysMatchOffsets(sliceUnits(s, std::min(start, target), std::max(start, target))) ||
        !arrowKeysMatchOffsets(edit.original)) {
        clog("grammar: span isn't reachable by key (offsets and keystrokes disagree) — fix manually");
        return false;
    }
    if (steps > maxWalkSteps) {
        clog("grammar: span too far from the caret to reach by key (" + std::to_string(steps) +
             ") — fix manually");
        return false;
    }
    injector_.moveCaret(distance);
    if (caretSettles(target, steps, source->read)) {
        clog("grammar: caret walked from=" + std::to_string(start) + " to=" + std::to_string(target) +
             " in " + std::to_string(steps) + " steps (caret read from " + source->name + ")");
        return true;
    }
    const auto landed = source->read();
    clog("grammar: caret walk failed — from=" + std::to_string(start) + " to=" + std::to_string(target) +
         " steps=" + std::to_string(steps) + " landed=" + (landed ? std::to_string(*landed) : "?") +
         " textLen=" + std::to_string(length) + " caretFrom=" + source->name);
    if (auto again = source->read(); !again || *again != start) accessibility_.select({start, 0});
    return false;
}

GrammarController::ConfirmResult GrammarController::confirm(const std::string& expected,
                                                            const std::string& before, bool waitForChange,
                                                            double deadline) {
    const double started = desktop_.now();
    const double limitMs = deadline * 1000;
    bool changed = false, sawReading = false;
    double changedAt = 0;
    std::optional<std::string> lastDifferent;
    for (bool first = true;; first = false) {
        if (!first) desktop_.sleep(confirmSpacing);
        const double elapsed = (desktop_.now() - started) * 1000;
        if (elapsed >= limitMs)
            return {changed ? ConfirmKind::changedWrongly : ConfirmKind::unchanged, 0, lastDifferent,
                    sawReading};
        const auto value = accessibility_.focusedValue();
        const auto rendered = accessibility_.renderedText();
        if (value == expected || rendered == expected)
            return {ConfirmKind::confirmed, static_cast<int64_t>(elapsed), std::nullopt, true};
        for (const auto& r : {value, rendered}) {
            if (r && !r->empty()) sawReading = true;
            // While waiting for a lagging value an empty answer is no reading (apps answer "" while
            // they update); otherwise an emptied field is a change like any other.
            if (r && *r != before && (!waitForChange || !r->empty()) && r != lastDifferent) {
                changed = true;
                lastDifferent = r;
                changedAt = elapsed;
            }
        }
        if (!waitForChange && !changed && elapsed > confirmUnchangedMs)
            return {ConfirmKind::unchanged, 0, std::nullopt, sawReading};
        // A value that has changed and then stayed the same is where the app settled.
        if (waitForChange && changed && elapsed - changedAt >= confirmStableMs)
            return {ConfirmKind::changedWrongly, 0, lastDifferent, true};
    }
}

namespace {

size_t commonPrefix(const std::u16string& a, const std::u16string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

size_t commonSuffix(const std::u16string& a, const std::u16string& b, size_t limit) {
    size_t i = 0;
    while (i < limit && a[a.size() - 1 - i] == b[b.size() - 1 - i])
        ++i;
    return i;
}

} // namespace

bool GrammarController::undo(const std::string& before, const std::optional<std::string>& wrong,
                             const std::string& app, const TextSpan& stretch) {
    // The stretch the fix changed: the text before the stretch and the text after it must stay
    // as they are (as far as the wrong result kept them); a press that touches either undoes
    // something that is not ours.
    const std::u16string target = text::toUtf16(before);
    std::u16string last = text::toUtf16(wrong ? *wrong : accessibility_.focusedValue().value_or(before));
    const size_t shorter = std::min(target.size(), last.size());
    const size_t prefix = commonPrefix(target, last);
    const auto clampUnits = [&](int64_t v) {
        return static_cast<size_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(target.size())));
    };
    const size_t keptBefore = std::min(prefix, clampUnits(stretch.location));
    const size_t keptAfter = std::min(commonSuffix(target, last, shorter - std::min(prefix, shorter)),
                                      target.size() - clampUnits(stretch.end()));
    auto insideTheFix = [&](const std::u16string& now) {
        return now.size() >= keptBefore + keptAfter &&
               now.compare(0, keptBefore, target, 0, keptBefore) == 0 &&
               now.compare(now.size() - keptAfter, keptAfter, target, target.size() - keptAfter, keptAfter) ==
                   0;
    };
    // One press per keystroke at most: every unit the fix removed and every unit it typed.
    const int64_t changedUnits =
        static_cast<int64_t>(target.size() + last.size()) - 2 * static_cast<int64_t>(keptBefore + keptAfter);
    const int bound =
        static_cast<int>(std::clamp<int64_t>(changedUnits + 2, idleUndoPresses, maxUndoPresses));
    int idle = 0;
    for (int press = 1; press <= bound; ++press) {
        injector_.pressCommand(TextInjector::CommandKey::undo);
        ++undoPresses_;
        const double started = desktop_.now();
        std::optional<std::u16string> moved;
        for (bool first = true;; first = false) {
            if (!first) desktop_.sleep(confirmSpacing);
            const auto value = accessibility_.focusedValue();
            const auto rendered = accessibility_.renderedText();
            if (value == before || rendered == before) {
                clog("grammar: text restored by undo after " + std::to_string(press) + " press(es)");
                return true;
            }
            if (value && !value->empty() && text::toUtf16(*value) != last) {
                moved = text::toUtf16(*value);
                break;
            }
            if (desktop_.now() - started >= undoPressDeadline) break;
        }
        if (!moved) {
            // A press that shows no change: the app's undo may not work at all.
            if (++idle >= idleUndoPresses) break;
            continue;
        }
        if (!insideTheFix(*moved)) {
            clog("grammar: UNDO STOPPED in " + app +
                 " — the field moved away from both the text before the fix " +
                 "and its result; it may need fixing by hand");
            notifyUser("A grammar fix went wrong and could not be undone completely. Please check the text.");
            return false;
        }
        last = *moved;
    }
    clog("grammar: UNDO FAILED in " + app + " — the field doesn't read back as it was before " +
         "the fix; it may need fixing by hand");
    notifyUser("A grammar fix went wrong and could not be undone. Please check the text.");
    return false;
}

bool GrammarController::checkOutcome(const std::optional<std::string>& expected,
                                     const std::optional<std::string>& before, const std::string& method,
                                     const std::string& app, const TextSpan& stretch) {
    if (!expected) return true;
    // Some apps publish a typed change only after many reads: wait for the value to change, up to
    // a deadline in time, rather than for a number of reads.
    const auto result = confirm(*expected, before.value_or(""), true);
    switch (result.kind) {
    case ConfirmKind::confirmed:
        return true;
    case ConfirmKind::unchanged:
        // Nothing to judge the method by: its trust stays as it was, and the fix stays as typed.
        if (!result.sawReading) {
            clog("grammar: can't read the text back to check the fix (selected by " + method + ")");
        } else {
            clog("grammar: the text didn't change within " +
                 std::to_string(static_cast<int>(typedOutcomeDeadline * 1000)) +
                 "ms of typing the fix (selected by " + method + ") — can't check it");
        }
        notifyUser("A grammar fix was typed, but the text could not be read back to check it. Please check "
                   "the text.");
        return true;
    case ConfirmKind::changedWrongly:
        break;
    }
    clog("grammar: text doesn't read back as the fix (selected by " + method + ")");
    markUntrusted(app, method);
    // A wrong result is never left in place or counted as applied.
    if (before && result.lastReading && *result.lastReading != *before) {
        clog("grammar: " + describeOutcome(*before, result.lastReading, *expected) + "; undoing");
        undo(*before, result.lastReading, app, stretch);
    }
    return false;
}

bool GrammarController::focusStillHolds() {
    if (!fixFocus_) return true;
    const ElementRef now = AX::focusedElement(desktop_);
    const auto front = desktop_.frontmostApplication();
    const bool same = now && fixFocus_->element && sameElement(now, fixFocus_->element) &&
                      (front ? std::optional<int32_t>(front->pid) : std::nullopt) == fixFocus_->pid;
    if (!same) {
        focusLost_ = true;
        clog("grammar: the focused field changed during the fix — not typing");
    }
    return same;
}

bool GrammarController::typeReplacing(int64_t deleting, const std::string& replacement, int64_t caret) {
    if (!focusStillHolds()) return false;
    // Some fields drop Backspaces that come fast: the fix is typed once the span is gone.
    const std::optional<std::string> value = accessibility_.focusedValue();
    const std::string word = value ? sliceUnits(*value, caret - deleting, caret) : std::string();
    if (!value || deleting <= 0 || caret - deleting < 0 || caret > units(*value) ||
        static_cast<int64_t>(text::graphemeCount(word)) != deleting) {
        injector_.replaceText(deleting, replacement);
        return true;
    }
    const CheckedDeletion deletion =
        injector_.deleteChecked(sliceUnits(*value, 0, caret - deleting), word, sliceUnits(*value, caret, units(*value)),
                                [this]() -> std::optional<std::string> {
                                    if (!focusStillHolds()) return std::nullopt;
                                    return accessibility_.focusedValue();
                                });
    if (deletion == CheckedDeletion::restored) {
        clog("grammar: the field did not take the Backspaces for the fix — the text is as it was");
        return false;
    }
    if (focusLost_) return false;
    // What no Backspace explains is typed over all the same: the fix's check undoes a wrong result.
    injector_.insertUnicode(replacement);
    return true;
}

// --- Typed replacement ------------------------------------------------------------------------------

bool GrammarController::typeOverSelection(const GrammarEdit& edit) {
    if (!focusStillHolds()) return false;
    if (!edit.replacement.empty())
        injector_.insertUnicode(edit.replacement);
    else
        injector_.replaceText(1, "");
    return true;
}

bool GrammarController::caretClickedToEnd(const Rect& rect) {
    injector_.clickAt({rect.maxX() - 1, rect.midY()});
    for (int i = 0; i < caretRestReadings; ++i) {
        if (i > 0) desktop_.sleep(settleSpacing);
        auto r = plainRead();
        if (!r || !r->caretRect()) continue;
        const Rect& c = *r->caretRect();
        if (std::abs(c.minX() - rect.maxX()) <= caretRestSlack && c.midY() > rect.minY() - caretRestSlack &&
            c.midY() < rect.maxY() + caretRestSlack)
            return true;
    }
    clog("grammar: caret didn't come to rest at the end of the span on screen");
    return false;
}

bool GrammarController::mouseSelects(const GrammarEdit& edit, const Rect& rect) {
    injector_.selectByMouse(rect);
    const auto check = accessibility_.selectionHolds(edit.original);
    switch (check.kind) {
    case SelectionCheck::Kind::matches:
        clog("grammar: span selected by mouse (verified)");
        return true;
    case SelectionCheck::Kind::unknown:
        clog("grammar: mouse selection unverifiable (app reports no selection text) — trying keys");
        return false;
    case SelectionCheck::Kind::mismatch:
        clog("grammar: mouse selection didn't take (" + check.detail + ") — trying keys");
        return false;
    }
    return false;
}

bool GrammarController::clickAndRetype(const GrammarEdit& edit, const Rect& rect, const std::string& app) {
    std::vector<std::string> readings;
    if (auto s = settledFullText()) readings.push_back(*s);
    if (auto r = accessibility_.renderedText()) readings.push_back(*r);
    auto it = std::find_if(readings.begin(), readings.end(), [&](const auto& t) { return holds(edit, t); });
    if (it == readings.end()) {
        clog("grammar: the span isn't where the text says it is — fix manually");
        return false;
    }
    const std::string before = *it;
    const std::string expected = *applying(edit, before);
    if (!arrowKeysMatchOffsets(edit.original)) {
        clog(
            "grammar: span can't be deleted by counted backspaces (emoji or combining marks) — fix manually");
        return false;
    }
    clog("grammar: clicking the end of the span at (" + truncatedInt(rect.maxX()) + "," +
         truncatedInt(rect.midY()) + ") and retyping " + std::to_string(edit.range.length) + " unit(s)");
    injector_.clickAt({rect.maxX() - 1, rect.midY()});
    desktop_.sleep(clickPause);
    if (!typeReplacing(edit.range.length, edit.replacement, edit.range.end())) return false;
    const auto result = confirm(expected, before);
    switch (result.kind) {
    case ConfirmKind::confirmed:
        clog("grammar: span replaced by clicking and retyping (confirmed after " +
             std::to_string(result.milliseconds) + "ms)");
        return true;
    case ConfirmKind::changedWrongly:
        clog("grammar: click and retype didn't produce the fix — undoing");
        undo(before, result.lastReading, app, edit.range);
        untrusted_.insert(app + "#click and type");
        return false;
    case ConfirmKind::unchanged:
        clog("grammar: clicking changed nothing in " + app + " — not that way again");
        untrusted_.insert(app + "#click and type");
        return false;
    }
    return false;
}

bool GrammarController::anchoredKeysReplace(const GrammarEdit& edit, const std::string& app) {
    std::vector<std::string> readings;
    if (auto s = settledFullText()) readings.push_back(*s);
    if (auto r = accessibility_.renderedText()) readings.push_back(*r);
    auto it = std::find_if(readings.begin(), readings.end(), [&](const auto& t) { return holds(edit, t); });
    if (it == readings.end()) {
        clog("grammar: the span isn't where the text says it is (" + std::to_string(readings.size()) +
             " reading(s)) — fix manually");
        return false;
    }
    const std::string before = *it;
    const std::string expected = *applying(edit, before);
    const int64_t length = units(before);
    const std::string tail = sliceUnits(before, edit.range.end(), length);
    const std::string retyped = edit.replacement + tail;
    const int64_t toDelete = length - edit.range.location;
    if (!arrowKeysMatchOffsets(sliceUnits(before, edit.range.location, length))) {
        clog("grammar: span isn't reachable by counted keys (emoji or combining marks) — fix manually");
        return false;
    }
    // Retyping turns the tail into plain text: an embedded object (U+FFFC) would be lost, and so
    // would the styling of a rich editor inside a web page.
    const bool richField = plainRead()
                               .value_or(TextContext("", 0, {}, {}, {}, false, true, {}, {}, false, false, {},
                                                     FieldKind::prose, std::nullopt))
                               .isInsideWebContent()
                               .value_or(false);
    if (tail.find("\xEF\xBF\xBC") != std::string::npos || richField) {
        clog("grammar: the text after the span holds objects or formatting retyping would lose — fix "
             "manually");
        return false;
    }
    const int64_t keystrokes = toDelete + length;
    if (keystrokes > maxRetypeKeystrokes) {
        clog("grammar: too many keystrokes to reach this span (" + std::to_string(keystrokes) +
             ") — fix manually");
        return false;
    }
    clog("grammar: retyping from the end — deleting " + std::to_string(toDelete) +
         " back to the span, retyping " + std::to_string(units(retyped)) + " (of " + std::to_string(length) +
         ")");
    if (!focusStillHolds()) return false;
    injector_.moveCaret(length);
    desktop_.sleep(clickPause);
    if (!typeReplacing(toDelete, retyped, length)) return false;
    const auto result = confirm(expected, before);
    switch (result.kind) {
    case ConfirmKind::confirmed:
        clog("grammar: span replaced by retyping from the end (confirmed after " +
             std::to_string(result.milliseconds) + "ms)");
        return true;
    case ConfirmKind::changedWrongly:
        clog("grammar: retype didn't produce the fix — " +
             describeOutcome(before, result.lastReading.value_or(before), expected) + "; undoing");
        undo(before, result.lastReading, app, {edit.range.location, length - edit.range.location});
        return false;
    case ConfirmKind::unchanged:
        clog("grammar: retype from the end changed nothing in " + app + " — leaving this one");
        return false;
    }
    return false;
}

std::optional<GrammarController::SelectionMethod>
GrammarController::replaceSpan(const GrammarEdit& edit, const std::optional<Rect>& rect,
                               const std::string& app) {
    const bool rendered = accessibility_.renderedText().has_value();
    const bool observable = rendered || caretOffsetsAreLive(app);
    auto live = [&] { return caretOffsetsAreLive(app); };
    if (focusLost_) return std::nullopt;

    if (observable && !isUntrusted(SelectionMethod::keys, app) && arrowKeysMatchOffsets(edit.original) &&
        rect && caretClickedToEnd(*rect)) {
        if (!typeReplacing(edit.range.length, edit.replacement, edit.range.end())) return std::nullopt;
        clog("grammar: span replaced by key from a caret seen on screen");
        return SelectionMethod::keys;
    }
    if (!isUntrusted(SelectionMethod::keys, app) && live() && placeCaretAfterSpan(edit, rect)) {
        if (!typeReplacing(edit.range.length, edit.replacement, edit.range.end())) return std::nullopt;
        clog("grammar: span replaced by key from a verified caret");
        return SelectionMethod::keys;
    }
    if (observable && rect && !isUntrusted(SelectionMethod::mouse, app) && mouseSelects(edit, *rect)) {
        if (!typeOverSelection(edit)) return std::nullopt;
        return SelectionMethod::mouse;
    }
    if (!isUntrusted(SelectionMethod::accessibility, app) && live() &&
        accessibility_.selectVerified({edit.range.location, edit.range.length}, edit.original)) {
        clog("grammar: span selected via AX");
        if (!typeOverSelection(edit)) return std::nullopt;
        return SelectionMethod::accessibility;
    }
    if (!live()) {
        clog("grammar: " + app + " can't be edited safely — leaving the mistake underlined");
        return std::nullopt;
    }
    if (!isUntrusted(SelectionMethod::clickAndType, app)) {
        auto pairIt = std::find_if(spanRects_.begin(), spanRects_.end(),
                                   [&](const SpanTarget& t) { return t.edit == edit; });
        if (pairIt != spanRects_.end() && clickAndRetype(edit, pairIt->rect, app))
            return SelectionMethod::clickAndType;
        if (focusLost_) return std::nullopt;
    }
    if (!isUntrusted(SelectionMethod::anchoredKeys, app) && anchoredKeysReplace(edit, app))
        return SelectionMethod::anchoredKeys;
    return std::nullopt;
}

} // namespace corvel
