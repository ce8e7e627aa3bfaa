// Tab acceptance, the re-showing of the ghost's rest once the field reflects an insertion, and
// what the coordinator tells personalization about each suggestion and finished sentence.
#include "Coordinator/PredictionCoordinator.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

namespace corvel {

namespace {

std::string count(const std::string& s) {
    return std::to_string(text::graphemeCount(s));
}

// Characters an editor may close by itself when they are typed, and the closers it adds.
bool opensAPair(const std::string& s) {
    return s.find_first_of("([{\"'`") != std::string::npos;
}
bool onlyClosers(const std::string& s) {
    return !s.empty() && s.find_first_not_of(")]}\"'`") == std::string::npos;
}

} // namespace

std::string PredictionCoordinator::droppingLeadingSpace(const std::string& textIn,
                                                        const std::optional<std::string>& prefix) {
    if (textIn.empty() || textIn.front() != ' ' || !prefix || prefix->empty()) return textIn;
    const char last = prefix->back();
    if (last == ' ' || last == '\n') return textIn.substr(1);
    return textIn;
}

void PredictionCoordinator::handleTabAccept() {
    if (!activeGhost_) return;
    if (generationTask_) (*generationTask_)->cancel();
    ++predictionEpoch_;
    pendingTyped_.clear();

    if (auto* replacement = std::get_if<Replacement>(&*activeGhost_)) {
        laterCheck_.reset();
        const Replacement r = *replacement;
        clog("accept: replacement deleting=" + std::to_string(r.deleting) + " textLen=" + count(r.text));
        tracker_->expectReplacement(r.deleting, r.text, TextOrigin::acceptedSuggestion);
        // A busy app may not answer this read: the field is still as the pass read it, since any
        // key or click would have taken the ghost away.
        std::optional<TextContext> before = currentPredictionContext(false);
        if (!before) before = ghostRead_;
        const AccessibilityContext::TextSpan spanBefore = accessibility_.lastTextSpan();
        // Set before the ghost goes, so the key grabs stay for the second Tab.
        expectSecondTab();
        dismissSuggestion();
        const bool typed = replaceBeforeCaret(before, spanBefore, r.deleting, r.text);
        expectSecondTab();
        if (!typed) return;
        recordTextSurfaceAdapterInsertion(r.text, r.deleting);
        predictAfterAccepting(r.text);
        return;
    }

    const Suggestion suggestion = std::get<Suggestion>(*activeGhost_);
    // A second Tab within the double-tap window takes the rest of the suggestion when the user
    // asked for that; otherwise each Tab takes the next word. The window counts from the end of
    // the first Tab's typing: a Tab pressed while it was typed waited for it.
    const bool whole =
        appConfig_.doubleTabAcceptsWholeSuggestion() && now() - lastTabAccept_ < doubleTapWindow;

    // A Tab on the rest of a word the busy app has not shown yet continues that insertion: the
    // field is what was read before it and what was typed since, checked later as one.
    const bool continuing = continuesLaterCheck(suggestion);
    if (!continuing) laterCheck_.reset();
    bool unanswered = false;
    auto read = continuing ? std::optional<TextContext>(laterCheck_->before) : readField(false, unanswered);
    // The read may have taken a while: what it leads to goes to the Tab's window or nowhere.
    if (tabLostItsWindow()) {
        laterCheck_.reset();
        dismissSuggestion();
        return;
    }
    if (unanswered && read) {
        // A busy app may leave some of the read's calls unanswered (a box, a font) and still give
        // its text and caret: that is enough to accept on, and the insertion is checked as always.
        clog("accept: the field answered only in part; accepting on its text");
    } else if (unanswered) {
        // A busy app answers late: the field is still as the ghost's read found it, since any key
        // or click would have taken the ghost away, and the word is checked once the app answers.
        // A stopped app, or a ghost typing has carried on, gets the Tab at once, and nothing is
        // accepted into a field that cannot be read.
        const auto front = desktop_.frontmostApplication();
        if (!ghostRead_ || !front || desktop_.isProcessStopped(front->pid)) {
            clog("accept: the field did not answer in time; Tab sent on to the app");
            dismissSuggestion();
            injector_->insertUnicode("\t");
            return;
        }
        clog("accept: the busy field did not answer in time; accepting on the read its ghost came from");
        read = ghostRead_;
    }
    std::optional<std::string> prefix;
    if (continuing)
        prefix = laterCheck_->stem + laterCheck_->accepted;
    else if (read)
        prefix = read->prefix();
    const std::string accepted = droppingLeadingSpace(whole ? suggestion.text() : suggestion.nextWord(), prefix);
    clog((whole ? "accept: whole suggestion, len=" : "accept: next word, len=") + count(accepted));
    tracker_->expectAppend(accepted, TextOrigin::acceptedSuggestion);
    const std::optional<Suggestion> rest = whole ? std::nullopt : suggestion.afterNextWord();
    if (whole) dismissSuggestion();
    injector_->insertUnicode(accepted);
    std::optional<TextContext> shown;
    if (continuing)
        laterCheck_->accepted += accepted;
    else
        shown = settleInsertion(read, accessibility_.lastTextSpan(), 0, accepted);
    if (laterCheck_) laterCheck_->rest = rest ? std::optional<std::string>(rest->text()) : std::nullopt;
    lastTabAccept_ = now();
    recordAcceptanceLater(accepted, prefix, read);
    recordTextSurfaceAdapterInsertion(accepted, 0);
    if (rest) {
        activeGhost_ = *rest;
        ghostPrefix_.reset();
        // The field as this word leaves it, for a Tab on the rest whose own read a busy app does
        // not answer in time (any key or click would take the rest away): the read back that
        // showed the word, or the read before it with the word after its prefix.
        if (shown)
            ghostRead_ = std::move(shown);
        else if (read && prefix)
            ghostRead_ = withPrefix(*read, *prefix + accepted);
        else
            ghostRead_.reset();
        reposition(*rest, prefix, 0);
        return;
    }
    if (!whole) {
        // This Tab took all there was: a second one right after it belongs to the double Tab.
        expectSecondTab();
        dismissSuggestion();
    }
    predictAfterAccepting(accepted);
}

std::optional<std::string> PredictionCoordinator::readBeforeCaret(const TextContext& before,
                                                                  const AccessibilityContext::TextSpan& spanBefore,
                                                                  const std::string& head) {
    // Only while the user's keys are held behind the Tab, in the app the Tab was typed in (another
    // field of it reads as other text, which no key of ours is sent for).
    if (keySource_->lapsedHolds() != lapsedHoldsAtTab_) return std::nullopt;
    bool unanswered = false;
    std::optional<TextContext> fresh = readField(false, unanswered);
    if (!fresh && !unanswered) fresh = readField(false, unanswered);
    if (!fresh || fresh->appBundleID() != before.appBundleID()) return std::nullopt;
    // A long field is read near its caret, from a place that may move with it: the text is given
    // from where the read before the keys started.
    const AccessibilityContext::TextSpan span = accessibility_.lastTextSpan();
    std::string prefix = fresh->prefix();
    if (span.start < spanBefore.start) {
        prefix = prefix.substr(text::byteOffsetForUtf16(prefix, spanBefore.start - span.start));
    } else if (span.start > spanBefore.start) {
        const int64_t gap = span.start - spanBefore.start;
        if (gap > static_cast<int64_t>(text::utf16Length(head))) return std::nullopt;
        prefix = head.substr(0, text::byteOffsetForUtf16(head, gap)) + prefix;
    }
    return prefix;
}

bool PredictionCoordinator::replaceBeforeCaret(const std::optional<TextContext>& before,
                                               const AccessibilityContext::TextSpan& spanBefore, int64_t deleting,
                                               const std::string& replacement) {
    const std::string prefix = before ? before->prefix() : std::string();
    const std::vector<std::string> graphemes = text::graphemes(prefix);
    if (!before || deleting <= 0 || static_cast<size_t>(deleting) > graphemes.size()) {
        injector_->replaceText(deleting, replacement);
        settleInsertion(before, spanBefore, deleting, replacement);
        return true;
    }
    // Some fields drop Backspaces that come fast (a page in a frame of another origin in
    // Firefox): the replacement is typed only once the text it replaces is gone, or the field
    // would hold the start of the old word before the new one.
    const size_t kept = graphemes.size() - static_cast<size_t>(deleting);
    std::string head, word;
    for (size_t i = 0; i < graphemes.size(); ++i)
        (i < kept ? head : word) += graphemes[i];
    const CheckedDeletion deletion = injector_->deleteChecked(
        head, word, "", [&] { return readBeforeCaret(*before, spanBefore, head); });
    switch (deletion) {
    case CheckedDeletion::gone:
    case CheckedDeletion::unverified:
        break;
    case CheckedDeletion::restored:
        clog("accept: the field did not take the Backspaces for " + count(word) +
             " characters; it is left as the user typed it");
        return false;
    case CheckedDeletion::unexplained:
        clog("accept: the field holds other text than the Backspaces can have left; nothing typed");
        return false;
    }
    injector_->insertUnicode(replacement);
    settleInsertion(before, spanBefore, deleting, replacement);
    return true;
}

TextContext PredictionCoordinator::withPrefix(const TextContext& read, const std::string& prefix) {
    return withText(read, prefix + read.suffix(), static_cast<int64_t>(text::utf16Length(prefix)));
}

std::optional<TextContext> PredictionCoordinator::settleInsertion(const std::optional<TextContext>& before,
                                                                  const AccessibilityContext::TextSpan& spanBefore,
                                                                  int64_t deleting, const std::string& accepted) {
    // The field must hold exactly what was accepted, read back before the user's held keys are
    // let go (this runs inside the hold, so none of them can have landed in between). Two things
    // get in the way: editors that close brackets and quotes themselves (Geany with its
    // auto-close on puts a closer after the caret for every opener typed), and editors that drop
    // keys arriving fast while each one is held for us (LibreOffice).
    // A long field is read near its caret: its texts start `spanBefore.start` units into it.
    if (!before) return std::nullopt;
    std::vector<std::string> stemGraphemes = text::graphemes(before->prefix());
    stemGraphemes.resize(stemGraphemes.size() - std::min<size_t>(stemGraphemes.size(), std::max<int64_t>(deleting, 0)));
    std::string stem;
    for (const auto& g : stemGraphemes) stem += g;
    const std::string expected = stem + accepted;
    std::optional<TextContext> last;
    AccessibilityContext::TextSpan lastSpan;
    int sameReads = 0, failedReads = 0;
    for (int attempt = 0; attempt < insertionReadBacks; ++attempt) {
        injector_->settle(insertionReadBackInterval);
        bool unanswered = false;
        auto fresh = readField(false, unanswered);
        if (!fresh && unanswered) {
            // A busy app is not asked again for a while: the user's keys are not held that long.
            // They go on to the app behind the text, and the text is checked once it answers.
            if (keySource_->lapsedHolds() == lapsedHoldsAtTab_)
                checkInsertionLater(LaterCheck{0, *before, spanBefore, stem, accepted, {}, {}, 0, {}, {}});
            return std::nullopt;
        }
        if (!fresh) {
            if (++failedReads >= 2) return std::nullopt;
            continue;
        }
        const AccessibilityContext::TextSpan span = accessibility_.lastTextSpan();
        if (sameText(fresh->prefix(), expected)) {
            deleteAddedClosers(accepted, before->suffix(), fresh->suffix(), !spanBefore.reachesEnd || !span.reachesEnd);
            return fresh;
        }
        sameReads = last && span == lastSpan && last->prefix() == fresh->prefix() && last->suffix() == fresh->suffix()
                        ? sameReads + 1
                        : 0;
        last = std::move(fresh);
        lastSpan = span;
    }
    // Some keys never arrived. What stands after the text before the acceptance is ours alone
    // (the user's keys are held), and is put right through the field's editable text, provided
    // the field has been still for a while and nothing else in it moved. Once the hold's bound let
    // the user's keys go, what follows the text may be theirs.
    if (keySource_->lapsedHolds() != lapsedHoldsAtTab_) return std::nullopt;
    if (!last || sameReads < stableReadsBeforeRepair) return std::nullopt;
    const std::optional<std::string> ours = repairMissedKeys(*last, lastSpan, *before, spanBefore, stem, accepted, {});
    if (!ours) return std::nullopt;
    // The field ignored the repair (as a page in a frame of another origin does): what our keys
    // left goes, by Backspaces made sure of, and the text is typed again.
    retypeThroughKeys(*before, spanBefore, stem, *ours, accepted);
    return std::nullopt;
}

void PredictionCoordinator::retypeThroughKeys(const TextContext& before, const AccessibilityContext::TextSpan& spanBefore,
                                              const std::string& stem, const std::string& oursIn,
                                              const std::string& accepted) {
    const std::string expected = stem + accepted;
    auto read = [&] { return readBeforeCaret(before, spanBefore, stem); };
    // The field read once it shows the text or has stood still; nothing when it did neither.
    auto settled = [&]() -> std::optional<std::string> {
        std::optional<std::string> last;
        int sameReads = 0;
        for (int attempt = 0; attempt < insertionReadBacks; ++attempt) {
            injector_->settle(insertionReadBackInterval);
            const std::optional<std::string> got = read();
            if (!got) return std::nullopt;
            if (*got == expected) return got;
            sameReads = last == got ? sameReads + 1 : 0;
            last = got;
            if (sameReads >= stableReadsBeforeRepair) return last;
        }
        return std::nullopt;
    };
    std::string ours = oursIn;
    // A repair whose outcome was not seen may still land: the field must stand still as the keys
    // left it first.
    std::optional<std::string> now = settled();
    if (!now || *now == expected) return;
    if (*now != stem + ours) {
        clog("accept: the field changed after its repair; left as it is");
        return;
    }
    for (int round = 0; round < keyRepairRounds; ++round) {
        if (injector_->deleteChecked(stem, ours, "", read) != CheckedDeletion::gone) {
            clog("accept: what the keys left could not be deleted; left as it is");
            return;
        }
        injector_->insertUnicode(accepted);
        now = settled();
        if (!now) return;
        if (*now == expected) {
            clog("accept: the text was typed again through keys and reads back right");
            return;
        }
        if (!text::startsWith(*now, stem)) break;
        ours = now->substr(stem.size());
        if (!onlyKeysOf(ours, "", accepted)) break;
    }
    clog("accept: the text typed again through keys still does not read back right; left as it is");
}

void PredictionCoordinator::checkInsertionLater(LaterCheck check) {
    check.id = ++laterChecks_;
    laterCheck_ = std::move(check);
    clog("accept: the field did not answer the read-back in time; the keys typed after go on, the text is "
         "checked once the app answers");
    scheduleLaterCheck(unansweredRetryInterval);
}

void PredictionCoordinator::scheduleLaterCheck(double after) {
    std::weak_ptr<PredictionCoordinator> w = weak();
    queue_.postAfter(after, [w, id = laterCheck_->id] {
        if (auto self = w.lock()) self->runLaterCheck(id);
    });
}

bool PredictionCoordinator::continuesLaterCheck(const Suggestion& ghost) const {
    return laterCheck_ && laterCheck_->rest == ghost.text() && laterCheck_->typedAfter.empty();
}

void PredictionCoordinator::noteInputForLaterCheck(const std::string& typedText, bool typesText) {
    if (!laterCheck_) return;
    if (typesText && !typedText.empty()) {
        laterCheck_->typedAfter += typedText;
        return;
    }
    // A key that edits or moves (or a focus change): where the text stands is no longer known.
    clog("accept: the user went on before the busy field could be checked; its text is left as it is");
    laterCheck_.reset();
}

void PredictionCoordinator::runLaterCheck(uint64_t id) {
    if (!laterCheck_ || laterCheck_->id != id) return;
    LaterCheck& c = *laterCheck_;
    bool unanswered = false;
    const std::optional<TextContext> fresh = readField(false, unanswered);
    const bool lastTry = ++c.tries >= laterCheckTries;
    if (!fresh) {
        if (unanswered && !lastTry) {
            scheduleLaterCheck(unansweredRetryInterval);
            return;
        }
        clog("accept: the busy field was never read back; its text is left as it is");
        laterCheck_.reset();
        return;
    }
    if (fresh->appBundleID() != c.before.appBundleID()) {
        laterCheck_.reset(); // another app has the focus now: nothing of it is touched
        return;
    }
    const AccessibilityContext::TextSpan span = accessibility_.lastTextSpan();
    if (sameText(fresh->prefix(), c.stem + c.accepted + c.typedAfter)) {
        const LaterCheck done = std::move(c);
        laterCheck_.reset();
        deleteAddedClosers(done.accepted, done.before.suffix(), fresh->suffix(),
                           !done.spanBefore.reachesEnd || !span.reachesEnd);
        return;
    }
    // A busy app may still be taking in its keys: the field must stand still (and the user too)
    // between two reads before anything in it is put right.
    const std::pair<std::string, std::string> read{fresh->prefix(), fresh->suffix()};
    if (c.lastRead != read || c.typedAtLastRead != c.typedAfter) {
        c.lastRead = read;
        c.typedAtLastRead = c.typedAfter;
        if (!lastTry) {
            scheduleLaterCheck(laterCheckStillness);
            return;
        }
        clog("accept: the busy field never stood still to be checked; its text is left as it is");
        laterCheck_.reset();
        return;
    }
    const LaterCheck done = std::move(c);
    laterCheck_.reset();
    repairMissedKeys(*fresh, span, done.before, done.spanBefore, done.stem, done.accepted, done.typedAfter);
}

bool PredictionCoordinator::onlyKeysOf(const std::string& got, const std::string& deleted, const std::string& accepted) {
    // What the keys can have left: the start of the text the deletions were for (the ones that
    // were missed), then the accepted text with some of its characters missing. (Reads take the
    // no-break spaces editors make of typed spaces as those spaces.)
    const std::vector<std::string> have = text::graphemes(got);
    const std::vector<std::string> gone = text::graphemes(deleted);
    const std::vector<std::string> want = text::graphemes(accepted);
    for (size_t kept = 0; kept <= std::min(have.size(), gone.size()); ++kept) {
        if (kept > 0 && have[kept - 1] != gone[kept - 1]) break;
        size_t at = kept;
        for (const std::string& g : want)
            if (at < have.size() && have[at] == g) ++at;
        if (at == have.size() && (kept > 0 || have.size() < want.size())) return true;
    }
    return false;
}

std::optional<std::string>
PredictionCoordinator::repairMissedKeys(const TextContext& read, const AccessibilityContext::TextSpan& lastSpan,
                                        const TextContext& before, const AccessibilityContext::TextSpan& spanBefore,
                                        const std::string& stem, const std::string& accepted,
                                        const std::string& userAfter) {
    // Only what the accepted text's own keys left is rewritten: a key of the user's that reached
    // the field among them (one the hold could not keep back) makes the field not ours to rewrite,
    // and what the user typed after the text stays as it is.
    const TextContext* last = &read;
    if (lastSpan.start != spanBefore.start || !text::startsWith(last->prefix(), stem) ||
        last->suffix() != before.suffix())
        return std::nullopt;
    const std::string got = last->prefix().substr(stem.size());
    if (!text::endsWith(got, userAfter)) return std::nullopt;
    const std::string ours = got.substr(0, got.size() - userAfter.size());
    if (!onlyKeysOf(ours, before.prefix().substr(stem.size()), accepted)) {
        clog("accept: the field holds keys that are not the accepted text's; left as it is");
        return std::nullopt;
    }
    const auto from = static_cast<int64_t>(text::utf16Length(stem));
    const TextRange range{lastSpan.start + from, static_cast<int64_t>(text::utf16Length(ours))};
    // The whole text to expect is known only when the read held all of it, and is the field's
    // own (with the no-break spaces the read took as typed spaces): a text the field can never
    // equal would hold the user's keys for the longest wait for it.
    std::optional<std::string> expectedText;
    if (lastSpan.start == 0 && lastSpan.reachesEnd)
        if (auto value = accessibility_.focusedValue(); value && sameText(*value, last->fullText())) {
            const size_t a = text::byteOffsetForUtf16(*value, range.location);
            const size_t b = text::byteOffsetForUtf16(*value, range.end());
            expectedText = value->substr(0, a) + accepted + value->substr(b);
        }
    const RangeReplacement result = accessibility_.replaceRange(range, accepted, expectedText);
    clog("accept: the field missed " + std::to_string(text::graphemeCount(accepted)) +
         "-character text's keys; replaced through its editable text: " + std::string(toString(result)));
    if (result == RangeReplacement::applied) return std::nullopt;
    return ours;
}

bool PredictionCoordinator::sameText(const std::string& a, const std::string& b) {
    // Some editors keep a typed space as a no-break space.
    auto plain = [](std::string s) {
        for (size_t at; (at = s.find("\u00A0")) != std::string::npos;) s.replace(at, 2, " ");
        return s;
    };
    return a == b || plain(a) == plain(b);
}

void PredictionCoordinator::deleteAddedClosers(const std::string& accepted, const std::string& suffixBefore,
                                               const std::string& suffix, bool suffixCut) {
    if (!opensAPair(accepted)) return;
    std::string added;
    if (!suffixCut) {
        if (suffix.size() <= suffixBefore.size() || !text::endsWith(suffix, suffixBefore)) return;
        added = suffix.substr(0, suffix.size() - suffixBefore.size());
    } else {
        // Read near the caret, the text after it ends a fixed distance from the caret: what stood
        // there before follows the closers, less as much at its end. The fewest closers that
        // explain the text are taken, so nothing of the user's is deleted.
        if (suffix == suffixBefore) return;
        for (size_t n = 1; n <= std::min(suffix.size(), accepted.size()) && added.empty(); ++n) {
            if (!onlyClosers(suffix.substr(0, n))) break;
            if (text::startsWith(suffixBefore, suffix.substr(n))) added = suffix.substr(0, n);
        }
    }
    if (!onlyClosers(added) || added.size() > accepted.size()) return;
    clog("accept: deleting " + count(added) + " closing characters the editor added");
    injector_->deleteForward(static_cast<int64_t>(text::graphemeCount(added)));
}

void PredictionCoordinator::expectSecondTab() {
    // Counted from the end of the typing: keys the user pressed meanwhile come after it.
    if (appConfig_.doubleTabAcceptsWholeSuggestion()) secondTabUntil_ = now() + doubleTapWindow;
}

void PredictionCoordinator::predictAfterAccepting(const std::string& textIn) {
    pendingTyped_ = textIn;
    lastInsertedKeyAt_.reset();
    schedulePrediction(false);
}

void PredictionCoordinator::reposition(const Suggestion& rest, std::optional<std::string> priorPrefix,
                                       int attempt) {
    if (attempt > 4) return;
    std::weak_ptr<PredictionCoordinator> w = weak();
    queue_.postAfter(repositionDelays[attempt], [w, rest, priorPrefix, attempt] {
        auto self = w.lock();
        if (!self) return;
        auto active = self->activePrediction();
        if (!active || active->text() != rest.text()) return;
        auto fresh = self->currentPredictionContext(false);
        if (fresh && fresh->caretIsKnown() && atEndOfLine(*fresh) && fresh->caretRect()) {
            if (!(priorPrefix && *priorPrefix == fresh->prefix() && attempt != 4)) {
                self->setGhostPrefix(fresh->prefix());
                self->ghostRead_ = *fresh;
                self->showGhost(rest.text(), *fresh, GhostStyle::suggestion);
                return;
            }
        } else if (attempt == 4) {
            clog("reposition: no caret after " + std::to_string(attempt + 1) + " tries — dismissing");
            self->dismissSuggestion();
            return;
        }
        self->reposition(rest, priorPrefix, attempt + 1);
    });
}

void PredictionCoordinator::repositionCarriedGhost(const Suggestion& rest, int attempt) {
    if (attempt > 4) return;
    std::weak_ptr<PredictionCoordinator> w = weak();
    queue_.postAfter(repositionDelays[attempt], [w, rest, attempt] {
        auto self = w.lock();
        if (!self) return;
        auto active = self->activePrediction();
        if (!active || active->text() != rest.text()) return;
        auto fresh = self->currentPredictionContext(true);
        if (fresh && self->fieldHasCaughtUp(*fresh) && fresh->caretIsKnown() && atEndOfLine(*fresh) &&
            fresh->caretRect()) {
            self->showGhost(rest.text(), *fresh, GhostStyle::suggestion);
            return;
        }
        self->repositionCarriedGhost(rest, attempt + 1);
    });
}

void PredictionCoordinator::repositionAfterExternalEdit() {
    pendingTyped_.clear();
    if (!activeGhost_) return;
    auto prediction = activePrediction();
    if (!prediction) {
        dismissSuggestion();
        return;
    }
    std::weak_ptr<PredictionCoordinator> w = weak();
    const Suggestion s = *prediction;
    queue_.postAfter(externalEditSettle, [w, s] {
        auto self = w.lock();
        if (!self) return;
        auto active = self->activePrediction();
        if (!active || active->text() != s.text()) return;
        auto fresh = self->currentPredictionContext(false);
        if (fresh && fresh->caretIsKnown() && atEndOfLine(*fresh) && fresh->caretRect()) {
            self->setGhostPrefix(fresh->prefix());
            self->ghostRead_ = *fresh;
            self->showGhost(s.text(), *fresh, GhostStyle::suggestion);
        } else {
            self->dismissSuggestion();
        }
    });
}

void PredictionCoordinator::recordTextSurfaceAdapterInsertion(const std::string& textIn, int64_t deleting) {
    if (TextSurfaceAdapter* adapter = textSurfaceAdapters_->adapter(frontmostBundleID()))
        adapter->recordInsertion(textIn, deleting);
}

// --- Feedback ----------------------------------------------------------------------------------

std::optional<std::string>
PredictionCoordinator::personalizationWebsiteHost(const std::optional<TextContext>& context, bool enabled) {
    if (!enabled || !context) return std::nullopt;
    return context->websiteHost();
}

bool PredictionCoordinator::deletionRemovedAcceptedText(const std::string& originalPrefix,
                                                        const std::string& acceptedText,
                                                        const std::string& currentPrefix) {
    const std::string whole = originalPrefix + acceptedText;
    return text::startsWith(currentPrefix, originalPrefix) &&
           text::compareGraphemeCounts(currentPrefix, whole) < 0 &&
           text::startsWith(whole, currentPrefix);
}

void PredictionCoordinator::recordAcceptanceLater(const std::string& accepted, const std::optional<std::string>& prefix,
                                                  const std::optional<TextContext>& read) {
    if (!appConfig_.personalizationEnabled()) return;
    // Taken from the read made for the acceptance, before the text changed; only the store's
    // write waits until the user's keys held back behind this Tab have been let go.
    const std::optional<std::string> knownPrefix = prefix ? prefix : ghostPrefix_;
    if (!knownPrefix) return;
    Feedback feedback{FeedbackOutcome::accepted, *knownPrefix, accepted, read ? read->appBundleID() : std::nullopt,
                      personalizationWebsiteHost(read, appConfig_.websitePersonalizationEnabled())};
    std::weak_ptr<PredictionCoordinator> w = weak();
    queue_.post([w, feedback = std::move(feedback)] {
        if (auto self = w.lock()) self->storeFeedback(feedback);
    });
}

void PredictionCoordinator::recordPredictionFeedback(FeedbackOutcome outcome, const std::string& suggestion,
                                                     const std::optional<std::string>& givenPrefix) {
    if (!appConfig_.personalizationEnabled()) return;
    auto read = currentPredictionContext(false);
    std::optional<std::string> prefix = givenPrefix;
    if (!prefix) prefix = ghostPrefix_;
    if (!prefix && read) prefix = read->prefix();
    if (!prefix) return;
    storeFeedback(Feedback{outcome, *prefix, suggestion, read ? read->appBundleID() : std::nullopt,
                           personalizationWebsiteHost(read, appConfig_.websitePersonalizationEnabled())});
}

void PredictionCoordinator::storeFeedback(const Feedback& f) {
    personalizer_->recordFeedback(f.outcome, f.prefix, f.suggestion, f.app, f.host, writingLanguage_.current);
    if (f.outcome == FeedbackOutcome::accepted)
        recentAcceptedFeedback_ = RecentAcceptedFeedback{f.prefix, f.suggestion, f.app, f.host,
                                                         writingLanguage_.current, now()};
}

void PredictionCoordinator::captureDeleteAfterAccept() {
    if (!appConfig_.personalizationEnabled() || !recentAcceptedFeedback_) return;
    if (now() - recentAcceptedFeedback_->acceptedAt > feedbackDeletionWindow) return;
    // Key reports arrive after the tap has let the key through, so the field may already show
    // this deletion: a prefix inside the accepted text counts as unchanged too. Typing after the
    // acceptance cannot slip through, since every other key clears the acceptance first.
    auto read = currentPredictionContext(false);
    const RecentAcceptedFeedback& a = *recentAcceptedFeedback_;
    if (read && read->appBundleID() == a.appBundleID &&
        (read->prefix() == a.prefix + a.suggestion ||
         deletionRemovedAcceptedText(a.prefix, a.suggestion, read->prefix())))
        pendingDeletionFeedback_ = recentAcceptedFeedback_;
}

void PredictionCoordinator::checkDeleteAfterAccept(const TextContext& ctx) {
    if (!pendingDeletionFeedback_) return;
    const RecentAcceptedFeedback& p = *pendingDeletionFeedback_;
    if (appConfig_.personalizationEnabled() && p.appBundleID == ctx.appBundleID() &&
        p.websiteHost == personalizationWebsiteHost(ctx, appConfig_.websitePersonalizationEnabled()) &&
        deletionRemovedAcceptedText(p.prefix, p.suggestion, ctx.prefix()))
        personalizer_->recordFeedback(FeedbackOutcome::deletedAfterAccept, p.prefix, p.suggestion,
                                      p.appBundleID, p.websiteHost, p.language);
    pendingDeletionFeedback_.reset();
}

void PredictionCoordinator::learnCompletedSentences(const TextContext& ctx,
                                                    const std::optional<std::string>& language) {
    auto observations = tracker_->observe(ctx.prefix(), ctx.appBundleID());
    if (!appConfig_.personalizationEnabled()) return;
    auto host = personalizationWebsiteHost(ctx, appConfig_.websitePersonalizationEnabled());
    for (const auto& o : observations)
        personalizer_->recordCompletedSentence(o.text, language, ctx.appBundleID(), host, o.origin);
}

} // namespace corvel
