// The narrow views the prediction coordinator has of its neighbours: the key tap, the ghost
// panel, the keystroke injector, the surrounding-context provider, the spelling and language
// services, personalization and the clipboard. The app shell and the tests plug the real
// services (or doubles) in behind these; everything here is used on the main thread unless a
// member says otherwise.
#pragma once

#include "AppConfig/StickyLanguage.hpp"
#include "CoreModel/Geometry.hpp"
#include "CoreModel/TypedRun.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/VirtualKeys.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// The global key tap as the coordinator uses it: three hooks, then start.
class CoordinatorKeySource {
  public:
    using ConsumeKey = std::function<bool(uint16_t keyCode, uint64_t flags)>;
    using ConsumeRightClick = std::function<bool(Point location)>;
    // `swallowed` is the decision taken when the key was answered: true when the app never saw it.
    using KeyDown =
        std::function<void(uint16_t keyCode, uint64_t flags, const std::string& typedText, bool swallowed)>;

    virtual ~CoordinatorKeySource() = default;
    virtual void install(ConsumeKey shouldConsumeKeyDown, ConsumeRightClick shouldConsumeRightMouseDown,
                         KeyDown onKeyDown) = 0;
    // Whether the tap runs.
    virtual bool start() = 0;
    // While on, the user's keys are kept back from the apps and delivered in order when it goes
    // off; our own typing passes. A source that cannot hold keys ignores it.
    virtual void holdUserKeys(bool hold) { (void)hold; }
    // How many holds outlived their bound and were ended by the source itself (0 for a source
    // that cannot hold keys).
    virtual uint64_t lapsedHolds() const { return 0; }
    // Whether the keyboard focus moved to another window since the hold on now began.
    virtual bool focusMovedDuringHold() { return false; }
    // The Tab that began the hold on now is dropped, since the focus moved: the user is told of it
    // with the keys kept behind it.
    virtual void holdingKeyNotTyped() {}
};

enum class GhostStyle { suggestion, correction };

// One display of the ghost at a field's caret.
struct GhostDisplay {
    std::string text;
    std::optional<Rect> caretRect;
    std::optional<double> fontSize;
    std::optional<std::string> fontName;
    GhostStyle style = GhostStyle::suggestion;
    bool caretFromMarker = false;
    std::optional<Rect> fieldFrame;
    bool insideWebContent = false;
    std::optional<std::string> hostApp;
    std::optional<std::string> misspelledWord;
    std::optional<std::string> textAfterWord;
    bool textFollowsCaret = false;
    // Where the caret line's text starts: a ghost that wraps starts its next lines there.
    std::optional<double> textLeft;
    // The caret's paragraph is centred or aligned right: a ghost that wraps would not start its
    // next lines where the text does.
    bool centredOrRightAligned = false;
    // The typed text before the caret and its glyphs' box: the size and line it is drawn at.
    std::optional<TypedRun> typedRun;
    bool operator==(const GhostDisplay&) const = default;
};

class GhostOverlay {
  public:
    virtual ~GhostOverlay() = default;
    virtual void show(const GhostDisplay& display) = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;
    // Position calibration; an overlay without it answers as if it were always off.
    virtual bool isCalibrating() const { return false; }
    virtual void setCalibration(bool) {}
    virtual bool calibrationHasSample() const { return false; }
    virtual std::optional<std::string> calibrationEmailBody(const std::optional<std::string>&) {
        return std::nullopt;
    }
    virtual void nudgeCalibration(double, double) {}
};

// Types into the focused app with synthetic keystrokes marked as the program's own.
class TextInsertion {
  public:
    virtual ~TextInsertion() = default;
    virtual void insertUnicode(const std::string& text) = 0;
    // That many Delete presses, then the text.
    virtual void replaceText(int64_t deleting, const std::string& text) = 0;
    // Backspaces for `text`, right before the caret, made sure of by reading the field back
    // (TextInjector::deleteChecked).
    virtual CheckedDeletion deleteChecked(const std::string& head, const std::string& text, const std::string& tail,
                                          const std::function<std::optional<std::string>()>& read) = 0;
    // That many Forward Delete presses: the characters right after the caret.
    virtual void deleteForward(int64_t count) = 0;
    // Waits while the focused app takes in the keys posted so far.
    virtual void settle(double seconds) = 0;
};

class SurroundingContextSource {
  public:
    virtual ~SurroundingContextSource() = default;
    virtual std::optional<std::string> cachedContext() = 0;
    virtual void refresh() = 0;
    virtual void invalidatePending() = 0;
    // Called on the main queue with every context that lands.
    virtual void setOnContextLanded(std::function<void(const std::string&)> handler) = 0;
};

struct SpellCorrection {
    std::string replacement;
    int64_t deleting = 0; // characters before the caret
    std::string display;
    std::string word;
    bool operator==(const SpellCorrection&) const = default;
};

class SpellingServices {
  public:
    virtual ~SpellingServices() = default;
    virtual std::optional<SpellCorrection>
    correction(const std::string& prefix, const std::vector<std::string>& languages,
               const std::optional<std::string>& detected,
               const std::set<std::string>& ignoringMissingDiacritics) = 0;
    // The word is neither a word nor a word's beginning in that language.
    virtual bool hasNoWordSense(const std::string& word, const std::optional<std::string>& language) = 0;
    // The spell-checker dictionary chosen for a language code, when one is.
    virtual std::optional<std::string> dictionaryIdentifier(const std::string&) { return std::nullopt; }
};

enum class FeedbackOutcome { accepted, escaped, diverged, deletedAfterAccept };
// Who wrote a piece of text; a finished sentence that holds both typed and accepted text is mixed.
enum class TextOrigin { userAuthored, acceptedSuggestion, mixed, unattributed };
std::string_view toString(FeedbackOutcome outcome);
std::string_view toString(TextOrigin origin);

class PersonalizationSink {
  public:
    virtual ~PersonalizationSink() = default;
    virtual void recordFeedback(FeedbackOutcome outcome, const std::string& prefix,
                                const std::string& suggestion, const std::optional<std::string>& appBundleID,
                                const std::optional<std::string>& websiteHost,
                                const std::optional<std::string>& language) = 0;
    virtual void recordCompletedSentence(const std::string& sentence,
                                         const std::optional<std::string>& language,
                                         const std::optional<std::string>& appBundleID,
                                         const std::optional<std::string>& websiteHost,
                                         TextOrigin origin) = 0;
    virtual std::vector<std::string> snippets(const std::string& prefix,
                                              const std::optional<std::string>& language,
                                              const std::optional<std::string>& appBundleID,
                                              const std::optional<std::string>& websiteHost, int limit) = 0;
    virtual std::vector<std::string> nextWordCandidates(const std::string& prefix,
                                                        const std::optional<std::string>& language,
                                                        const std::optional<std::string>& appBundleID,
                                                        const std::optional<std::string>& websiteHost,
                                                        int limit) = 0;
    virtual void flush() = 0;
};

// Who wrote the characters of the sentence being typed.
class SentenceTracking {
  public:
    struct Observation {
        std::string text;
        TextOrigin origin = TextOrigin::unattributed;
        bool operator==(const Observation&) const = default;
    };
    virtual ~SentenceTracking() = default;
    virtual void reset() = 0;
    // The focused field changed: its text is forgotten, the announced keys are kept.
    virtual void forgetField() = 0;
    virtual void expectAppend(const std::string& text, TextOrigin origin) = 0;
    virtual void expectReplacement(int64_t deleting, const std::string& text, TextOrigin origin) = 0;
    virtual std::vector<Observation> observe(const std::string& prefix,
                                             const std::optional<std::string>& appBundleID) = 0;
};

class ClipboardReader {
  public:
    virtual ~ClipboardReader() = default;
    virtual std::optional<std::string> plainText() = 0;
};

} // namespace corvel
