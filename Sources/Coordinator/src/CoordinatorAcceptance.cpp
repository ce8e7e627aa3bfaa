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
        const Replacement r = *replacement;
        clog("accept: replacement deleting=" + std::to_string(r.deleting) + " textLen=" + count(r.text));
        tracker_->expectReplacement(r.deleting, r.text, TextOrigin::acceptedSuggestion);
        dismissSuggestion();
        injector_->replaceText(r.deleting, r.text);
        recordTextSurfaceAdapterInsertion(r.text, r.deleting);
        predictAfterAccepting(r.text);
        return;
    }

    const Suggestion suggestion = std::get<Suggestion>(*activeGhost_);
    // A second Tab within the double-tap window takes the rest of the suggestion when the user
    // asked for that; otherwise each Tab takes the next word.
    const double t = now();
    const bool whole = appConfig_.doubleTabAcceptsWholeSuggestion() && t - lastTabAccept_ < doubleTapWindow;
    lastTabAccept_ = t;

    const uint64_t unansweredBefore = desktop_.unansweredCalls();
    auto read = currentPredictionContext(false);
    // The read may have taken a while: what it leads to goes to the Tab's window or nowhere.
    if (tabLostItsWindow()) {
        dismissSuggestion();
        return;
    }
    if (desktop_.unansweredCalls() != unansweredBefore) {
        // The field's app did not answer in time (it is stopped or busy): the Tab is the app's, at
        // once, and nothing is accepted into a field that cannot be read.
        clog("accept: the field did not answer in time; Tab sent on to the app");
        dismissSuggestion();
        injector_->insertUnicode("\t");
        return;
    }
    std::optional<std::string> prefix;
    if (read) prefix = read->prefix();
    const std::string accepted = droppingLeadingSpace(whole ? suggestion.text() : suggestion.nextWord(), prefix);
    clog((whole ? "accept: whole suggestion, len=" : "accept: next word, len=") + count(accepted));
    tracker_->expectAppend(accepted, TextOrigin::acceptedSuggestion);
    const std::optional<Suggestion> rest = whole ? std::nullopt : suggestion.afterNextWord();
    if (whole) dismissSuggestion();
    injector_->insertUnicode(accepted);
    recordAcceptanceLater(accepted, prefix, read);
    recordTextSurfaceAdapterInsertion(accepted, 0);
    if (rest) {
        activeGhost_ = *rest;
        ghostPrefix_.reset();
        reposition(*rest, prefix, 0);
        return;
    }
    if (!whole) dismissSuggestion();
    predictAfterAccepting(accepted);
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
