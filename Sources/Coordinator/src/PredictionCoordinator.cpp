// State, wiring and the shared routines of the coordinator: reading the field, arming and
// dismissing the ghost, the once-only log and the line tests. The key handling, the pass,
// acceptance, feedback and focus changes live in their own files.
#include "Coordinator/PredictionCoordinator.hpp"

#include "AccessibilityKit/AXHelpers.hpp"
#include "AppConfig/WritingLanguages.hpp"
#include "Coordinator/ZoomTextSurfaceAdapter.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <stdexcept>
#include <unistd.h>

namespace corvel {

std::string_view toString(FeedbackOutcome outcome) {
    switch (outcome) {
    case FeedbackOutcome::accepted:
        return "accepted";
    case FeedbackOutcome::escaped:
        return "escaped";
    case FeedbackOutcome::diverged:
        return "diverged";
    case FeedbackOutcome::deletedAfterAccept:
        return "deletedAfterAccept";
    }
    return "accepted";
}

std::string_view toString(TextOrigin origin) {
    switch (origin) {
    case TextOrigin::userAuthored:
        return "userAuthored";
    case TextOrigin::acceptedSuggestion:
        return "acceptedSuggestion";
    case TextOrigin::mixed:
        return "mixed";
    case TextOrigin::unattributed:
        return "unattributed";
    }
    return "unattributed";
}

namespace {

template <class T> T& required(T* p, const char* what) {
    if (!p) throw std::invalid_argument(std::string("PredictionCoordinator: missing ") + what);
    return *p;
}

template <class T> std::shared_ptr<T> requiredShared(std::shared_ptr<T> p, const char* what) {
    if (!p) throw std::invalid_argument(std::string("PredictionCoordinator: missing ") + what);
    return p;
}

} // namespace

std::shared_ptr<PredictionCoordinator> PredictionCoordinator::create(Dependencies dependencies) {
    return std::shared_ptr<PredictionCoordinator>(new PredictionCoordinator(std::move(dependencies)));
}

PredictionCoordinator::PredictionCoordinator(Dependencies d)
    : queue_(required(d.queue, "queue")), desktop_(required(d.desktop, "desktop")),
      predictor_(requiredShared(d.predictor, "predictor")), appConfig_(required(d.appConfig, "appConfig")),
      personalizer_(requiredShared(d.personalizer, "personalizer")),
      snippetStore_(required(d.snippetStore, "snippetStore")),
      resolveConfidence_(std::move(d.resolveConfidence)), isBaseCheckpoint_(std::move(d.isBaseCheckpoint)),
      keySource_(requiredShared(d.keySource, "keySource")), overlay_(requiredShared(d.overlay, "overlay")),
      injector_(requiredShared(d.injector, "injector")),
      contextProvider_(requiredShared(d.contextProvider, "contextProvider")),
      spelling_(requiredShared(d.spelling, "spelling")),
      languageDetector_(requiredShared(d.languageRecognizer, "languageRecognizer")),
      tracker_(requiredShared(d.sentenceTracker, "sentenceTracker")),
      clipboard_(requiredShared(d.clipboard, "clipboard")), ownBundleID_(std::move(d.ownBundleID)),
      ownPid_(d.ownPid > 0 ? d.ownPid : static_cast<int32_t>(getpid())),
      accessibility_(desktop_), debouncer_(queue_, passDelay), prewarmDebouncer_(queue_, prewarmDelay),
      replayCache_(queue_.clock(), replayTimeToLive, replayCapacity) {
    if (d.textSurfaceAdapters.empty())
        d.textSurfaceAdapters.push_back(std::make_shared<ZoomTextSurfaceAdapter>(d.measureSystemText14));
    textSurfaceAdapters_ = std::make_unique<TextSurfaceAdapterRegistry>(std::move(d.textSurfaceAdapters));
    keysMayWait_ = std::move(d.keysMayWait);
    runOffMain_ = std::move(d.runOffMain);
    if (!runOffMain_) {
        eligibilityQueue_ = std::make_unique<SerialQueue>("coordinator.focus-eligibility");
        SerialQueue* serial = eligibilityQueue_.get();
        runOffMain_ = [serial](std::function<void()> work) { serial->async(std::move(work)); };
    }
    // Every step of a pass looks at the text near the caret only: a long document is read by ranges.
    accessibility_.setReadsNearCaret(true);
    AccessibilityContext::setDebugLog([](std::string_view line) { clog(line); });
    SuggestionOverlayController::debugLog = [](std::string_view line) { clog(line); };
}

PredictionCoordinator::~PredictionCoordinator() {
    if (generationTask_) (*generationTask_)->cancel();
    if (focusPrewarmTask_) (*focusPrewarmTask_)->cancel();
    if (focusEligibilityTask_) (*focusEligibilityTask_)->cancel();
}

// --- App shell --------------------------------------------------------------------------------

bool PredictionCoordinator::start() {
    std::weak_ptr<PredictionCoordinator> w = weak();
    keySource_->install(
        [w](uint16_t code, uint64_t flags) {
            auto self = w.lock();
            return self ? self->shouldConsumeKeyDown(code, flags) : false;
        },
        [w](Point location) {
            auto self = w.lock();
            return self ? self->shouldConsumeRightMouseDown(location) : false;
        },
        [w](uint16_t code, uint64_t flags, const std::string& typed, bool swallowed) {
            if (auto self = w.lock()) self->onKeyDown(code, flags, typed, swallowed);
        });
    const bool running = keySource_->start();
    clog(std::string("coordinator.start: keyMonitor tap installed = ") + (running ? "true" : "false"));
    contextProvider_->setOnContextLanded([w](const std::string& context) {
        if (auto self = w.lock()) self->handleContextLanded(context);
    });
    return running;
}

void PredictionCoordinator::setEnabled(bool enabled) {
    isEnabled_ = enabled;
    if (!enabled) abandonSuggestion();
}

bool PredictionCoordinator::isCalibrating() const {
    return overlay_->isCalibrating();
}
void PredictionCoordinator::setCalibration(bool enabled) {
    overlay_->setCalibration(enabled);
}
bool PredictionCoordinator::calibrationHasSample() const {
    return overlay_->calibrationHasSample();
}
std::optional<std::string>
PredictionCoordinator::calibrationEmailBody(const std::optional<std::string>& appName) {
    return overlay_->calibrationEmailBody(appName);
}
void PredictionCoordinator::flushPersonalization() {
    personalizer_->flush();
}
void PredictionCoordinator::invalidateReplayCache() {
    replayCache_.removeAll();
}

std::optional<std::string> PredictionCoordinator::currentWebsiteHost() {
    if (!lastSeenSite_) return std::nullopt;
    auto front = frontmostBundleID();
    if (front && *front == lastSeenSite_->first) return lastSeenSite_->second;
    return std::nullopt;
}

void PredictionCoordinator::noteObservedWebsite(const std::optional<std::string>& host) {
    noteWebsite(host, frontmostBundleID());
}

std::optional<std::string>
PredictionCoordinator::promptLanguageName(const std::optional<std::string>& code) const {
    if (!code) return std::nullopt;
    return promptLanguageNameFor(code, spelling_->dictionaryIdentifier(*code));
}

bool PredictionCoordinator::languageIsRegional(const std::optional<std::string>& code) const {
    if (!code) return false;
    return languageIsRegionalFor(spelling_->dictionaryIdentifier(*code));
}

std::optional<std::string> PredictionCoordinator::promptLanguageNameFor(const std::optional<std::string>& code,
                                                                        const std::optional<std::string>& dictionary) {
    if (!code) return std::nullopt;
    if (dictionary)
        if (auto regional = WritingLanguages::regionalName(*dictionary)) return regional;
    // A code with neither a regional nor an English name has no name: the prompt then names no
    // language rather than echoing a code the model cannot read.
    return LanguageDetector::englishName(*code);
}

bool PredictionCoordinator::languageIsRegionalFor(const std::optional<std::string>& dictionary) {
    return dictionary && WritingLanguages::regionalName(*dictionary).has_value();
}

void PredictionCoordinator::handleGlobalMouseDown(std::optional<Point> location) {
    std::weak_ptr<PredictionCoordinator> w = weak();
    queue_.post([w, location] {
        auto self = w.lock();
        if (!self) return;
        self->lastInputAt_ = self->now();
        if (auto bundle = self->textSurfaceAdapters_->consumePreservedMouseDown()) {
            clog("textSurfaceAdapter: preserved " + *bundle + " through screenshot selection");
            return;
        }
        self->queue_.postAfter(focusClickSettle, [w, location] {
            if (auto again = w.lock()) again->focusDidChange(location);
        });
    });
}

void PredictionCoordinator::handleAppActivated() {
    focusDidChange(std::nullopt);
}

// --- Shared routines -------------------------------------------------------------------------

bool PredictionCoordinator::ownWindowFocused() {
    // Told by the window's process, never by a name: the focused window's app answers from the
    // window system, without a call over the accessibility bus (which would reach ourselves).
    auto front = desktop_.frontmostApplication();
    return front && front->pid == ownPid_;
}

std::optional<std::string> PredictionCoordinator::frontmostBundleID() {
    auto front = desktop_.frontmostApplication();
    return front ? front->bundleID : std::nullopt;
}

bool PredictionCoordinator::focusedFieldIsSecure() {
    // The role of the focused element decides: the key tap sees keystrokes into password boxes,
    // and nothing typed there may be kept.
    ElementRef element = AX::focusedElement(desktop_);
    if (!element) return false;
    return AX::copyString(*element, "AXSubrole") == std::optional<std::string>("AXSecureTextField");
}

std::optional<TextContext> PredictionCoordinator::currentPredictionContext(bool recapture) {
    std::optional<TextContext> context;
    if (recapture) {
        context = accessibility_.recapture();
    } else {
        context = accessibility_.current(false, needsWebsiteHost());
    }
    if (context) return withTypedSpaces(std::move(*context));
    if (TextSurfaceAdapter* adapter = textSurfaceAdapters_->adapter(frontmostBundleID()))
        if (auto adapted = adapter->context(accessibility_.frontmostWindowFrame()))
            return withTypedSpaces(std::move(*adapted));
    return std::nullopt;
}

std::optional<TextContext> PredictionCoordinator::readField(bool recapture, bool& unanswered) {
    const uint64_t before = desktop_.unansweredCalls();
    std::optional<TextContext> context = currentPredictionContext(recapture);
    unanswered = desktop_.unansweredCalls() != before;
    return context;
}

bool PredictionCoordinator::keysMayWait() const {
    if (keysMayWait_) return keysMayWait_();
    return activeGhost_.has_value() || awaitsSecondTab();
}

std::optional<TextContext> PredictionCoordinator::readFieldUnlessKeysWait(bool recapture, bool& unanswered) {
    PatientCalls patience(desktop_, !keysMayWait());
    return readField(recapture, unanswered);
}

TextContext PredictionCoordinator::withTypedSpaces(TextContext context) {
    constexpr std::string_view noBreakSpace = "\xC2\xA0";
    if (context.fullText().find(noBreakSpace) == std::string::npos) return context;
    std::string typed;
    const std::string& full = context.fullText();
    typed.reserve(full.size());
    for (size_t i = 0; i < full.size();) {
        if (full.compare(i, noBreakSpace.size(), noBreakSpace) == 0) {
            typed.push_back(' ');
            i += noBreakSpace.size();
        } else {
            typed.push_back(full[i++]);
        }
    }
    return withText(context, std::move(typed), context.cursorOffset());
}

TextContext PredictionCoordinator::withText(const TextContext& context, std::string fullText, int64_t cursorOffset) {
    return TextContext(std::move(fullText), cursorOffset, context.caretRect(), context.appBundleID(),
                       context.websiteHost(), context.isSecure(), context.isEditable(), context.fontSize(),
                       context.fontName(), context.caretIsKnown(), context.caretFromMarker(),
                       context.fieldFrame(), context.fieldKind(), context.isInsideWebContent(),
                       context.textLeft(), context.centredOrRightAligned(), context.typedRun());
}

std::optional<Suggestion> PredictionCoordinator::fittedAfter(const Suggestion& suggestion, const std::string& prefix) {
    const std::string& shown = suggestion.text();
    if (prefix.empty() || shown.empty() || shown.front() != ' ') return suggestion;
    const char last = prefix.back();
    if (last != ' ' && last != '\n' && last != '\t') return suggestion;
    const size_t start = shown.find_first_not_of(' ');
    if (start == std::string::npos || text::trimmed(shown.substr(start)).empty()) return std::nullopt;
    return Suggestion(shown.substr(start));
}

void PredictionCoordinator::dismissSuggestion() {
    if (generationTask_) (*generationTask_)->cancel();
    generationTask_.reset();
    activeGhost_.reset();
    currentCorrectionWord_.reset();
    ghostPrefix_.reset();
    ++predictionEpoch_;
    lastTabAccept_ = -std::numeric_limits<double>::infinity();
    overlay_->hide();
}

void PredictionCoordinator::abandonSuggestion() {
    pendingTyped_.clear();
    dismissSuggestion();
}

void PredictionCoordinator::cancelFocusPrewarm() {
    if (focusPrewarmTask_) (*focusPrewarmTask_)->cancel();
    focusPrewarmTask_.reset();
    activePrewarmSignature_.reset();
}

void PredictionCoordinator::armGhost(ActiveGhost ghost, const TextContext& read) {
    // A replacement has no prefix to carry it on: typing takes it away.
    const bool suggestion = std::holds_alternative<Suggestion>(ghost);
    activeGhost_ = std::move(ghost);
    ghostRead_ = read;
    setGhostPrefix(suggestion ? std::optional<std::string>(read.prefix()) : std::nullopt);
    lastTabAccept_ = -std::numeric_limits<double>::infinity();
    currentCorrectionWord_.reset();
}

void PredictionCoordinator::setGhostPrefix(const std::optional<std::string>& prefix) {
    ghostPrefix_ = prefix;
    if (prefix && (!lastFieldPrefix_ || text::compareGraphemeCounts(*lastFieldPrefix_, *prefix) < 0))
        lastFieldPrefix_ = prefix;
}

std::optional<Suggestion> PredictionCoordinator::activePrediction() const {
    if (!activeGhost_) return std::nullopt;
    if (auto* s = std::get_if<Suggestion>(&*activeGhost_)) return *s;
    return std::nullopt;
}

std::optional<Suggestion> PredictionCoordinator::carriedGhost(const TextContext& context) const {
    auto prediction = activePrediction();
    if (prediction && ghostPrefix_ && *ghostPrefix_ == context.prefix()) return prediction;
    return std::nullopt;
}

bool PredictionCoordinator::fieldHasCaughtUp(const TextContext& context) const {
    if (pendingTyped_.empty()) return true;
    if (text::endsWith(context.prefix(), pendingTyped_)) return true;
    // Only the end of the field can hold the typed keys; it keeps a few characters more, so a
    // case mapping that looks at its neighbours sees them.
    const std::string& prefix = context.prefix();
    const size_t keep = 2 * text::graphemeCount(pendingTyped_) + 8;
    const std::string_view end = std::string_view(prefix).substr(text::tailGraphemeBoundaries(prefix, keep).front());
    return text::endsWith(text::lowercased(end), text::lowercased(pendingTyped_));
}

bool PredictionCoordinator::atEndOfLine(const TextContext& context) {
    const std::string& suffix = context.suffix();
    std::string_view line(suffix);
    if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
    // A rich-text field stands each following paragraph (or embedded object) for one U+FFFC:
    // those are no text on the caret's line.
    constexpr std::string_view objectCharacter = "\xEF\xBF\xBC";
    for (size_t i = 0; i < line.size();) {
        if (line.compare(i, objectCharacter.size(), objectCharacter) == 0) {
            i += objectCharacter.size();
            continue;
        }
        if (line[i] != ' ' && line[i] != '\t') return false;
        ++i;
    }
    return true;
}

bool PredictionCoordinator::hasTrailingText(const TextContext& context) {
    return !text::trimmed(context.suffix()).empty();
}

void PredictionCoordinator::logOnce(const std::string& key, const std::function<std::string()>& message) {
    if (loggedOnce_.insert(key).second) clog(message());
}

void PredictionCoordinator::noteWebsite(const std::optional<std::string>& host,
                                        const std::optional<std::string>& bundleID) {
    std::optional<std::pair<std::string, std::string>> site;
    if (host && bundleID) site = std::make_pair(*bundleID, *host);
    if (site == lastSeenSite_) return;
    lastSeenSite_ = site;
    if (onFocusContextChanged) onFocusContextChanged();
}

void PredictionCoordinator::showGhost(const std::string& text, const TextContext& context, GhostStyle style,
                                      std::optional<std::string> misspelledWord,
                                      std::optional<std::string> textAfterWord,
                                      std::optional<bool> textFollowsCaret) {
    GhostDisplay display;
    display.text = text;
    display.caretRect = context.caretRect();
    display.fontSize = context.fontSize();
    display.fontName = context.fontName();
    display.style = style;
    display.caretFromMarker = context.caretFromMarker();
    display.fieldFrame = context.fieldFrame();
    display.textLeft = context.textLeft();
    display.centredOrRightAligned = context.centredOrRightAligned();
    display.typedRun = context.typedRun();
    display.insideWebContent = context.isInsideWebContent().value_or(false);
    display.hostApp = context.appBundleID();
    display.misspelledWord = std::move(misspelledWord);
    display.textAfterWord = std::move(textAfterWord);
    display.textFollowsCaret = textFollowsCaret.value_or(hasTrailingText(context));
    overlay_->show(display);
}

bool PredictionCoordinator::needsWebsiteHost() const {
    return (appConfig_.personalizationEnabled() && appConfig_.websitePersonalizationEnabled()) ||
           appConfig_.hasWebsiteRules();
}

std::string
PredictionCoordinator::resolvedStyleExamples(const std::optional<std::string>& appBundleID) const {
    std::string perApp = appConfig_.styleExamples(appBundleID);
    return perApp.empty() ? appConfig_.globalStyleExamples() : perApp;
}

} // namespace corvel
