// The user's settings over a Defaults domain: switches, texts, per-app and per-website rules,
// writing languages, grammar options and shortcuts, per-model confidence thresholds. Every read
// goes to the store at the moment of the call (nothing is cached or registered), and an absent
// or malformed value reads as the setting's default. Safe to use from any thread.
#pragma once

#include "AppConfig/KeyBinding.hpp"
#include "CoreModel/ConfidenceThresholds.hpp"
#include "CoreModel/SettingsTypes.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class Defaults;

class AppConfigStore {
  public:
    static constexpr const char* disabledKey = "disabledAppBundleIDs";
    static constexpr const char* disabledWebsiteHostsKey = "disabledWebsiteHosts";
    static constexpr const char* globalInstructionsKey = "globalInstructions";
    static constexpr const char* perAppInstructionsKey = "perAppInstructions";
    static constexpr const char* globalStyleExamplesKey = "globalStyleExamples";
    static constexpr const char* perAppStyleExamplesKey = "perAppStyleExamples";
    static constexpr const char* knownAppBundleIDsKey = "knownAppBundleIDs";
    static constexpr const char* appDisplayNamesKey = "appDisplayNames";
    static constexpr const char* clipboardKey = "clipboardAwareness";
    static constexpr const char* surroundingContextKey = "surroundingContextEnabled";
    static constexpr const char* personalizationKey = "personalizationEnabled";
    static constexpr const char* websitePersonalizationKey = "websitePersonalizationEnabled";
    static constexpr const char* spellCorrectionKey = "spellCorrectionEnabled";
    static constexpr const char* doubleTabAcceptsWholeSuggestionKey = "doubleTabAcceptsWholeSuggestion";
    static constexpr const char* ignoredDiacriticsLanguagesKey = "languagesIgnoringMissingDiacritics";
    static constexpr const char* legacyIgnoreMissingPolishDiacriticsKey = "ignoreMissingPolishDiacritics";
    static constexpr const char* wordCompletionKey = "wordCompletionEnabled";
    static constexpr const char* modelChoosesWordBoundaryKey = "modelChoosesWordBoundary";
    static constexpr const char* streamingSuggestionsKey = "streamingSuggestions";
    static constexpr const char* grammarEnabledKey = "grammarEnabled";
    static constexpr const char* grammarModelIdKey = "grammarModelId";
    static constexpr const char* grammarFixNearestKey = "grammarFixNearestShortcut";
    static constexpr const char* grammarFixAllKey = "grammarFixAllShortcut";
    static constexpr const char* completionLengthKey = "completionLength";
    static constexpr const char* suggestionDelayKey = "suggestionDelay";
    static constexpr const char* writingLanguagesKey = "writingLanguages";
    static constexpr const char* languageVariantsKey = "languageVariants";
    static constexpr const char* promptStyleKey = "promptStyleOverride";
    static constexpr const char* confidenceThresholdKey = "confidenceThreshold";

    // The known-apps list keeps the most recently noted apps.
    static constexpr size_t maxKnownApps = 50;
    static constexpr uint16_t grammarShortcutKeyCode = 5; // G
    // The grammar shortcuts until the user records others: Ctrl+G fixes the nearest mistake,
    // Ctrl+Shift+G all of them.
    static KeyBinding defaultGrammarFixNearestShortcut() {
        return KeyBinding(grammarShortcutKeyCode, KeyBinding::control);
    }
    static KeyBinding defaultGrammarFixAllShortcut() {
        return KeyBinding(grammarShortcutKeyCode, KeyBinding::control | KeyBinding::shift);
    }

    explicit AppConfigStore(Defaults& defaults) : defaults_(defaults) {}
    AppConfigStore(const AppConfigStore&) = delete;
    AppConfigStore& operator=(const AppConfigStore&) = delete;

    Defaults& defaults() const { return defaults_; }

    // --- Per-app rules -------------------------------------------------------------------------
    std::set<std::string> disabledApps() const;
    // Nothing (no app known) is enabled.
    bool isEnabled(const std::optional<std::string>& bundleID) const;
    void setEnabled(bool enabled, const std::string& bundleID);
    std::string instructions(const std::optional<std::string>& bundleID) const;
    // Text that is blank after trimming removes the app's entry; other text is stored untrimmed.
    void setInstructions(const std::string& text, const std::string& bundleID);
    std::string styleExamples(const std::optional<std::string>& bundleID) const;
    void setStyleExamples(const std::string& text, const std::string& bundleID);
    bool hasOverride(const std::optional<std::string>& bundleID) const;
    // Least recently noted first.
    std::vector<std::string> knownApps() const;
    void noteApp(const std::string& bundleID, const std::optional<std::string>& displayName);
    std::optional<std::string> displayName(const std::string& bundleID) const;
    // Known apps in known order, then the others sorted.
    std::vector<std::string> appsWithOverrides() const;
    std::vector<std::string> appsWithSettings() const;

    // --- Per-website rules -----------------------------------------------------------------------
    std::vector<std::string> disabledWebsiteHosts() const;
    bool hasWebsiteRules() const;
    // The shortest stored rule that covers the host (the host itself or a parent domain).
    std::optional<std::string> websiteRule(const std::optional<std::string>& host) const;
    bool isWebsiteEnabled(const std::optional<std::string>& host) const;
    // `site` as typed (bare host, host with port, full address) or a stored rule. Switching on
    // removes the rule and every rule under it; a parent domain's rule stays.
    void setWebsiteEnabled(bool enabled, std::string_view site);

    // --- Texts ---------------------------------------------------------------------------------
    std::string globalInstructions() const;
    void setGlobalInstructions(const std::string& text);
    std::string globalStyleExamples() const;
    void setGlobalStyleExamples(const std::string& text);

    // --- Switches ------------------------------------------------------------------------------
    bool clipboardAwareness() const;
    void setClipboardAwareness(bool on);
    bool surroundingContextEnabled() const;
    void setSurroundingContextEnabled(bool on);
    bool personalizationEnabled() const;
    void setPersonalizationEnabled(bool on);
    bool websitePersonalizationEnabled() const;
    void setWebsitePersonalizationEnabled(bool on);
    bool spellCorrectionEnabled() const;
    void setSpellCorrectionEnabled(bool on);
    bool doubleTabAcceptsWholeSuggestion() const;
    void setDoubleTabAcceptsWholeSuggestion(bool on);
    bool wordCompletionEnabled() const;
    void setWordCompletionEnabled(bool on);
    // Always true; the stored value is written but never read.
    bool modelChoosesWordBoundary() const { return true; }
    void setModelChoosesWordBoundary(bool on);
    bool streamingSuggestionsEnabled() const;
    void setStreamingSuggestionsEnabled(bool on);
    bool grammarEnabled() const;
    void setGrammarEnabled(bool on);

    // --- Languages -----------------------------------------------------------------------------
    std::set<std::string> languagesIgnoringMissingDiacritics() const;
    void setLanguagesIgnoringMissingDiacritics(const std::set<std::string>& codes);
    void setIgnoreMissingDiacritics(bool ignore, const std::string& code);
    // Empty means any language is detected.
    std::vector<std::string> writingLanguages() const;
    // Written sorted (duplicates kept).
    void setWritingLanguages(std::vector<std::string> codes);
    void setWritingLanguage(bool chosen, const std::string& code);
    std::map<std::string, std::string> languageVariants() const;
    void setLanguageVariants(const std::map<std::string, std::string>& variants);
    void setLanguageVariant(const std::optional<std::string>& variant, const std::string& base);

    // --- Grammar -------------------------------------------------------------------------------
    // Read through the model-id migrations (a replaced id is written back).
    std::optional<std::string> grammarModelOverride() const;
    // Spaces and tabs are trimmed; blank or nothing removes the override.
    void setGrammarModelOverride(const std::optional<std::string>& id);
    KeyBinding grammarFixNearestShortcut() const;
    void setGrammarFixNearestShortcut(const KeyBinding& binding);
    KeyBinding grammarFixAllShortcut() const;
    void setGrammarFixAllShortcut(const KeyBinding& binding);

    // --- Prediction ----------------------------------------------------------------------------
    // Any text but a prompt-style raw value means automatic where the style is resolved.
    std::optional<std::string> promptStyleOverride() const;
    void setPromptStyleOverride(const std::optional<std::string>& style);
    CompletionLength completionLength() const;
    void setCompletionLength(CompletionLength length);
    SuggestionDelay suggestionDelay() const;
    void setSuggestionDelay(SuggestionDelay delay);

    // --- Confidence thresholds -------------------------------------------------------------------
    // "confidenceThreshold" comes only from outside the program; it is never written here.
    bool confidenceOverrideIsSet() const;
    std::optional<float> confidenceOverrideValue() const;
    // Each stored finite number wins over the model's built-in value for that length.
    ConfidenceThresholds confidenceThresholds(const std::string& modelId) const;
    void setConfidenceThresholds(const ConfidenceThresholds& thresholds, const std::string& modelId);
    void resetConfidenceThresholds(const std::string& modelId);

    static std::string confidenceKey(std::string_view modelId, std::string_view lengthName);

  private:
    bool storedBool(const char* key, bool fallback) const;
    bool defaultsBool(const char* key) const;
    void setBool(const char* key, bool value);
    std::string text(const char* key) const;
    void setText(const char* key, const std::string& value);
    std::optional<std::map<std::string, std::string>> textDictionaryLocked(const char* key) const;
    std::string perAppText(const char* key, const std::optional<std::string>& bundleID) const;
    void setPerAppText(const char* key, const std::string& text, const std::string& bundleID);
    std::optional<KeyBinding> shortcut(const char* key) const;
    void setShortcut(const KeyBinding& binding, const char* key);
    float floatOr(const std::string& key, float fallback) const;

    Defaults& defaults_;
    mutable std::mutex lock_;
};

} // namespace corvel
