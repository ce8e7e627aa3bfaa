// The coordinator's ports over the program's real services: the key monitor, the text injector,
// the surrounding-context provider, the personalizer and its sentence tracker.
#pragma once

#include "AccessibilityKit/SurroundingContextProvider.hpp"
#include "Coordinator/CoordinatorPorts.hpp"
#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Personalization/Personalizer.hpp"
#include "Personalization/SentenceObservationTracker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Spelling/SpellCorrector.hpp"
#include "Spelling/SpellWordValidator.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"

#include <memory>

namespace corvel {

class KeyMonitorKeySource final : public CoordinatorKeySource {
  public:
    explicit KeyMonitorKeySource(KeyMonitor& monitor) : monitor_(monitor) {}
    void install(ConsumeKey shouldConsumeKeyDown, ConsumeRightClick shouldConsumeRightMouseDown,
                 KeyDown onKeyDown) override;
    bool start() override { return monitor_.start(); }
    void holdUserKeys(bool hold) override { monitor_.holdUserKeys(hold); }
    uint64_t lapsedHolds() const override { return monitor_.lapsedHolds(); }
    bool focusMovedDuringHold() override { return monitor_.focusMovedDuringHold(); }
    void holdingKeyNotTyped() override { monitor_.holdingKeyNotTyped(); }

  private:
    KeyMonitor& monitor_;
};

class InjectorTextInsertion final : public TextInsertion {
  public:
    explicit InjectorTextInsertion(TextInjector& injector) : injector_(injector) {}
    void insertUnicode(const std::string& text) override { injector_.insertUnicode(text); }
    void replaceText(int64_t deleting, const std::string& text) override {
        injector_.replaceText(deleting, text);
    }
    CheckedDeletion deleteChecked(const std::string& head, const std::string& text, const std::string& tail,
                                  const std::function<std::optional<std::string>()>& read) override {
        return injector_.deleteChecked(head, text, tail, read);
    }
    void deleteForward(int64_t count) override { injector_.deleteForward(count); }
    void settle(double seconds) override { injector_.pause(seconds); }

  private:
    TextInjector& injector_;
};

// The ghost-text panel. A display without a caret rectangle draws nothing.
class OverlayGhost final : public GhostOverlay {
  public:
    explicit OverlayGhost(SuggestionOverlayController& overlay) : overlay_(overlay) {}
    void show(const GhostDisplay& display) override;
    void hide() override { overlay_.hide(); }
    bool isVisible() const override { return overlay_.isVisible(); }
    bool isCalibrating() const override { return overlay_.calibrationEnabled(); }
    void setCalibration(bool enabled) override { overlay_.setCalibration(enabled); }
    bool calibrationHasSample() const override { return overlay_.calibrationHasSample(); }
    std::optional<std::string> calibrationEmailBody(const std::optional<std::string>& appName) override {
        return overlay_.calibrationEmailBody(appName);
    }
    void nudgeCalibration(double dx, double dy) override { overlay_.nudgeCalibration(dx, dy); }

  private:
    SuggestionOverlayController& overlay_;
};

// Spelling corrections, word senses and dictionary choices from the spell checker.
class SpellingAdapter final : public SpellingServices {
  public:
    explicit SpellingAdapter(std::shared_ptr<SpellCheckerLanguages> languages)
        : languages_(languages), corrector_(languages), validator_(languages) {}
    std::optional<SpellCorrection>
    correction(const std::string& prefix, const std::vector<std::string>& languages,
               const std::optional<std::string>& detected,
               const std::set<std::string>& ignoringMissingDiacritics) override;
    bool hasNoWordSense(const std::string& word, const std::optional<std::string>& language) override {
        return validator_.hasNoWordSense(word, language);
    }
    std::optional<std::string> dictionaryIdentifier(const std::string& code) override {
        return languages_->dictionaryIdentifier(code);
    }

  private:
    std::shared_ptr<SpellCheckerLanguages> languages_;
    SpellCorrector corrector_;
    SpellWordValidator validator_;
};

class ProviderContextSource final : public SurroundingContextSource {
  public:
    explicit ProviderContextSource(SurroundingContextProvider& provider) : provider_(provider) {}
    std::optional<std::string> cachedContext() override { return provider_.cachedContext(); }
    void refresh() override { provider_.refresh(); }
    void invalidatePending() override { provider_.invalidatePending(); }
    void setOnContextLanded(std::function<void(const std::string&)> handler) override {
        provider_.setOnContextLanded(std::move(handler));
    }

  private:
    SurroundingContextProvider& provider_;
};

class PersonalizerSink final : public PersonalizationSink {
  public:
    explicit PersonalizerSink(std::shared_ptr<Personalizer> personalizer)
        : personalizer_(std::move(personalizer)) {}
    void recordFeedback(FeedbackOutcome outcome, const std::string& prefix, const std::string& suggestion,
                        const std::optional<std::string>& appBundleID,
                        const std::optional<std::string>& websiteHost,
                        const std::optional<std::string>& language) override;
    void recordCompletedSentence(const std::string& sentence, const std::optional<std::string>& language,
                                 const std::optional<std::string>& appBundleID,
                                 const std::optional<std::string>& websiteHost, TextOrigin origin) override;
    std::vector<std::string> snippets(const std::string& prefix, const std::optional<std::string>& language,
                                      const std::optional<std::string>& appBundleID,
                                      const std::optional<std::string>& websiteHost, int limit) override;
    std::vector<std::string> nextWordCandidates(const std::string& prefix,
                                                const std::optional<std::string>& language,
                                                const std::optional<std::string>& appBundleID,
                                                const std::optional<std::string>& websiteHost,
                                                int limit) override;
    void flush() override { personalizer_->flush(); }

  private:
    std::shared_ptr<Personalizer> personalizer_;
};

class ObservationTracker final : public SentenceTracking {
  public:
    void reset() override { tracker_.reset(); }
    void forgetField() override { tracker_.forgetField(); }
    void expectAppend(const std::string& text, TextOrigin origin) override;
    void expectReplacement(int64_t deleting, const std::string& text, TextOrigin origin) override;
    std::vector<Observation> observe(const std::string& prefix,
                                     const std::optional<std::string>& appBundleID) override;
    const SentenceObservationTracker& tracker() const { return tracker_; }

  private:
    SentenceObservationTracker tracker_;
};

} // namespace corvel
