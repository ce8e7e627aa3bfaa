// Applying grammar fixes: the entry points, fix-all's sequencing, the ladder of methods from a
// direct accessibility write down to typing over the span, and putting the caret back.
#include "GrammarController/GrammarController.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>

namespace corvel {

namespace {

TextRange rangeOf(const GrammarEdit& edit) {
    return {edit.range.location, edit.range.length};
}

std::string describeRect(const std::optional<Rect>& r) {
    if (!r) return "none";
    auto i = [](double v) { return std::to_string(static_cast<long long>(std::trunc(v))); };
    return "(" + i(r->x) + "," + i(r->y) + " " + i(r->width) + "x" + i(r->height) + ")";
}

int64_t units(const std::string& s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

} // namespace

bool GrammarController::beginFix() {
    // One fix at a time: a second shortcut or menu choice while a fix waits for the modifiers or
    // its focus click would type into a field the first one is changing.
    if (fixing_) {
        clog("grammar: a fix is already running — ignoring this request");
        return false;
    }
    fixing_ = true;
    focusLost_ = false;
    return true;
}

void GrammarController::endFix() {
    fixing_ = false;
    fixFocus_.reset();
}

bool GrammarController::applyNearest() {
    if (!appConfig_.grammarEnabled() || activeEdits_.empty()) return false;
    if (fixing_) return beginFix();
    auto read = accessibility_.current(true, false);
    if (!read) return false;
    const int64_t caret = read->cursorOffset();
    const GrammarEdit* nearest = &activeEdits_.front();
    for (const auto& e : activeEdits_)
        if (caretDistance(e.range, caret) < caretDistance(nearest->range, caret)) nearest = &e;
    const GrammarEdit edit = *nearest;
    beginFix();
    std::weak_ptr<int> alive = alive_;
    applyEdit(edit, false, [this, alive, edit, caret](bool ok) {
        if (!alive.lock()) return;
        endFix();
        if (!ok) return;
        clog("grammar: applied " + describe(edit));
        finish({edit}, caret);
    });
    return true;
}

bool GrammarController::applyAll(bool focusFirst) {
    if (!appConfig_.grammarEnabled() || activeEdits_.empty()) return false;
    if (fixing_) return beginFix();
    auto read = accessibility_.current(true, false);
    if (!read) return false;
    const int64_t caret = read->cursorOffset();
    std::vector<GrammarEdit> sorted = activeEdits_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const GrammarEdit& a, const GrammarEdit& b) {
        return a.range.location > b.range.location;
    });
    beginFix();
    std::weak_ptr<int> alive = alive_;
    const int undoPressesBefore = undoPresses_;
    applySequentially(
        sorted, focusFirst, {}, [this, alive, caret, undoPressesBefore](std::vector<GrammarEdit> applied) {
            if (!alive.lock()) return;
            endFix();
            // An undo during the run may have taken back more than the fix it was for (apps that group
            // typing into one undo step): only the fixes the text still holds count.
            if (undoPresses_ != undoPressesBefore && !applied.empty()) {
                const auto now = accessibility_.current(true, false);
                auto kept = now ? stillApplied(applied, now->fullText()) : std::vector<GrammarEdit>{};
                if (kept.size() != applied.size())
                    clog("grammar: after an undo the text holds " + std::to_string(kept.size()) + " of " +
                         std::to_string(applied.size()) + " fix(es) applied before it");
                applied = std::move(kept);
            }
            if (applied.empty()) return;
            clog("grammar: applied all (" + std::to_string(applied.size()) + " fix(es))");
            finish(applied, caret);
        });
    return true;
}

void GrammarController::applyOne(const GrammarEdit& edit) {
    if (!appConfig_.grammarEnabled()) return;
    if (fixing_) {
        beginFix();
        return;
    }
    auto read = accessibility_.current(true, false);
    if (!read) return;
    const int64_t caret = read->cursorOffset();
    beginFix();
    std::weak_ptr<int> alive = alive_;
    applyEdit(edit, true, [this, alive, edit, caret](bool ok) {
        if (!alive.lock()) return;
        endFix();
        if (!ok) {
            clog("grammar: menu fix couldn't be applied here");
            return;
        }
        clog("grammar: menu applied " + describe(edit));
        finish({edit}, caret);
    });
}

void GrammarController::applySequentially(std::vector<GrammarEdit> edits, bool focusFirst,
                                          std::vector<GrammarEdit> applied,
                                          std::function<void(std::vector<GrammarEdit>)> completion) {
    if (edits.empty()) return completion(std::move(applied));
    // A fix that lost the field stops the run: the rest would go to whatever has focus now.
    if (focusLost_) return completion(std::move(applied));
    const GrammarEdit first = edits.front();
    edits.erase(edits.begin());
    std::weak_ptr<int> alive = alive_;
    applyEdit(first, focusFirst,
              [this, alive, first, edits = std::move(edits), focusFirst, applied = std::move(applied),
               completion = std::move(completion)](bool ok) mutable {
                  if (!alive.lock()) return;
                  if (ok) applied.push_back(first);
                  applySequentially(std::move(edits), focusFirst && !ok, std::move(applied),
                                    std::move(completion));
              });
}

void GrammarController::applyEdit(const GrammarEdit& edit, bool focusFirst,
                                  std::function<void(bool)> completion) {
    auto read = accessibility_.current(true, false);
    std::optional<std::string> expected;
    if (read) expected = applying(edit, read->fullText());
    fixFocus_ = FixFocus{AX::focusedElement(desktop_), std::nullopt};
    std::string app = "?";
    if (auto front = desktop_.frontmostApplication()) {
        fixFocus_->pid = front->pid;
        if (front->bundleID) app = *front->bundleID;
    }

    // Rung 1: write the selected text, verified by reading the whole text again.
    if (!untrusted_.contains(app + "#accessibility write") &&
        accessibility_.replace(rangeOf(edit), edit.replacement, edit.original) && expected) {
        // Some apps show an accepted write only after a while: wait for it (in time, not in reads)
        // before trying anything else, or the write would land in the middle of the next method.
        const auto landed = confirm(*expected, read->fullText(), true, writeDeadline);
        if (landed.kind == ConfirmKind::confirmed) return completion(true);
        // A write that changed the text into something else is undone, not built upon.
        if (landed.kind == ConfirmKind::changedWrongly) {
            if (auto now = settledFullText(); now && *now == *expected)
                return completion(true);
            else if (now && *now != read->fullText()) {
                clog("grammar: the accessibility write left the wrong text — " +
                     describeOutcome(read->fullText(), now, *expected) + "; undoing");
                markUntrusted(app, "accessibility write");
                undo(read->fullText(), now, app, edit.range);
                return completion(false);
            }
        }
    }

    Ladder ladder;
    ladder.edit = edit;
    if (auto rects = accessibility_.screenRects({rangeOf(edit)}); !rects.empty()) ladder.rect = rects.front();
    ladder.app = app;
    clog(std::string("grammar: AX write ignored; selecting to type over focusFirst=") +
         (focusFirst ? "true" : "false") + " front=" + ladder.app + " rect=" + describeRect(ladder.rect));
    ladder.expectedAtStart = expected;
    ladder.insertionEnd = edit.range.location + units(edit.replacement);
    if (read) {
        if (auto source = caretToWalkFrom(*read)) {
            const int64_t w = source->offset;
            if (w >= edit.range.end())
                ladder.caretToRestore = w + units(edit.replacement) - edit.range.length;
            else if (w <= edit.range.location)
                ladder.caretToRestore = w;
            else
                ladder.caretToRestore = ladder.insertionEnd;
        }
    }

    std::weak_ptr<int> alive = alive_;
    afterModifiersReleased(0, [this, alive, ladder, focusFirst, completion]() {
        if (!alive.lock()) return;
        if (!focusFirst) return completion(runLadder(ladder));
        if (!ladder.rect) return completion(false);
        injector_.clickAt({ladder.rect->midX(), ladder.rect->midY()});
        queue_.postAfter(focusClickPause, [this, alive, ladder, completion] {
            if (!alive.lock()) return;
            completion(runLadder(ladder));
        });
    });
}

void GrammarController::afterModifiersReleased(int attempt, std::function<void()> body) {
    constexpr uint64_t modifiers = KeyBinding::modifierMask;
    const uint64_t held = heldModifiers_ ? heldModifiers_() : 0;
    if ((held & modifiers) != 0 && attempt < modifierPollAttempts) {
        std::weak_ptr<int> alive = alive_;
        queue_.postAfter(modifierPollInterval, [this, alive, attempt, body = std::move(body)]() mutable {
            if (alive.lock()) afterModifiersReleased(attempt + 1, std::move(body));
        });
        return;
    }
    body();
}

int GrammarController::occurrences(const std::string& needle, const std::string& haystack) {
    if (needle.empty()) return 0;
    int count = 0;
    size_t from = 0;
    while ((from = haystack.find(needle, from)) != std::string::npos) {
        ++count;
        from += std::max<size_t>(needle.size(), 1);
    }
    return count;
}

GrammarController::Outcome GrammarController::resolveUncertain(const std::string& before,
                                                               const std::optional<std::string>& expected,
                                                               const std::string& app,
                                                               const std::string& method,
                                                               const TextSpan& stretch) {
    // The app accepted a change that its value does not show yet: settle before deciding, since
    // a wrong result must be undone rather than left in the user's text.
    auto now = settledFullText();
    if (!now) {
        clog("grammar: " + method + " accepted but the text can't be read back — leaving it there");
        return Outcome::applied;
    }
    if (expected && *now == *expected) {
        clog("grammar: " + method + " confirmed after settling");
        return Outcome::applied;
    }
    if (*now == before) return Outcome::fallThrough;
    clog("grammar: " + method + " left the wrong text — " +
         describeOutcome(before, now, expected.value_or("")) + "; undoing");
    markUntrusted(app, method);
    undo(before, now, app, stretch);
    return Outcome::failed;
}

bool GrammarController::runLadder(const Ladder& ladder) {
    const GrammarEdit& edit = ladder.edit;
    // Every rung below changes whatever field has focus now, so it must still be the one read.
    if (!focusStillHolds()) return false;
    const auto settled = settledFullText();
    std::optional<std::string> expectedNow = ladder.expectedAtStart;
    if (settled) {
        // The first write may land late: a text that already reads as the fix, with the span gone,
        // must not be fixed a second time.
        if (ladder.expectedAtStart && *settled == *ladder.expectedAtStart && !holds(edit, *settled) &&
            *settled != "") {
            clog("grammar: the accessibility write landed late — nothing more to do");
            return true;
        }
        if (auto e = applying(edit, *settled)) expectedNow = e;
    }
    const std::string before = settled.value_or("");

    if (!replaceRangeIgnored_.contains(ladder.app)) {
        switch (accessibility_.replaceRange(rangeOf(edit), edit.replacement, expectedNow)) {
        case RangeReplacement::applied:
            clog("grammar: span replaced by the app on request");
            return true;
        case RangeReplacement::uncertain:
            if (!settled) {
                clog("grammar: replace-range accepted but the text can't be read back — leaving it there");
                return true;
            }
            switch (resolveUncertain(before, expectedNow, ladder.app, "replace-range", edit.range)) {
            case Outcome::applied:
                return true;
            case Outcome::failed:
                return false;
            case Outcome::fallThrough:
                break;
            }
            break;
        case RangeReplacement::refused:
            break;
        case RangeReplacement::ignored:
            if (replaceRangeIgnored_.insert(ladder.app).second)
                clog("grammar: " + ladder.app +
                     " accepts a range replacement and does nothing — not asking it again");
            break;
        }
    }

    if (!edit.original.empty() && !findAndReplaceIgnored_.contains(ladder.app) && settled &&
        occurrences(edit.original, *settled) == 1) {
        switch (accessibility_.findAndReplace(edit.original, edit.replacement, expectedNow)) {
        case RangeReplacement::applied:
            clog("grammar: span replaced by the app's own find-and-replace");
            return true;
        case RangeReplacement::uncertain:
            switch (resolveUncertain(before, expectedNow, ladder.app, "find-and-replace", edit.range)) {
            case Outcome::applied:
                return true;
            case Outcome::failed:
                return false;
            case Outcome::fallThrough:
                if (findAndReplaceIgnored_.insert(ladder.app).second)
                    clog("grammar: " + ladder.app +
                         " accepts find-and-replace and does nothing — not asking it again");
                break;
            }
            break;
        case RangeReplacement::refused:
            if (findAndReplaceIgnored_.insert(ladder.app).second)
                clog("grammar: " + ladder.app + " doesn't implement find-and-replace — not asking it again");
            break;
        case RangeReplacement::ignored:
            if (findAndReplaceIgnored_.insert(ladder.app).second)
                clog("grammar: " + ladder.app +
                     " accepts find-and-replace and does nothing — not asking it again");
            break;
        }
    }

    // Where the typed replacement leaves the caret: after the replacement, or at the end of the
    // text for retyping from the end.
    int64_t caretAfterTyping = ladder.insertionEnd;
    if (edit.range.length > 0) {
        // The caret probe presses keys and waits: a write asked for by an earlier rung may land
        // meanwhile, and must not be typed over a second time.
        caretOffsetsAreLive(ladder.app);
        if (settled) {
            if (auto now = settledFullText(); now && *now != *settled) {
                if (expectedNow && *now == *expectedNow) {
                    clog("grammar: an earlier write landed late — nothing more to do");
                    return true;
                }
                if (!holds(edit, *now)) {
                    clog("grammar: the text changed under the fix — leaving the mistake underlined");
                    return false;
                }
            }
        }
        auto method = replaceSpan(edit, ladder.rect, ladder.app);
        if (!method) return false;
        if (*method != SelectionMethod::anchoredKeys &&
            !checkOutcome(expectedNow, settled, std::string(describe(*method)), ladder.app, edit.range))
            return false;
        if (*method == SelectionMethod::anchoredKeys && expectedNow) caretAfterTyping = units(*expectedNow);
    } else {
        const bool live = caretOffsetsAreLive(ladder.app);
        if (live && ladder.rect) {
            injector_.clickAt({ladder.rect->midX(), ladder.rect->midY()});
        } else if (!live || isUntrusted(SelectionMethod::keys, ladder.app) ||
                   !placeCaretAfterSpan(edit, std::nullopt)) {
            clog("grammar: can't auto-apply an insertion here safely — fix manually");
            return false;
        }
        if (!focusStillHolds()) return false;
        injector_.insertUnicode(edit.replacement);
        if (!checkOutcome(expectedNow, settled, std::string(describe(SelectionMethod::keys)), ladder.app,
                          edit.range))
            return false;
    }

    if (ladder.caretToRestore) {
        // Arrow presses count characters, not units: over an emoji or a combining mark one press
        // crosses several units, so the presses are counted in characters there.
        const int64_t from = std::min(*ladder.caretToRestore, caretAfterTyping);
        const int64_t to = std::max(*ladder.caretToRestore, caretAfterTyping);
        const std::string between =
            expectedNow
                ? text::fromUtf16(
                      text::toUtf16(*expectedNow)
                          .substr(static_cast<size_t>(std::clamp<int64_t>(from, 0, units(*expectedNow))),
                                  static_cast<size_t>(std::max<int64_t>(0, to - from))))
                : std::string();
        const int64_t direction = *ladder.caretToRestore < caretAfterTyping ? -1 : 1;
        if (arrowKeysMatchOffsets(between))
            injector_.moveCaret(*ladder.caretToRestore - caretAfterTyping);
        else
            injector_.moveCaret(direction * static_cast<int64_t>(text::graphemeCount(between)));
    }
    return true;
}

int64_t GrammarController::caretAfter(const std::vector<GrammarEdit>& applied, int64_t caret) {
    int64_t out = caret;
    for (const auto& e : applied) {
        const int64_t delta = units(e.replacement) - e.range.length;
        if (caret >= e.range.end())
            out += delta;
        else if (e.range.location < caret && caret < e.range.end())
            out = e.range.location + units(e.replacement);
    }
    return out;
}

std::vector<GrammarEdit> GrammarController::stillApplied(const std::vector<GrammarEdit>& applied,
                                                         const std::string& text) {
    // From the start of the text: each fix found shifts the ones after it by its change in length.
    std::vector<size_t> order(applied.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return applied[a].range.location < applied[b].range.location;
    });
    const std::u16string s = text::toUtf16(text);
    auto holdsAt = [&](int64_t at, const std::string& what) {
        const std::u16string w = text::toUtf16(what);
        return at >= 0 && static_cast<size_t>(at) + w.size() <= s.size() &&
               s.compare(static_cast<size_t>(at), w.size(), w) == 0;
    };
    std::vector<bool> present(applied.size(), false);
    int64_t shift = 0;
    for (size_t i : order) {
        const GrammarEdit& e = applied[i];
        const int64_t at = e.range.location + shift;
        // The replacement is there; when it begins the original (a deletion, for one), the
        // original must be gone too.
        const bool originalThere = holdsAt(at, e.original) && units(e.original) > units(e.replacement);
        if (holdsAt(at, e.replacement) && !originalThere) {
            present[i] = true;
            shift += units(e.replacement) - e.range.length;
        }
    }
    std::vector<GrammarEdit> out;
    for (size_t i = 0; i < applied.size(); ++i)
        if (present[i]) out.push_back(applied[i]);
    return out;
}

void GrammarController::finish(const std::vector<GrammarEdit>& applied, int64_t caret) {
    const int64_t target = std::max<int64_t>(0, caretAfter(applied, caret));
    accessibility_.select({target, 0});
    if (onDidApplyFix) onDidApplyFix();
    clearTargets();
    overlay_->hide();
    restartIdleTimer(recheckAfterFixDelay, true);
}

} // namespace corvel
