// Ports of the coordinator over the program's real services.
#include "Coordinator/CoordinatorAdapters.hpp"

namespace corvel {

namespace {

Personalizer::FeedbackOutcome personalizerOutcome(FeedbackOutcome outcome) {
    switch (outcome) {
    case FeedbackOutcome::accepted:
        return Personalizer::FeedbackOutcome::accepted;
    case FeedbackOutcome::escaped:
        return Personalizer::FeedbackOutcome::escaped;
    case FeedbackOutcome::diverged:
        return Personalizer::FeedbackOutcome::diverged;
    case FeedbackOutcome::deletedAfterAccept:
        return Personalizer::FeedbackOutcome::deletedAfterAccept;
    }
    return Personalizer::FeedbackOutcome::accepted;
}

Personalizer::Origin personalizerOrigin(TextOrigin origin) {
    switch (origin) {
    case TextOrigin::userAuthored:
        return Personalizer::Origin::userAuthored;
    case TextOrigin::acceptedSuggestion:
        return Personalizer::Origin::acceptedSuggestion;
    case TextOrigin::mixed:
        return Personalizer::Origin::mixed;
    case TextOrigin::unattributed:
        return Personalizer::Origin::unattributed;
    }
    return Personalizer::Origin::unattributed;
}

TextOrigin coordinatorOrigin(Personalizer::Origin origin) {
    switch (origin) {
    case Personalizer::Origin::userAuthored:
        return TextOrigin::userAuthored;
    case Personalizer::Origin::acceptedSuggestion:
        return TextOrigin::acceptedSuggestion;
    // Typed and accepted text in one sentence: learned like either (mapping it to unattributed
    // lost every sentence in which a suggestion or a correction had been taken).
    case Personalizer::Origin::mixed:
        return TextOrigin::mixed;
    default:
        return TextOrigin::unattributed;
    }
}

} // namespace

void KeyMonitorKeySource::install(ConsumeKey shouldConsumeKeyDown,
                                  ConsumeRightClick shouldConsumeRightMouseDown, KeyDown onKeyDown) {
    monitor_.shouldConsumeKeyDown = std::move(shouldConsumeKeyDown);
    monitor_.shouldConsumeRightMouseDown = std::move(shouldConsumeRightMouseDown);
    monitor_.onKeyDown = [onKeyDown = std::move(onKeyDown)](const KeyMonitor::KeyReport& r) {
        if (onKeyDown) onKeyDown(r.keyCode, r.flags, r.text, r.swallowed);
    };
}

void OverlayGhost::show(const GhostDisplay& d) {
    if (!d.caretRect) return;
    SuggestionOverlayController::ShowArgs args;
    args.text = d.text;
    args.rect = *d.caretRect;
    args.fontSize = d.fontSize;
    args.fontName = d.fontName;
    args.style = d.style == GhostStyle::correction ? SuggestionOverlayController::Style::correction
                                                   : SuggestionOverlayController::Style::suggestion;
    args.caretFromMarker = d.caretFromMarker;
    args.fieldFrame = d.fieldFrame;
    args.insideWebContent = d.insideWebContent;
    args.hostAppBundleID = d.hostApp;
    args.misspelledWord = d.misspelledWord;
    args.textAfterWord = d.textAfterWord;
    args.hasTextAfterCaret = d.textFollowsCaret;
    args.textLeft = d.textLeft;
    args.centredOrRightAligned = d.centredOrRightAligned;
    args.typedRun = d.typedRun;
    overlay_.show(args);
}

std::optional<SpellCorrection>
SpellingAdapter::correction(const std::string& prefix, const std::vector<std::string>& languages,
                            const std::optional<std::string>& detected,
                            const std::set<std::string>& ignoringMissingDiacritics) {
    auto c = corrector_.correction(prefix, languages, detected, ignoringMissingDiacritics);
    if (!c) return std::nullopt;
    return SpellCorrection{c->replacement, c->deleting, c->display, c->word};
}

void PersonalizerSink::recordFeedback(FeedbackOutcome outcome, const std::string& prefix,
                                      const std::string& suggestion,
                                      const std::optional<std::string>& appBundleID,
                                      const std::optional<std::string>& websiteHost,
                                      const std::optional<std::string>& language) {
    personalizer_->recordFeedback(personalizerOutcome(outcome), prefix, suggestion, appBundleID, websiteHost,
                                  language);
}

void PersonalizerSink::recordCompletedSentence(const std::string& sentence,
                                               const std::optional<std::string>& language,
                                               const std::optional<std::string>& appBundleID,
                                               const std::optional<std::string>& websiteHost,
                                               TextOrigin origin) {
    personalizer_->recordCompletedSentence(sentence, language, appBundleID, websiteHost,
                                           personalizerOrigin(origin));
}

std::vector<std::string> PersonalizerSink::snippets(const std::string& prefix,
                                                    const std::optional<std::string>& language,
                                                    const std::optional<std::string>& appBundleID,
                                                    const std::optional<std::string>& websiteHost,
                                                    int limit) {
    return personalizer_->snippets(prefix, language, appBundleID, websiteHost, limit);
}

std::vector<std::string> PersonalizerSink::nextWordCandidates(const std::string& prefix,
                                                              const std::optional<std::string>& language,
                                                              const std::optional<std::string>& appBundleID,
                                                              const std::optional<std::string>& websiteHost,
                                                              int limit) {
    return personalizer_->nextWordCandidates(prefix, language, appBundleID, websiteHost, limit);
}

void ObservationTracker::expectAppend(const std::string& text, TextOrigin origin) {
    tracker_.expectAppend(text, personalizerOrigin(origin));
}

void ObservationTracker::expectReplacement(int64_t deleting, const std::string& text, TextOrigin origin) {
    tracker_.expectReplacement(deleting, text, personalizerOrigin(origin));
}

std::vector<SentenceTracking::Observation>
ObservationTracker::observe(const std::string& prefix, const std::optional<std::string>& appBundleID) {
    std::vector<Observation> out;
    for (const auto& o : tracker_.observe(prefix, appBundleID))
        out.push_back({o.text, coordinatorOrigin(o.origin)});
    return out;
}

} // namespace corvel
