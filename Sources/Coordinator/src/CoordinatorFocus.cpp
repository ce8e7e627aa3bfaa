// Focus changes forget the previous field; with the fastest delay and surrounding context on,
// the pause after one is used to prefill the model's prompt cache for the new field.
#include "Coordinator/PredictionCoordinator.hpp"

#include "Support/Log.hpp"
#include "Support/Text.hpp"

namespace corvel {

void PredictionCoordinator::focusDidChange(std::optional<Point> location) {
    noteInputForLaterCheck({}, false);
    rejectedCorrectionWord_.reset();
    secondTabUntil_ = -std::numeric_limits<double>::infinity();
    // The news of a new field comes late (the frontmost app is polled, a click settles first):
    // keys typed into the new field may be announced already, and they are kept.
    tracker_->forgetField();
    recentAcceptedFeedback_.reset();
    pendingDeletionFeedback_.reset();
    lastFieldPrefix_.reset();
    lineCaretMaxX_.reset();
    lineCaretY_.reset();
    abandonSuggestion();

    if (!location) {
        accessibility_.invalidateFocusedElementFallback();
    } else if (TextSurfaceAdapter* adapter = textSurfaceAdapters_->adapter(frontmostBundleID())) {
        if (adapter->handleClick(*location, accessibility_.frontmostWindowFrame()))
            accessibility_.notePotentialFocusPoint(*location);
    }

    suppressUntilNextEdit_ = false;
    lastInsertedKeyAt_.reset();
    deletionCooldownUntil_ = -std::numeric_limits<double>::infinity();

    ++focusPrewarmEpoch_;
    if (focusEligibilityTask_) (*focusEligibilityTask_)->cancel();
    focusEligibilityTask_.reset();
    cancelFocusPrewarm();
    contextProvider_->invalidatePending();
    refreshCurrentSite();
    if (onFocusContextChanged) onFocusContextChanged();
    scheduleFocusPrewarm(focusPrewarmEpoch_);
}

void PredictionCoordinator::refreshCurrentSite() {
    if (appConfig_.hasWebsiteRules())
        noteWebsite(AccessibilityContext::frontmostWebsiteHost(desktop_), frontmostBundleID());
    else
        noteWebsite(std::nullopt, std::nullopt);
}

void PredictionCoordinator::scheduleFocusPrewarm(uint64_t epoch) {
    if (!prewarmsOnFocus(appConfig_.suggestionDelay())) return;
    if (!appConfig_.surroundingContextEnabled()) return;
    std::weak_ptr<PredictionCoordinator> w = weak();
    prewarmDebouncer_.schedule([w, epoch] {
        auto self = w.lock();
        if (!self || self->focusPrewarmEpoch_ != epoch) return;
        self->contextProvider_->refresh();
    });
}

void PredictionCoordinator::handleContextLanded(const std::string& context) {
    if (!prewarmsOnFocus(appConfig_.suggestionDelay()) || !appConfig_.surroundingContextEnabled()) return;
    if (context.empty()) return;
    const uint64_t epoch = focusPrewarmEpoch_;
    const bool captureWebsiteHost = needsWebsiteHost();
    if (focusEligibilityTask_) (*focusEligibilityTask_)->cancel();
    CancellationToken task = makeCancellationToken();
    focusEligibilityTask_ = task;
    std::weak_ptr<PredictionCoordinator> w = weak();
    // The classification reads only the focused element's role and flags, never its text, and
    // runs off the main thread; its answer comes back through the main queue.
    Desktop* desktop = &desktop_;
    MainQueue* queue = &queue_;
    runOffMain_([w, task, epoch, captureWebsiteHost, context, desktop, queue] {
        if (task->isCancelled()) return;
        auto field = AccessibilityContext::focusedFieldEligibility(*desktop, captureWebsiteHost);
        queue->post([w, task, epoch, context, field] {
            if (task->isCancelled() || !field) return;
            auto self = w.lock();
            if (!self || self->focusPrewarmEpoch_ != epoch) return;
            self->prewarmFocus(context, *field);
        });
    });
}

void PredictionCoordinator::prewarmFocus(const std::string& context, const FocusedFieldEligibility& field) {
    if (field.isSecure || !field.isEditable || field.fieldKind != FieldKind::prose) return;
    if (!appConfig_.isEnabled(field.appBundleID) || appConfig_.websiteRule(field.websiteHost)) return;
    PromptBuilder::Instructions instructions = prewarmInstructions(context, field.appBundleID);
    PrewarmSignature signature{context, field.appBundleID, instructions};
    const double t = now();
    const std::string app = field.appBundleID.value_or("?");
    if (focusPrewarmTask_ && activePrewarmSignature_ == signature) {
        clog("prewarm: deduplicated in-flight app=" + app);
        return;
    }
    if (recentPrewarm_ && recentPrewarm_->signature == signature &&
        t - recentPrewarm_->date < recentPrewarmWindow) {
        clog("prewarm: deduplicated app=" + app);
        return;
    }
    cancelFocusPrewarm();
    activePrewarmSignature_ = signature;
    clog("prewarm: contextLen=" + std::to_string(text::graphemeCount(context)) + " app=" + app);
    CancellationToken task = makeCancellationToken();
    focusPrewarmTask_ = task;
    std::weak_ptr<PredictionCoordinator> w = weak();
    predictor_->prewarm(instructions, Delivery(queue_, task), [w, task, signature] {
        if (task->isCancelled()) return;
        auto self = w.lock();
        if (!self) return;
        if (self->activePrewarmSignature_ == signature) {
            self->recentPrewarm_ = RecentPrewarm{signature, self->now()};
            self->activePrewarmSignature_.reset();
            self->focusPrewarmTask_.reset();
        }
    });
}

PromptBuilder::Instructions
PredictionCoordinator::prewarmInstructions(const std::string& surrounding,
                                           const std::optional<std::string>& app) {
    const CompletionLength length = appConfig_.completionLength();
    std::optional<std::string> language = languageDetector_.settledLanguage(surrounding);
    if (!language) {
        auto languages = appConfig_.writingLanguages();
        if (!languages.empty()) language = languages.front();
    }
    PromptBuilder::Instructions in;
    in.global = appConfig_.globalInstructions();
    in.perApp = appConfig_.instructions(app);
    in.styleExamples = resolvedStyleExamples(app);
    in.maxWords = maxWords(length);
    in.lengthHint = std::string(hint(length));
    in.language = language;
    in.languageName = promptLanguageName(language);
    in.languageIsRegional = languageIsRegional(language);
    in.modelChoosesWordBoundary = false;
    in.continuesList = false;
    in.spansSentences = spansSentences(length);
    in.contextBudget = contextBudget(length);
    in.surroundingContext = surrounding;
    return in;
}

} // namespace corvel
