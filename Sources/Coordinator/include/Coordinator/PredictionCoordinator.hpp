// The keystroke-to-suggestion engine: it watches the keys, reads the focused field, runs the
// debounced prediction pass through its gates, asks the predictor, shows the ghost at the caret,
// accepts it on Tab, and reports how suggestions fared to personalization. Main thread only;
// created once through create() and kept for the life of the process.
#pragma once

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AppConfig/AppConfigStore.hpp"
#include "AppConfig/StickyLanguage.hpp"
#include "Coordinator/CoordinatorPorts.hpp"
#include "Coordinator/TextSurfaceAdapter.hpp"
#include "CoreModel/SettingsTypes.hpp"
#include "CoreModel/Suggestion.hpp"
#include "CoreModel/TextContext.hpp"
#include "Platform/Desktop.hpp"
#include "Prediction/Debouncer.hpp"
#include "Prediction/Predictor.hpp"
#include "Prediction/PromptBuilder.hpp"
#include "Prediction/SuggestionReplayCache.hpp"
#include "Snippets/SnippetStore.hpp"
#include "Spelling/LanguageDetector.hpp"
#include "Support/MainQueue.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace corvel {

class PredictionCoordinator : public std::enable_shared_from_this<PredictionCoordinator> {
  public:
    static constexpr double passDelay = 0.15;
    static constexpr double prewarmDelay = 0.25;
    static constexpr double doubleTapWindow = 0.22;
    static constexpr double deletionCooldown = 0.3;
    static constexpr double typingBurstGap = 0.5;
    static constexpr double fieldCatchUpInterval = 0.025;
    static constexpr int maxSettleAttempts = 5;
    // A pass given up because the app let a read go unanswered in time runs again once the app is
    // asked again (it is left alone for a second); one that found no caret box, shortly. Both a
    // bounded number of times per typing pause: an app busy at its start or on a loaded machine
    // may take several seconds to answer again, a layout only a moment.
    static constexpr double unansweredRetryInterval = 1.1;
    static constexpr double layoutRetryInterval = 0.3;
    static constexpr int maxUnansweredRetries = 8;
    static constexpr int maxLayoutRetries = 2;
    static constexpr double feedbackDeletionWindow = 2;
    static constexpr double recentPrewarmWindow = 1;
    static constexpr double focusClickSettle = 0.05;
    static constexpr double externalEditSettle = 0.08;
    // How long the pass's read of the field stands for the field when no key or click arrived
    // since: an answer that comes later reads it again before it is shown.
    static constexpr double unchangedFieldWindow = 0.1;
    static constexpr double replayTimeToLive = 120;
    static constexpr int64_t replayCapacity = 24;
    static constexpr double repositionDelays[5] = {0.045, 0.04, 0.05, 0.07, 0.09};
    // After typing an accepted text: how often, and how far apart, the field is read back until
    // it shows the text, and for how many reads a field that never does must stand still before
    // what its keys missed is put right.
    static constexpr int insertionReadBacks = 12;
    static constexpr double insertionReadBackInterval = 0.02;
    static constexpr int stableReadsBeforeRepair = 3;
    // A field that ignores that repair gets what its keys missed through keys, this many times.
    static constexpr int keyRepairRounds = 2;
    // A field whose app did not answer the read-back in time is not waited for with the user's
    // keys held: they go on to the app at once, and the text is checked once the app is asked
    // again (after `unansweredRetryInterval`), this many times at most; a field that does not
    // show it must read the same twice, this far apart, before what its keys missed is put right.
    static constexpr int laterCheckTries = 4;
    static constexpr double laterCheckStillness = 0.3;
    static constexpr const char* defaultOwnBundleID = "app.velmarin.Velmarin";

    struct Dependencies {
        MainQueue* queue = nullptr;
        Desktop* desktop = nullptr;
        std::shared_ptr<Predictor> predictor;
        AppConfigStore* appConfig = nullptr;
        std::shared_ptr<PersonalizationSink> personalizer;
        SnippetStore* snippetStore = nullptr;
        // Confidence threshold per completion length; nothing means none.
        std::function<std::optional<float>(CompletionLength)> resolveConfidence;
        std::function<bool()> isBaseCheckpoint;

        std::shared_ptr<CoordinatorKeySource> keySource;
        std::shared_ptr<GhostOverlay> overlay;
        std::shared_ptr<TextInsertion> injector;
        std::shared_ptr<SurroundingContextSource> contextProvider;
        std::shared_ptr<SpellingServices> spelling;
        std::shared_ptr<const LanguageRecognizer> languageRecognizer;
        std::shared_ptr<SentenceTracking> sentenceTracker;
        std::shared_ptr<ClipboardReader> clipboard;
        // Empty: one shadow-text adapter for the meeting app's chat editor.
        std::vector<std::shared_ptr<TextSurfaceAdapter>> textSurfaceAdapters;
        // Text measurement for the shadow-text adapter's caret model (width of a line of text in
        // the system font at 14 points); without one, an average-advance estimate is used.
        std::function<double(const std::string&)> measureSystemText14;
        std::string ownBundleID = defaultOwnBundleID;
        // This program's process (0: the calling process): a focused window of it gets no key
        // handling, no read and no suggestion, whatever its app is called.
        int32_t ownPid = 0;
        // Runs the focused-field classification of a focus prewarm off the main thread; empty: a
        // serial queue of the coordinator's own. The desktop must answer from that thread.
        std::function<void(std::function<void()>)> runOffMain;
        // Whether a key the user presses now may wait for the main thread (a key grab or a hold of
        // the user's keys is in place); empty: while a ghost is armed or a second Tab awaited.
        // Reads made while no key may wait are patient (Desktop::setPatient).
        std::function<bool()> keysMayWait;
    };

    // Every dependency but the optional measurement must be given.
    static std::shared_ptr<PredictionCoordinator> create(Dependencies dependencies);
    ~PredictionCoordinator();
    PredictionCoordinator(const PredictionCoordinator&) = delete;
    PredictionCoordinator& operator=(const PredictionCoordinator&) = delete;

    // --- App shell -------------------------------------------------------------------------
    // Installs the key hooks and the surrounding-context landing hook; whether the key tap runs.
    bool start();
    void setEnabled(bool enabled);
    bool isEnabled() const { return isEnabled_; }
    bool isCalibrating() const;
    void setCalibration(bool enabled);
    bool calibrationHasSample() const;
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName);
    void flushPersonalization();
    void invalidateReplayCache();
    std::optional<std::string> currentWebsiteHost();
    void noteObservedWebsite(const std::optional<std::string>& host);
    const std::optional<std::string>& lastAppBundleID() const { return lastAppBundleID_; }
    void repositionAfterExternalEdit();
    std::optional<std::string> promptLanguageName(const std::optional<std::string>& code) const;
    bool languageIsRegional(const std::optional<std::string>& code) const;
    // The same rules given the spell-checker dictionary chosen for the code (the developer modes
    // resolve it without a coordinator).
    static std::optional<std::string> promptLanguageNameFor(const std::optional<std::string>& code,
                                                            const std::optional<std::string>& dictionary);
    static bool languageIsRegionalFor(const std::optional<std::string>& dictionary);

    // The desktop's global pointer and activation hooks call these (any mouse button; the
    // location in top-left global coordinates, when known).
    void handleGlobalMouseDown(std::optional<Point> location);
    void handleAppActivated();

    // Callbacks the app shell assigns after construction; each may stay empty.
    std::function<void(uint16_t)> onKeyActivity;
    std::function<bool(uint16_t, uint64_t)> grammarWantsKey;
    std::function<void(uint16_t, uint64_t)> grammarHandleKey;
    std::function<bool(Point)> grammarWantsRightClick;
    std::function<void(const std::string&)> onLanguageDetected;
    std::function<void()> onFocusContextChanged;

    // --- Key hooks (installed by start(); public for the tap adapters and tests) ------------
    bool shouldConsumeKeyDown(uint16_t keyCode, uint64_t flags);
    bool shouldConsumeRightMouseDown(Point location);
    // Whether a Tab pressed now would be taken as the second Tab of a double Tab whose first Tab
    // already typed everything that was shown: the key grabs stay on for it (no ghost is shown).
    bool awaitsSecondTab() const;
    // `swallowed`: the decision the tap callback took for this key (the app never saw it).
    void onKeyDown(uint16_t keyCode, uint64_t flags, const std::string& typedText, bool swallowed);

    // --- Pure rules ------------------------------------------------------------------------
    struct Nudge {
        double dx = 0, dy = 0;
        bool operator==(const Nudge&) const = default;
    };
    static std::optional<Nudge> calibrationNudge(uint16_t keyCode, uint64_t flags);
    static std::optional<std::string> personalizationInsertion(uint16_t keyCode, uint64_t flags,
                                                               const std::string& typedText);
    static std::string droppingLeadingSpace(const std::string& text,
                                            const std::optional<std::string>& prefix);
    static bool deletionRemovedAcceptedText(const std::string& originalPrefix,
                                            const std::string& acceptedText,
                                            const std::string& currentPrefix);
    static bool atEndOfLine(const TextContext& context);
    // The field as typed: a no-break space (which rich-text editors make of a typed space) reads
    // as the space the user typed. Offsets stay as they are (both are one UTF-16 unit).
    static TextContext withTypedSpaces(TextContext context);
    // A suggestion as it may be shown after `prefix`: no leading space after a space or a line
    // break; nothing when no visible text remains.
    static std::optional<Suggestion> fittedAfter(const Suggestion& suggestion, const std::string& prefix);
    static bool hasTrailingText(const TextContext& context);
    static std::optional<std::string> personalizationWebsiteHost(const std::optional<TextContext>& context,
                                                                 bool enabled);

    // --- Observation for diagnostics and tests ---------------------------------------------
    std::optional<Suggestion> activePrediction() const;
    bool hasActiveGhost() const { return activeGhost_.has_value(); }
    const std::optional<std::string>& ghostPrefix() const { return ghostPrefix_; }
    const std::string& pendingTyped() const { return pendingTyped_; }
    bool suppressedUntilNextEdit() const { return suppressUntilNextEdit_; }
    const SuggestionReplayCache& replayCache() const { return replayCache_; }
    const std::optional<std::string>& writingLanguage() const { return writingLanguage_.current; }
    TextSurfaceAdapterRegistry& textSurfaceAdapters() { return *textSurfaceAdapters_; }
    PromptBuilder::Instructions buildInstructions(const TextContext& context,
                                                  const std::optional<std::string>& language,
                                                  std::optional<CompletionLength> lengthOverride);
    PromptBuilder::Instructions prewarmInstructions(const std::string& surrounding,
                                                    const std::optional<std::string>& appBundleID);

  private:
    struct Replacement {
        std::string text;
        int64_t deleting = 0;
    };
    using ActiveGhost = std::variant<Suggestion, Replacement>;
    struct RecentAcceptedFeedback {
        std::string prefix;
        std::string suggestion;
        std::optional<std::string> appBundleID;
        std::optional<std::string> websiteHost;
        std::optional<std::string> language;
        double acceptedAt = 0;
    };
    struct PrewarmSignature {
        std::string context;
        std::optional<std::string> appBundleID;
        PromptBuilder::Instructions instructions;
        bool operator==(const PrewarmSignature& other) const {
            return context == other.context && appBundleID == other.appBundleID &&
                   instructions == other.instructions;
        }
    };
    struct RecentPrewarm {
        PrewarmSignature signature;
        double date = 0;
    };

    explicit PredictionCoordinator(Dependencies dependencies);
    std::weak_ptr<PredictionCoordinator> weak() { return weak_from_this(); }
    double now() const { return queue_.clock().now(); }
    std::optional<std::string> frontmostBundleID();
    bool focusedFieldIsSecure();
    // Whether the window with the keyboard focus is one of this program's own.
    bool ownWindowFocused();
    // Whether a swallowed Tab can no longer act for the window it was typed in: its hold ran out
    // before it was handled, or the focus moved to another window meanwhile (then logged).
    bool tabLostItsWindow();

    // Shared routines.
    std::optional<TextContext> currentPredictionContext(bool recapture);
    // The same read, and whether the app let any of its calls go unanswered in time (then what
    // it read may be missing or partial).
    std::optional<TextContext> readField(bool recapture, bool& unanswered);
    // The same read, patient when no key may wait for it: a busy app's late answer still counts.
    std::optional<TextContext> readFieldUnlessKeysWait(bool recapture, bool& unanswered);
    bool keysMayWait() const;
    void dismissSuggestion();
    void abandonSuggestion();
    void cancelFocusPrewarm();
    void armGhost(ActiveGhost ghost, const TextContext& read);
    void setGhostPrefix(const std::optional<std::string>& prefix);
    std::optional<Suggestion> carriedGhost(const TextContext& context) const;
    bool fieldHasCaughtUp(const TextContext& context) const;
    void logOnce(const std::string& key, const std::function<std::string()>& message);
    void noteWebsite(const std::optional<std::string>& host, const std::optional<std::string>& bundleID);
    void showGhost(const std::string& text, const TextContext& context, GhostStyle style,
                   std::optional<std::string> misspelledWord = std::nullopt,
                   std::optional<std::string> textAfterWord = std::nullopt,
                   std::optional<bool> textFollowsCaret = std::nullopt);

    // Keys and scheduling.
    bool advanceGhostByTyping(const std::string& typed);
    void schedulePrediction(bool isTypingBurst);
    void deletionSteps();
    // Esc: the ghost shown and any on its way are dismissed, and passes stay quiet until the next edit.
    void holdBackUntilNextEdit();
    void typingSteps(uint16_t keyCode, uint64_t flags, const std::string& typedText, bool secure);

    // The pass.
    void runPrediction();
    void requestPrediction(const TextContext& context, const std::optional<std::string>& language,
                           std::optional<CompletionLength> lengthOverride);
    void showPartial(const std::string& text, uint64_t epoch, const TextContext& context, double readAt,
                     const PromptBuilder::Instructions& instructions);
    void handleFinalResult(const std::optional<Suggestion>& result, uint64_t epoch,
                           const CancellationToken& task, const TextContext& context, double readAt,
                           const PromptBuilder::Instructions& instructions);
    // The field for showing an answer to the pass that read `context` at `readAt`.
    // Nothing when the app did not answer the re-read in time (`unanswered` says so).
    std::optional<TextContext> fieldForAnswer(const TextContext& context, double readAt, bool& unanswered);
    void rejectNumericPrediction(const TextContext& context, const PromptBuilder::Instructions& instructions);

    // Acceptance.
    void handleTabAccept();
    void predictAfterAccepting(const std::string& text);
    void expectSecondTab();
    // Deletes `deleting` characters before the caret, made sure of by reading the field back, then
    // types the replacement and settles it; whether it was typed (not when the field did not take
    // the deletions and was left as the user typed it).
    bool replaceBeforeCaret(const std::optional<TextContext>& before, const AccessibilityContext::TextSpan& spanBefore,
                            int64_t deleting, const std::string& replacement);
    // The field's text before the caret, from where `before` (read at `spanBefore`) starts, typed
    // spaces as spaces; `head` stands for the start of it a read from further on leaves out.
    // Nothing once the user's keys held behind the Tab went on, when another app has the focus, or
    // when the field cannot be read.
    std::optional<std::string> readBeforeCaret(const TextContext& before, const AccessibilityContext::TextSpan& spanBefore,
                                               const std::string& head);
    // Reads the field back until it shows the accepted text; the read that showed it, if one did.
    // `spanBefore`: where the text of `before` starts in its field.
    std::optional<TextContext> settleInsertion(const std::optional<TextContext>& before,
                                               const AccessibilityContext::TextSpan& spanBefore, int64_t deleting,
                                               const std::string& accepted);
    // Deletes what `ours` left after `stem` and types `accepted` again, all through keys.
    void retypeThroughKeys(const TextContext& before, const AccessibilityContext::TextSpan& spanBefore,
                           const std::string& stem, const std::string& ours, const std::string& accepted);
    // `read` with `prefix` before its caret in place of its own.
    static TextContext withPrefix(const TextContext& read, const std::string& prefix);
    // `context` with another text and caret, all else as it was read.
    static TextContext withText(const TextContext& context, std::string fullText, int64_t cursorOffset);
    // An insertion checked after the user's keys went on to a busy app: the field before it, what
    // was typed for it (a Tab on its rest adds its word) and the text the user typed since.
    struct LaterCheck {
        uint64_t id = 0;
        TextContext before;
        AccessibilityContext::TextSpan spanBefore;
        std::string stem;
        std::string accepted;
        std::string typedAfter;
        // The ghost's rest this insertion left on screen: a Tab on it continues the insertion.
        std::optional<std::string> rest;
        int tries = 0;
        std::optional<std::pair<std::string, std::string>> lastRead; // prefix and suffix
        std::string typedAtLastRead;
    };
    void checkInsertionLater(LaterCheck check);
    void scheduleLaterCheck(double after);
    void runLaterCheck(uint64_t id);
    // A Tab on the rest of an insertion still to be checked, with nothing typed since.
    bool continuesLaterCheck(const Suggestion& ghost) const;
    // The user's key or focus change while an insertion waits for its check.
    void noteInputForLaterCheck(const std::string& typedText, bool typesText);
    // Puts right through the field's editable text what the keys of `accepted` missed, when what
    // follows `stem` in the read is those keys alone (some missing), then `userAfter`, typed by
    // the user afterwards, which stays as it is.
    // What the keys left after `stem` when the field ignored or refused the repair.
    std::optional<std::string> repairMissedKeys(const TextContext& read, const AccessibilityContext::TextSpan& span,
                          const TextContext& before, const AccessibilityContext::TextSpan& spanBefore,
                          const std::string& stem, const std::string& accepted, const std::string& userAfter);
    // Whether `got` is what the keys that deleted `deleted` and typed `accepted` leave when some
    // of them are missed, and no other key reached the field.
    static bool onlyKeysOf(const std::string& got, const std::string& deleted, const std::string& accepted);
    // `suffixCut`: a text after the caret read near it, which ends a fixed distance from the caret.
    void deleteAddedClosers(const std::string& accepted, const std::string& suffixBefore, const std::string& suffix,
                            bool suffixCut);
    static bool sameText(const std::string& a, const std::string& b);
    void reposition(const Suggestion& rest, std::optional<std::string> priorPrefix, int attempt);
    void repositionCarriedGhost(const Suggestion& rest, int attempt);
    void recordTextSurfaceAdapterInsertion(const std::string& text, int64_t deleting);

    // Feedback.
    struct Feedback {
        FeedbackOutcome outcome;
        std::string prefix;
        std::string suggestion;
        std::optional<std::string> app;
        std::optional<std::string> host;
    };
    void recordAcceptanceLater(const std::string& accepted, const std::optional<std::string>& prefix,
                               const std::optional<TextContext>& read);
    void recordPredictionFeedback(FeedbackOutcome outcome, const std::string& suggestion,
                                  const std::optional<std::string>& prefix);
    void storeFeedback(const Feedback& feedback);
    void captureDeleteAfterAccept();
    void checkDeleteAfterAccept(const TextContext& context);
    void learnCompletedSentences(const TextContext& context, const std::optional<std::string>& language);

    // Focus.
    void focusDidChange(std::optional<Point> location);
    void refreshCurrentSite();
    void scheduleFocusPrewarm(uint64_t epoch);
    void handleContextLanded(const std::string& context);
    void prewarmFocus(const std::string& context, const FocusedFieldEligibility& field);
    bool needsWebsiteHost() const;
    std::string resolvedStyleExamples(const std::optional<std::string>& appBundleID) const;

    MainQueue& queue_;
    Desktop& desktop_;
    std::shared_ptr<Predictor> predictor_;
    AppConfigStore& appConfig_;
    std::shared_ptr<PersonalizationSink> personalizer_;
    SnippetStore& snippetStore_;
    std::function<std::optional<float>(CompletionLength)> resolveConfidence_;
    std::function<bool()> isBaseCheckpoint_;
    std::shared_ptr<CoordinatorKeySource> keySource_;
    std::shared_ptr<GhostOverlay> overlay_;
    std::shared_ptr<TextInsertion> injector_;
    std::shared_ptr<SurroundingContextSource> contextProvider_;
    std::shared_ptr<SpellingServices> spelling_;
    LanguageDetector languageDetector_;
    std::shared_ptr<SentenceTracking> tracker_;
    std::shared_ptr<ClipboardReader> clipboard_;
    std::string ownBundleID_;
    int32_t ownPid_ = 0;
    // The source's count of holds it ended by itself, when the latest accepting Tab began its hold.
    uint64_t lapsedHoldsAtTab_ = 0;
    std::optional<LaterCheck> laterCheck_;
    uint64_t laterChecks_ = 0;

    AccessibilityContext accessibility_;
    Debouncer debouncer_;
    Debouncer prewarmDebouncer_;
    uint64_t focusPrewarmEpoch_ = 0;
    std::optional<CancellationToken> focusEligibilityTask_;
    std::optional<CancellationToken> focusPrewarmTask_;
    std::optional<PrewarmSignature> activePrewarmSignature_;
    std::optional<RecentPrewarm> recentPrewarm_;
    bool isEnabled_ = true;
    std::optional<ActiveGhost> activeGhost_;
    // The read the shown ghost was made from: the field as it stands while the ghost is up (any
    // key or click would take the ghost away), for a Tab whose own read a busy app does not answer
    // in time. Dropped when typing carries the ghost on.
    std::optional<TextContext> ghostRead_;
    std::optional<std::string> lastFieldPrefix_;
    // The reader's count of element changes as the last pass saw it.
    uint64_t seenFieldChanges_ = 0;
    std::optional<double> lineCaretMaxX_;
    std::optional<double> lineCaretY_;
    std::optional<std::string> currentCorrectionWord_;
    std::optional<std::string> rejectedCorrectionWord_;
    std::optional<std::string> ghostPrefix_;
    uint64_t predictionEpoch_ = 0;
    std::optional<CancellationToken> generationTask_;
    SuggestionReplayCache replayCache_;
    std::optional<double> lastInsertedKeyAt_;
    // When the key report being handled arrived (only while onKeyDown runs).
    std::optional<double> keyReportAt_;
    // When the last key report or click reached the coordinator, and when the latest pass read
    // the field.
    double lastInputAt_ = -std::numeric_limits<double>::infinity();
    double passReadAt_ = -std::numeric_limits<double>::infinity();
    std::optional<std::pair<std::string, std::string>> lastSeenSite_;
    std::optional<std::string> lastAppBundleID_;
    StickyLanguage writingLanguage_;
    double lastTabAccept_ = -std::numeric_limits<double>::infinity();
    // A Tab before this time is the second of a double Tab whose first took everything shown (a
    // correction, a snippet, a one-word ghost): it belongs to the gesture and is swallowed.
    double secondTabUntil_ = -std::numeric_limits<double>::infinity();
    // Such Tabs answered in the key tap whose reports have not been handled yet.
    int secondTabsAnswered_ = 0;
    bool suppressUntilNextEdit_ = false;
    double deletionCooldownUntil_ = -std::numeric_limits<double>::infinity();
    std::string pendingTyped_;
    std::optional<RecentAcceptedFeedback> recentAcceptedFeedback_;
    std::optional<RecentAcceptedFeedback> pendingDeletionFeedback_;
    std::unique_ptr<TextSurfaceAdapterRegistry> textSurfaceAdapters_;
    int settleAttempts_ = 0;
    int unansweredRetries_ = 0;
    int layoutRetries_ = 0;
    // Runs the pass again when it met a read the app did not answer in time (or, with
    // `evenIfAnswered`, in any case), within the retries left; whether it will.
    bool retryPass(bool unanswered, bool evenIfAnswered);
    std::set<std::string> loggedOnce_;
    std::function<void(std::function<void()>)> runOffMain_;
    std::function<bool()> keysMayWait_;
    // Declared last: destroyed first, so a classification still running finishes while the
    // rest of the coordinator is intact.
    std::unique_ptr<SerialQueue> eligibilityQueue_;
};

} // namespace corvel
