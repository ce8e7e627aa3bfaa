// Key handling: what is swallowed, how a typed key carries the ghost forward or dismisses it,
// the deletion cooldown, the typing burst, and the scheduling of the debounced pass.
#include "Coordinator/PredictionCoordinator.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

namespace corvel {

namespace {

bool has(uint64_t flags, uint64_t mask) {
    return (flags & mask) != 0;
}

// Keys that only modify others (X11 reports their presses like any key).
bool isModifierKey(uint16_t keyCode) {
    switch (keyCode) {
    case vk::command:
    case 54: // right Command
    case vk::shift:
    case vk::capsLock:
    case vk::option:
    case vk::control:
    case vk::rightShift:
    case vk::rightOption:
    case vk::rightControl:
    case vk::function:
        return true;
    default:
        return false;
    }
}

} // namespace

std::optional<PredictionCoordinator::Nudge> PredictionCoordinator::calibrationNudge(uint16_t keyCode,
                                                                                    uint64_t flags) {
    if (!has(flags, modifier::control) || !has(flags, modifier::option)) return std::nullopt;
    switch (keyCode) {
    case vk::leftArrow:
        return Nudge{-1, 0};
    case vk::rightArrow:
        return Nudge{1, 0};
    case vk::downArrow:
        return Nudge{0, -1};
    case vk::upArrow:
        return Nudge{0, 1};
    default:
        return std::nullopt;
    }
}

std::optional<std::string> PredictionCoordinator::personalizationInsertion(uint16_t keyCode, uint64_t flags,
                                                                           const std::string& typedText) {
    if (!typedText.empty()) return typedText;
    if (keyCode == vk::returnKey && !has(flags, modifier::control) && !has(flags, modifier::command))
        return std::string("\n");
    return std::nullopt;
}

bool PredictionCoordinator::shouldConsumeKeyDown(uint16_t keyCode, uint64_t flags) {
    if (overlay_->isCalibrating() && overlay_->isVisible() && calibrationNudge(keyCode, flags)) return true;
    if (grammarWantsKey && grammarWantsKey(keyCode, flags)) return true;
    const bool tab = keyCode == vk::tab && !has(flags, modifier::command);
    if (tab && awaitsSecondTab()) {
        // The first Tab took everything that was shown; this one completes the double Tab and
        // types nothing (a ghost that came up meanwhile waits for a Tab of its own).
        secondTabUntil_ = -std::numeric_limits<double>::infinity();
        ++secondTabsAnswered_;
        return true;
    }
    if (!tab && !isModifierKey(keyCode)) secondTabUntil_ = -std::numeric_limits<double>::infinity();
    if (!isEnabled_ || !activeGhost_) return false;
    if (tab) {
        // This Tab will type what is shown: the user's next keys wait until it has been typed
        // (the report of this Tab ends the hold), or until the hold's bound ends it.
        lapsedHoldsAtTab_ = keySource_->lapsedHolds();
        keySource_->holdUserKeys(true);
        return true;
    }
    return keyCode == vk::escape;
}

bool PredictionCoordinator::tabLostItsWindow() {
    // Typing what the Tab takes (or the Tab itself) now would land in whatever has the focus: the
    // Tab is dropped instead.
    if (keySource_->lapsedHolds() != lapsedHoldsAtTab_) {
        // The keys typed after the Tab went on to the app already; what the ghost showed is stale.
        clog("accept: the keys were let go before this Tab was handled; nothing typed");
        return true;
    }
    if (keySource_->focusMovedDuringHold()) {
        clog("accept: the focus moved to another window before this Tab was handled; nothing typed");
        // The Tab is a key the user typed that never reached its window: it is told as one.
        keySource_->holdingKeyNotTyped();
        return true;
    }
    return false;
}

bool PredictionCoordinator::awaitsSecondTab() const {
    return now() < secondTabUntil_ && isEnabled_ && appConfig_.doubleTabAcceptsWholeSuggestion();
}

bool PredictionCoordinator::shouldConsumeRightMouseDown(Point location) {
    return grammarWantsRightClick ? grammarWantsRightClick(location) : false;
}

void PredictionCoordinator::onKeyDown(uint16_t keyCode, uint64_t flags, const std::string& typedText,
                                      bool swallowed) {
    latencyMark("key");
    keyReportAt_ = now();
    lastInputAt_ = *keyReportAt_;
    struct Handled {
        std::optional<double>& at;
        ~Handled() { at.reset(); }
    } handled{keyReportAt_};
    const bool tabKey = keyCode == vk::tab && !has(flags, modifier::command);
    // The keys held back behind an accepting Tab are let go once this report has been acted on,
    // whichever way it goes (after the insertion, so they land after it).
    struct ReleaseHold {
        CoordinatorKeySource* source;
        ~ReleaseHold() {
            if (source) source->holdUserKeys(false);
        }
    } releaseHold{tabKey ? keySource_.get() : nullptr};
    // The reports come in the order the tap answered the keys: a Tab answered as the second of a
    // double Tab is this one.
    const bool secondTab = tabKey && secondTabsAnswered_ > 0;
    if (secondTab) --secondTabsAnswered_;
    if (secondTab && swallowed) {
        clog("accept: second Tab of a double Tab; the first took everything");
        return;
    }

    if (overlay_->isCalibrating() && overlay_->isVisible()) {
        if (auto nudge = calibrationNudge(keyCode, flags)) {
            overlay_->nudgeCalibration(nudge->dx, nudge->dy);
            return;
        }
    }
    if (grammarWantsKey && grammarWantsKey(keyCode, flags)) {
        if (grammarHandleKey) grammarHandleKey(keyCode, flags);
        return;
    }
    // A modifier press types nothing and moves nothing: the ghost, the sentence being written
    // and the pending pass stay as they are (the Shift before a capital letter must not make the
    // sentence tracker forget the sentence).
    if (isModifierKey(keyCode)) return;
    // A swallowed Tab or Esc leaves the field alone (a Tab that accepts says so itself).
    if (!swallowed) noteInputForLaterCheck(typedText, !typedText.empty());
    // Keys typed into this program's own windows are not ours to act on: nothing is read, kept or
    // offered for them (a Tab swallowed for a ghost shown elsewhere is given back).
    if (ownWindowFocused()) {
        pendingTyped_.clear();
        lastInsertedKeyAt_.reset();
        tracker_->reset();
        if (activeGhost_) dismissSuggestion();
        if (tabKey && swallowed) injector_->insertUnicode("\t");
        return;
    }
    if (onKeyActivity) onKeyActivity(keyCode);

    const std::optional<std::string> front = frontmostBundleID();
    TextSurfaceAdapter* adapter = textSurfaceAdapters_->adapter(front);
    if (adapter && adapter->handleGlobalShortcut(keyCode, flags)) return;

    if (tabKey) {
        // The decision taken when the key was answered holds: a Tab the app received never types
        // the ghost as well, and a swallowed one always takes what was shown.
        if (swallowed) {
            if (tabLostItsWindow()) {
                dismissSuggestion();
                return;
            }
            if (activeGhost_) {
                handleTabAccept();
                latencyMark("accepted");
                return;
            }
            // The ghost went away before this report ran: the Tab is the app's after all.
            clog("accept: nothing to accept; Tab sent on to the app");
            injector_->insertUnicode("\t");
        } else if (activeGhost_) {
            cancelFocusPrewarm();
            dismissSuggestion();
        }
    }
    if (activeGhost_) {
        if (keyCode == vk::escape) {
            auto* replacement = std::get_if<Replacement>(&*activeGhost_);
            if (replacement && currentCorrectionWord_) {
                rejectedCorrectionWord_ = currentCorrectionWord_;
                cancelFocusPrewarm();
                dismissSuggestion();
                schedulePrediction(false);
                return;
            }
            if (auto prediction = activePrediction())
                recordPredictionFeedback(FeedbackOutcome::escaped, prediction->text(), std::nullopt);
            holdBackUntilNextEdit();
            return;
        }
    }
    if (!isEnabled_) return;

    const bool secure = focusedFieldIsSecure();
    if (adapter && !secure) {
        std::optional<std::string> clipboardText;
        if (keyCode == vk::v && has(flags, modifier::command)) clipboardText = clipboard_->plainText();
        adapter->handleKey(keyCode, flags, typedText, clipboardText, accessibility_.frontmostWindowFrame());
    }

    if (keyCode == vk::deleteBackward || keyCode == vk::forwardDelete) {
        deletionSteps();
        return;
    }
    if (keyCode == vk::tab) {
        focusDidChange(std::nullopt);
        return;
    }
    typingSteps(keyCode, flags, typedText, secure);
    // Esc pressed before the ghost showed turns down the one on its way as well.
    if (keyCode == vk::escape) holdBackUntilNextEdit();
}

void PredictionCoordinator::holdBackUntilNextEdit() {
    // What is shown goes, and so does what is on its way: the pending pass with its catch-up reads
    // and retries (all run through the debouncer), the model's answer in flight and its streamed
    // parts (dismissing raises the epoch), a ghost about to be re-shown (it needs an active ghost).
    // No pass runs until a key types text.
    suppressUntilNextEdit_ = true;
    debouncer_.cancel();
    cancelFocusPrewarm();
    abandonSuggestion();
}

void PredictionCoordinator::deletionSteps() {
    captureDeleteAfterAccept();
    recentAcceptedFeedback_.reset();
    pendingTyped_.clear();
    tracker_->reset();
    lastInsertedKeyAt_.reset();
    rejectedCorrectionWord_.reset();
    lastFieldPrefix_.reset();
    lineCaretMaxX_.reset();
    lineCaretY_.reset();
    cancelFocusPrewarm();
    dismissSuggestion();
    deletionCooldownUntil_ = now() + deletionCooldown;
    schedulePrediction(false);
}

void PredictionCoordinator::typingSteps(uint16_t keyCode, uint64_t flags, const std::string& typedText,
                                        bool secure) {
    if (secure) {
        // Keys typed into a password box are never kept: not as pending text, not by the tracker.
        pendingTyped_.clear();
        lastInsertedKeyAt_.reset();
        tracker_->reset();
        recentAcceptedFeedback_.reset();
        pendingDeletionFeedback_.reset();
        if (!typedText.empty()) suppressUntilNextEdit_ = false;
        dismissSuggestion();
        cancelFocusPrewarm();
        schedulePrediction(false);
        return;
    }
    if (typedText.empty()) {
        pendingTyped_.clear();
        lastInsertedKeyAt_.reset();
        if (auto insertion = personalizationInsertion(keyCode, flags, typedText)) {
            pendingTyped_ = *insertion;
            tracker_->expectAppend(*insertion, TextOrigin::userAuthored);
        } else {
            tracker_->reset();
            recentAcceptedFeedback_.reset();
            pendingDeletionFeedback_.reset();
        }
    } else {
        recentAcceptedFeedback_.reset();
        suppressUntilNextEdit_ = false;
        pendingTyped_ += typedText;
        tracker_->expectAppend(typedText, TextOrigin::userAuthored);
    }

    if (!advanceGhostByTyping(typedText)) {
        if (!typedText.empty())
            if (auto prediction = activePrediction())
                recordPredictionFeedback(FeedbackOutcome::diverged, prediction->text(), std::nullopt);
        dismissSuggestion();
    }
    cancelFocusPrewarm();

    bool burst = false;
    if (!typedText.empty()) {
        const double t = now();
        burst = lastInsertedKeyAt_ && t - *lastInsertedKeyAt_ < typingBurstGap;
        lastInsertedKeyAt_ = t;
    }
    schedulePrediction(burst);
}

bool PredictionCoordinator::advanceGhostByTyping(const std::string& typed) {
    if (typed.empty() || !ghostPrefix_) return false;
    auto prediction = activePrediction();
    if (!prediction) return false;
    auto rest = prediction->advanced(typed);
    if (!rest) return false;
    if (generationTask_) (*generationTask_)->cancel();
    generationTask_.reset();
    ++predictionEpoch_;
    clog("carryGhost: typed=" + std::to_string(text::graphemeCount(typed)) +
         " remainingLen=" + std::to_string(text::graphemeCount(rest->text())));
    std::string newPrefix = *ghostPrefix_ + typed;
    activeGhost_ = *rest;
    ghostRead_.reset();
    setGhostPrefix(newPrefix);
    repositionCarriedGhost(*rest, 0);
    lastTabAccept_ = -std::numeric_limits<double>::infinity();
    return true;
}

void PredictionCoordinator::schedulePrediction(bool isTypingBurst) {
    const SuggestionDelay setting = appConfig_.suggestionDelay();
    const double delay = isTypingBurst ? typingBurstSeconds(setting) : seconds(setting);
    const double remaining = std::max(0.0, deletionCooldownUntil_ - now());
    debouncer_.setDelay(std::max(delay, remaining));
    // The pause is counted from the key report's arrival: reading the focused field while handling
    // the key (a round trip to the editor on a real desktop) is part of it, not added to it.
    const double handling = keyReportAt_ ? std::max(0.0, now() - *keyReportAt_) : 0.0;
    latencyMark("debounce");
    settleAttempts_ = 0;
    unansweredRetries_ = 0;
    layoutRetries_ = 0;
    std::weak_ptr<PredictionCoordinator> w = weak();
    debouncer_.schedule(std::max(delay - handling, remaining), [w] {
        if (auto self = w.lock()) self->runPrediction();
    });
}

} // namespace corvel
