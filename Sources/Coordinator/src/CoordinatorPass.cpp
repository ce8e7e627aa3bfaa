// The debounced prediction pass: one read of the field, the gates in their fixed order, then a
// local ghost (snippet, correction, carried ghost), the replay cache or a model request, and
// the handling of its streamed and final answers.
#include "Coordinator/PredictionCoordinator.hpp"

#include "AccessibilityKit/SurroundingContextSpike.hpp"
#include "AppConfig/WritingLanguages.hpp"
#include "CoreModel/ConfidenceThresholds.hpp"
#include "Prediction/ListContext.hpp"
#include "Prediction/OpaqueToken.hpp"
#include "Spelling/SuggestionTiers.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <cmath>
#include <cstdio>

namespace corvel {

namespace {

std::string count(const std::string& s) {
    return std::to_string(text::graphemeCount(s));
}

std::string integer(double v) {
    if (!std::isfinite(v) || std::fabs(v) > 9.0e18) return "0";
    return std::to_string(static_cast<long long>(v));
}

std::string rectText(const std::optional<Rect>& r) {
    if (!r) return "nil";
    return "(" + integer(r->x) + "," + integer(r->y) + " " + integer(r->width) + "x" + integer(r->height) +
           ")";
}

std::string fontText(const std::optional<double>& size) {
    if (!size) return "nil";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", *size);
    return buffer;
}

} // namespace

bool PredictionCoordinator::retryPass(bool unanswered, bool evenIfAnswered) {
    if (!unanswered && !evenIfAnswered) return false;
    int& retries = unanswered ? unansweredRetries_ : layoutRetries_;
    if (retries >= (unanswered ? maxUnansweredRetries : maxLayoutRetries)) return false;
    ++retries;
    clog(unanswered ? "runPrediction: the app did not answer in time; reading it again shortly"
                    : "runPrediction: no caret box yet; reading it again shortly");
    std::weak_ptr<PredictionCoordinator> w = weak();
    debouncer_.schedule(unanswered ? unansweredRetryInterval : layoutRetryInterval, [w] {
        if (auto self = w.lock()) self->runPrediction();
    });
    return true;
}

void PredictionCoordinator::runPrediction() {
    // A new pass supersedes the request in flight and any focus prewarm.
    if (generationTask_) (*generationTask_)->cancel();
    cancelFocusPrewarm();
    // Still cooling down after a deletion: the pass runs again when the cooldown ends.
    const double t = now();
    if (deletionCooldownUntil_ > t) {
        std::weak_ptr<PredictionCoordinator> w = weak();
        debouncer_.schedule(deletionCooldownUntil_ - t, [w] {
            if (auto self = w.lock()) self->runPrediction();
        });
        return;
    }
    // Held back until the next edit, or switched off.
    if (suppressUntilNextEdit_ || !isEnabled_) {
        dismissSuggestion();
        return;
    }
    // Never in this program's own windows: they are not read at all.
    if (ownWindowFocused()) {
        pendingTyped_.clear();
        dismissSuggestion();
        return;
    }
    // One read of the focused field; no field (or one refused) ends the pass and forgets the typed keys.
    latencyMark("pass");
    bool unanswered = false;
    std::optional<TextContext> read = readFieldUnlessKeysWait(false, unanswered);
    latencyMark("read");
    passReadAt_ = now();
    if (!read) {
        // Nothing here says whether the keys went into a password box: they are not kept.
        pendingTyped_.clear();
        dismissSuggestion();
        // A field that did not answer in time is most likely the same field: what was learned from
        // its earlier reads is kept for the read that follows.
        if (retryPass(unanswered, false)) return;
        tracker_->reset();
        const std::string front = frontmostBundleID().value_or("?");
        logOnce("focusRejected:" + front,
                [&] { return "focusRejected: app=" + front + " " + accessibility_.focusRejectionReason(); });
        return;
    }
    const TextContext& ctx = *read;
    // Never in this program's own windows.
    const bool ownApp = ownBundleID_.empty() ? !ctx.appBundleID().has_value()
                                             : ctx.appBundleID() == std::optional<std::string>(ownBundleID_);
    if (ownApp) {
        dismissSuggestion();
        return;
    }
    // Another element than the pass before read, with no focus change the coordinator was told
    // of (the next paragraph of a rich-text field): the marks of the last one are not this
    // text's, nor is a line break typed there (it made this paragraph).
    if (accessibility_.fieldChanges() != seenFieldChanges_) {
        seenFieldChanges_ = accessibility_.fieldChanges();
        lastFieldPrefix_.reset();
        lineCaretMaxX_.reset();
        lineCaretY_.reset();
        if (const size_t lineBreak = pendingTyped_.rfind('\n'); lineBreak != std::string::npos)
            pendingTyped_.erase(0, lineBreak + 1);
    }
    const bool cooling = deletionCooldownUntil_ > now();
    // A read shorter than the last one and a prefix of it is stale: the counts compare only past
    // the part both texts share, so a long field costs no more.
    if (lastFieldPrefix_ && !cooling) {
        if (text::startsWith(*lastFieldPrefix_, ctx.prefix()) &&
            text::compareGraphemeCounts(ctx.prefix(), *lastFieldPrefix_) < 0) {
            clog("runPrediction: ignored stale read (ctx=" + count(ctx.prefix()) + " mark=" +
                 count(*lastFieldPrefix_) + ")");
            return;
        }
    }
    // A longer prefix is kept as the newest; otherwise a caret left of the furthest point reached
    // on its line is a stale read.
    bool grew = false;
    if (!lastFieldPrefix_ || text::compareGraphemeCounts(*lastFieldPrefix_, ctx.prefix()) < 0) {
        lastFieldPrefix_ = ctx.prefix();
        grew = true;
    } else if (ctx.caretRect() && lineCaretMaxX_ && lineCaretY_ && !cooling) {
        const Rect& r = *ctx.caretRect();
        if (std::fabs(r.minY() - *lineCaretY_) < 2 && r.minX() < *lineCaretMaxX_ - 2) {
            clog("runPrediction: ignored stale read (caret x=" + integer(r.minX()) +
                 " < lineMax=" + integer(*lineCaretMaxX_) + ")");
            return;
        }
    }
    // The caret's line and the furthest point reached along it.
    if (ctx.caretRect()) {
        const double y = ctx.caretRect()->minY(), x = ctx.caretRect()->minX();
        if (grew) {
            lineCaretY_ = y;
            lineCaretMaxX_ = x;
        } else if (lineCaretY_ && std::fabs(*lineCaretY_ - y) < 2) {
            lineCaretMaxX_ = std::max(lineCaretMaxX_.value_or(x), x);
        } else {
            lineCaretY_ = y;
            lineCaretMaxX_ = x;
        }
    }
    const std::string app = ctx.appBundleID().value_or("?");
    // Keys typed but not in the field yet: read again shortly, a bounded number of times.
    if (!fieldHasCaughtUp(ctx)) {
        if (settleAttempts_ <= maxSettleAttempts) {
            latencyMark("catchUp");
            ++settleAttempts_;
            std::weak_ptr<PredictionCoordinator> w = weak();
            debouncer_.schedule(fieldCatchUpInterval, [w] {
                if (auto self = w.lock()) self->runPrediction();
            });
            return;
        }
        logOnce("fieldLag:" + app, [&] {
            return "fieldLag: app=" + app + " never reported " + count(pendingTyped_) + " typed char(s)";
        });
    }
    // Caught up (or given up on): the typed keys are done with.
    pendingTyped_.clear();
    // Another app: its writing language starts afresh, and the app is noted for the settings.
    if (ctx.appBundleID() != lastAppBundleID_) {
        writingLanguage_.reset();
        if (ctx.appBundleID()) {
            std::optional<std::string> name;
            for (const RunningApp& running : desktop_.runningApplications())
                if (running.bundleID == ctx.appBundleID()) {
                    name = running.name;
                    break;
                }
            appConfig_.noteApp(*ctx.appBundleID(), name);
        }
    }
    lastAppBundleID_ = ctx.appBundleID();
    // A change of website (or app) is announced: the status item shows the current one.
    noteWebsite(ctx.websiteHost(), ctx.appBundleID());
    // Switched off in this app.
    if (!appConfig_.isEnabled(ctx.appBundleID())) {
        logOnce("appDisabled:" + app, [&] { return "appDisabled: " + app; });
        dismissSuggestion();
        return;
    }
    // Switched off on this website.
    if (auto rule = appConfig_.websiteRule(ctx.websiteHost())) {
        logOnce("siteDisabled:" + *rule, [&] { return "siteDisabled: " + *rule; });
        dismissSuggestion();
        return;
    }
    // Text accepted just before and now deleted counts against that suggestion.
    checkDeleteAfterAccept(ctx);
    // The opt-in surrounding-context diagnostic; it returns at once unless switched on.
    SurroundingContextSpikeCapture(desktop_, accessibility_).capture(app, loggedOnce_);
    // The field's shape in the log (never its text).
    clog("runPrediction: caretOffset=" + std::to_string(ctx.cursorOffset()) +
         " editable=" + (ctx.isEditable() ? "true" : "false") + " caret=" + rectText(ctx.caretRect()) +
         " font=" + fontText(ctx.fontSize()) + " kind=" + std::string(toString(ctx.fieldKind())) +
         " app=" + app);
    // Never in a password field or one that cannot be edited.
    if (ctx.isSecure() || !ctx.isEditable()) {
        dismissSuggestion();
        return;
    }
    // Nothing before the caret; a field that may have been misread as empty is diagnosed once.
    if (ctx.prefix().empty()) {
        if (auto diagnosis = accessibility_.misreadEmptyFieldDiagnosis()) {
            logOnce("emptyField:" + app, [&] { return "emptyField: app=" + app + " " + *diagnosis; });
            logOnce("markerProbe:" + app,
                    [&] { return "markerProbe: app=" + app + " " + accessibility_.markerProbe(); });
        }
        dismissSuggestion();
        return;
    }
    // Only in prose fields (not in search boxes or address bars).
    if (ctx.fieldKind() != FieldKind::prose) {
        clog("runPrediction: skipped — field is " + std::string(toString(ctx.fieldKind())));
        dismissSuggestion();
        return;
    }
    // The writing language, sticky across reads; the one language chosen in the settings when
    // detection has no answer.
    const std::string& prefix = ctx.prefix();
    auto sticky = writingLanguage_.update(languageDetector_.sentenceReading(prefix),
                                          [&] { return languageDetector_.windowReading(prefix); });
    if (sticky && onLanguageDetected) onLanguageDetected(*sticky);
    std::optional<std::string> detected = sticky;
    const std::vector<std::string> writingLanguages = appConfig_.writingLanguages();
    if (!detected && writingLanguages.size() == 1) detected = writingLanguages.front();
    // Sentences finished since the last read are learned (when personalization is on).
    learnCompletedSentences(ctx, detected);
    // A ghost needs to know where the caret is.
    if (!ctx.caretRect() || !ctx.caretIsKnown()) {
        clog(std::string("runPrediction: skipped — caret unknown (caretIsKnown=") +
             (ctx.caretIsKnown() ? "true" : "false") + " caretRect=" + (ctx.caretRect() ? "true" : "false") +
             ")");
        dismissSuggestion();
        // An app may tell of typed text before it has laid it out (web engines under load).
        retryPass(unanswered, true);
        return;
    }
    // Only at the end of a line.
    if (!atEndOfLine(ctx)) {
        const std::string& suffix = ctx.suffix();
        const std::string restOfLine = suffix.substr(0, suffix.find('\n'));
        clog("runPrediction: skipped — not at end of line (suffixLen=" + count(suffix) +
             " restOfLineLen=" + count(restOfLine) + ")");
        dismissSuggestion();
        return;
    }
    // A snippet's trigger just typed: its expansion is offered.
    const std::string token = SnippetStore::lastToken(prefix);
    if (!token.empty())
        if (auto snippet = snippetStore_.match(token)) {
            const std::string expansion =
                SnippetStore::render(snippet->expansion, clipboard_->plainText(), queue_.clock().wallNow());
            const auto tokenLength = static_cast<int64_t>(text::graphemeCount(token));
            clog("snippet: triggerLen=" + std::to_string(tokenLength) + " expansionLen=" + count(expansion));
            armGhost(Replacement{expansion, tokenLength}, ctx);
            showGhost(expansion, ctx, GhostStyle::suggestion);
            return;
        }
    // Nothing while the caret is inside a URL, email address or path.
    if (OpaqueToken::caretIsInside(prefix)) {
        clog("opaqueToken: suppressed — caret inside a URL, email address or path");
        dismissSuggestion();
        return;
    }
    // A misspelt last word: its correction is offered, unless Esc turned it down for that word.
    if (appConfig_.spellCorrectionEnabled()) {
        auto correction = spelling_->correction(prefix, writingLanguages, detected,
                                                appConfig_.languagesIgnoringMissingDiacritics());
        if (!correction) {
            rejectedCorrectionWord_.reset();
        } else if (rejectedCorrectionWord_ && correction->word == *rejectedCorrectionWord_) {
            clog("correction: suppressed after Esc (wordLen=" + count(correction->word) + ")");
        } else {
            rejectedCorrectionWord_.reset();
            clog("correction: deleting=" + std::to_string(correction->deleting) +
                 " replacementLen=" + count(correction->replacement));
            armGhost(Replacement{correction->replacement, correction->deleting}, ctx);
            currentCorrectionWord_ = correction->word;
            const std::string tail = prefix.substr(
                text::tailGraphemeBoundaries(prefix, static_cast<size_t>(std::max<int64_t>(correction->deleting, 0)))
                    .front());
            std::string after;
            if (text::startsWith(tail, correction->word)) after = tail.substr(correction->word.size());
            showGhost(correction->display, ctx, GhostStyle::correction, correction->word, after, false);
            return;
        }
    }
    // The languages the suggestion may be written in.
    const std::vector<std::string> resolved = WritingLanguages::resolved(writingLanguages, detected);
    // The ghost on screen still fits what was typed: kept without asking the model.
    if (auto carried = carriedGhost(ctx)) {
        clog("carryGhost: reused, len=" + count(carried->text()));
        showGhost(carried->text(), ctx, GhostStyle::suggestion);
        return;
    }
    // Nothing after a finished sentence, nor before there is anything to go on.
    if (SuggestionTiers::sentenceIsFinished(prefix) || SuggestionTiers::isTooEarlyToPredict(prefix)) {
        dismissSuggestion();
        return;
    }
    // A sole opening word without surrounding context: nothing when it is no word in any language,
    // at most a medium suggestion otherwise.
    std::optional<CompletionLength> lengthOverride;
    bool hasSurrounding = false;
    if (appConfig_.surroundingContextEnabled())
        if (auto cached = contextProvider_->cachedContext()) hasSurrounding = !cached->empty();
    if (!hasSurrounding)
        if (auto word = SuggestionTiers::soleOpeningWord(prefix); word && text::graphemeCount(*word) >= 3) {
            std::vector<std::optional<std::string>> languages;
            for (const auto& code : resolved)
                languages.emplace_back(code);
            if (languages.empty()) languages.push_back(detected);
            bool noSense = true;
            for (const auto& language : languages)
                if (!spelling_->hasNoWordSense(*word, language)) {
                    noSense = false;
                    break;
                }
            if (noSense) {
                clog("thinContext: suppressed — sole opening word, len=" + count(*word) + ", no context");
                dismissSuggestion();
                return;
            }
            clog("thinContext: capped to medium — sole opening word, len=" + count(*word) + ", no context");
            lengthOverride = CompletionLength::medium;
        }
    // A model request (or the replay cache's answer).
    requestPrediction(ctx, detected, lengthOverride);
}

PromptBuilder::Instructions
PredictionCoordinator::buildInstructions(const TextContext& ctx, const std::optional<std::string>& language,
                                         std::optional<CompletionLength> lengthOverride) {
    PromptBuilder::Instructions in;
    if (appConfig_.clipboardAwareness()) {
        if (auto clip = clipboard_->plainText();
            clip && !clip->empty() && !text::endsWith(ctx.prefix(), *clip)) {
            auto clipLanguage = languageDetector_.settledLanguage(*clip);
            if (!(clipLanguage && language && *clipLanguage != *language)) in.clipboard = *clip;
        }
    }
    const bool personalization = appConfig_.personalizationEnabled();
    std::optional<std::string> host =
        personalizationWebsiteHost(ctx, personalization && appConfig_.websitePersonalizationEnabled());
    if (personalization) {
        in.personalization = personalizer_->snippets(ctx.prefix(), language, ctx.appBundleID(), host, 3);
        in.personalizationNextWords =
            personalizer_->nextWordCandidates(ctx.prefix(), language, ctx.appBundleID(), host, 6);
    }
    const CompletionLength configured = appConfig_.completionLength();
    const CompletionLength length = lengthOverride.value_or(configured);
    float threshold = 0;
    if (resolveConfidence_)
        if (auto value = resolveConfidence_(configured)) threshold = *value;
    in.confidenceThreshold = ConfidenceGate::languageAdjusted(
        threshold, language, isBaseCheckpoint_ ? isBaseCheckpoint_() : false);
    in.modelChoosesWordBoundary = false;
    in.continuesList = ListContext::continuesList(ctx.prefix());
    if (appConfig_.surroundingContextEnabled()) in.surroundingContext = contextProvider_->cachedContext();
    in.global = appConfig_.globalInstructions();
    in.perApp = appConfig_.instructions(ctx.appBundleID());
    in.styleExamples = resolvedStyleExamples(ctx.appBundleID());
    in.maxWords = maxWords(length);
    in.lengthHint = std::string(hint(length));
    in.language = language;
    in.languageName = promptLanguageName(language);
    in.languageIsRegional = languageIsRegional(language);
    in.spansSentences = length == CompletionLength::long_;
    in.contextBudget = contextBudget(length);
    return in;
}

void PredictionCoordinator::requestPrediction(const TextContext& ctx,
                                              const std::optional<std::string>& language,
                                              std::optional<CompletionLength> lengthOverride) {
    PromptBuilder::Instructions instructions = buildInstructions(ctx, language, lengthOverride);
    if (auto hit = replayCache_.suggestion(ctx, instructions)) {
        if (SuggestionTiers::displayablePrediction(hit->text())) {
            if (auto fitted = fittedAfter(*hit, ctx.prefix())) {
                clog("replayCache: hit suggestionLen=" + count(fitted->text()));
                armGhost(*fitted, ctx);
                showGhost(fitted->text(), ctx, GhostStyle::suggestion);
                return;
            }
        }
        replayCache_.remove(ctx, instructions);
    }

    latencyMark("request");
    const uint64_t epoch = predictionEpoch_;
    const double readAt = passReadAt_;
    const bool streaming = appConfig_.streamingSuggestionsEnabled();
    CancellationToken task = makeCancellationToken();
    generationTask_ = task;
    std::weak_ptr<PredictionCoordinator> w = weak();
    MainQueue* queue = &queue_;
    auto onAnswer = [w, epoch, task, ctx, readAt, instructions](std::optional<Suggestion> result) {
        if (auto self = w.lock()) self->handleFinalResult(result, epoch, task, ctx, readAt, instructions);
    };
    Delivery delivery(queue_, task);
    if (streaming) {
        auto onPartial = [w, queue, epoch, ctx, readAt, instructions](const std::string& partial) {
            queue->post([w, partial, epoch, ctx, readAt, instructions] {
                if (auto self = w.lock()) self->showPartial(partial, epoch, ctx, readAt, instructions);
            });
        };
        predictor_->completeStreaming(ctx, instructions, onPartial, delivery, onAnswer);
    } else {
        predictor_->complete(ctx, instructions, delivery, onAnswer);
    }
}

std::optional<TextContext> PredictionCoordinator::fieldForAnswer(const TextContext& ctx, double readAt,
                                                                 bool& unanswered) {
    unanswered = false;
    // Every key and click reaches the coordinator before an answer queued after it, and a typed
    // key or a click ends the pass's answers anyway; a read younger than that window, with no
    // input since, is the field as it is (another read would cost a round trip to the app).
    if (lastInputAt_ < readAt && now() - readAt < unchangedFieldWindow) return ctx;
    // A re-read the app let go unanswered in part says nothing sure of the field.
    std::optional<TextContext> fresh = readFieldUnlessKeysWait(true, unanswered);
    if (unanswered) return std::nullopt;
    return fresh;
}

void PredictionCoordinator::showPartial(const std::string& partial, uint64_t epoch, const TextContext& ctx,
                                        double readAt, const PromptBuilder::Instructions& instructions) {
    if (!isEnabled_ || epoch != predictionEpoch_ || partial.empty()) return;
    if (!SuggestionTiers::displayablePrediction(partial)) {
        clog("numericPrediction: suppressed streamed suggestion");
        rejectNumericPrediction(ctx, instructions);
        return;
    }
    latencyMark("partial");
    bool unanswered = false;
    auto fresh = fieldForAnswer(ctx, readAt, unanswered);
    latencyMark("reread");
    if (!fresh) return;
    if (fresh->prefix() == ctx.prefix() && fresh->caretIsKnown() && atEndOfLine(*fresh) &&
        fresh->caretRect()) {
        auto suggestion = fittedAfter(Suggestion(partial), ctx.prefix());
        if (!suggestion) return;
        replayCache_.store(*suggestion, ctx, instructions, false);
        armGhost(*suggestion, *fresh);
        showGhost(suggestion->text(), *fresh, GhostStyle::suggestion);
    }
}

void PredictionCoordinator::handleFinalResult(const std::optional<Suggestion>& given, uint64_t epoch,
                                              const CancellationToken& task, const TextContext& ctx,
                                              double readAt, const PromptBuilder::Instructions& instructions) {
    if (task->isCancelled() || epoch != predictionEpoch_) return;
    latencyMark("final");
    predictionEpoch_ = epoch + 1;
    // Never a ghost that starts with a second space.
    const std::optional<Suggestion> result = given ? fittedAfter(*given, ctx.prefix()) : std::nullopt;
    if (given && !result) clog("runPrediction: dropped a suggestion of spaces after a space");
    if (result && !result->text().empty()) {
        if (!SuggestionTiers::displayablePrediction(result->text())) {
            clog("numericPrediction: suppressed final suggestion");
            rejectNumericPrediction(ctx, instructions);
            return;
        }
        bool unanswered = false;
        auto fresh = fieldForAnswer(ctx, readAt, unanswered);
        if (!fresh) {
            if (carriedGhost(ctx)) {
                clog("runPrediction: final recapture unavailable — kept streamed partial");
            } else {
                dismissSuggestion();
                // The app was busy when the answer came: the pass runs again once it answers.
                retryPass(unanswered, false);
            }
            return;
        }
        if (fresh->prefix() == ctx.prefix() && atEndOfLine(*fresh)) {
            if (fresh->caretIsKnown() && fresh->caretRect()) {
                clog("runPrediction: suggestionLen=" + count(result->text()));
                replayCache_.store(*result, ctx, instructions, true);
                armGhost(*result, *fresh);
                showGhost(result->text(), *fresh, GhostStyle::suggestion);
            } else if (carriedGhost(ctx)) {
                clog("runPrediction: final caret unavailable — kept streamed partial");
            } else {
                dismissSuggestion();
            }
            return;
        }
        if (carriedGhost(ctx)) {
            clog("runPrediction: kept streamed partial after disagreeing re-read");
        } else {
            clog("runPrediction: dropped stale suggestion");
            dismissSuggestion();
        }
        return;
    }
    clog("runPrediction: no suggestion");
    if (carriedGhost(ctx)) {
        clog("runPrediction: kept streamed partial after empty final result");
        return;
    }
    replayCache_.remove(ctx, instructions);
}

void PredictionCoordinator::rejectNumericPrediction(const TextContext& ctx,
                                                    const PromptBuilder::Instructions& instructions) {
    replayCache_.remove(ctx, instructions);
    if (activePrediction() && overlay_->isVisible()) {
        clog("numericPrediction: kept the displayed ghost");
        return;
    }
    dismissSuggestion();
}

} // namespace corvel
