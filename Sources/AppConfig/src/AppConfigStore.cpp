#include "AppConfig/AppConfigStore.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "CoreModel/WebsiteHost.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "ModelManager/ModelIdMigration.hpp"
#include "Support/Defaults.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvel {
namespace {

using Lock = std::lock_guard<std::mutex>;

DefaultsArray toArray(const std::vector<std::string>& values) {
    DefaultsArray out;
    out.reserve(values.size());
    for (const auto& v : values)
        out.emplace_back(v);
    return out;
}

DefaultsDictionary toDictionary(const std::map<std::string, std::string>& values) {
    DefaultsDictionary out;
    for (const auto& [k, v] : values)
        out.emplace(k, DefaultsValue(v));
    return out;
}

std::vector<std::string> sortedPlain(std::vector<std::string> values) {
    std::stable_sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) {
        return WritingLanguages::plainLess(a, b);
    });
    return values;
}

template <typename Set> std::vector<std::string> sortedPlain(const Set& values) {
    return sortedPlain(std::vector<std::string>(values.begin(), values.end()));
}

// The reading a text setting gets when it is written by hand: "YES", "true", "1" are on.
bool textAsBool(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
        ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0')
        ++i;
    if (i >= s.size()) return false;
    char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Trims spaces and tabs only; a line break is part of the value.
std::string trimSpacesAndTabs(std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> keysOf(const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m)
        out.push_back(k);
    return out;
}

// Known apps first (their order), then the rest sorted.
std::vector<std::string> orderedByKnown(const std::set<std::string>& apps,
                                        const std::vector<std::string>& known) {
    if (apps.empty()) return {};
    std::vector<std::string> out;
    std::set<std::string> placed;
    for (const auto& id : known)
        if (apps.count(id) && placed.insert(id).second) out.push_back(id);
    std::vector<std::string> rest;
    for (const auto& id : apps)
        if (!placed.count(id)) rest.push_back(id);
    for (auto& id : sortedPlain(std::move(rest)))
        out.push_back(std::move(id));
    return out;
}

} // namespace

// --- Typed reads ---------------------------------------------------------------------------------

bool AppConfigStore::storedBool(const char* key, bool fallback) const {
    Lock hold(lock_);
    auto object = defaults_.object(key);
    if (!object) return fallback;
    if (const bool* b = std::get_if<bool>(&object->value)) return *b;
    // A number 0 or 1 is how a Boolean looks when written by another tool.
    if (const int64_t* i = std::get_if<int64_t>(&object->value)) {
        if (*i == 0 || *i == 1) return *i == 1;
    } else if (const double* d = std::get_if<double>(&object->value)) {
        if (*d == 0 || *d == 1) return *d == 1;
    }
    return fallback;
}

bool AppConfigStore::defaultsBool(const char* key) const {
    Lock hold(lock_);
    auto object = defaults_.object(key);
    if (!object) return false;
    return std::visit(
        [](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>)
                return v;
            else if constexpr (std::is_same_v<T, int64_t>)
                return v != 0;
            else if constexpr (std::is_same_v<T, double>)
                return v != 0 && !std::isnan(v);
            else if constexpr (std::is_same_v<T, std::string>)
                return textAsBool(v);
            else
                return false;
        },
        object->value);
}

void AppConfigStore::setBool(const char* key, bool value) {
    Lock hold(lock_);
    defaults_.set(key, value);
}

std::string AppConfigStore::text(const char* key) const {
    Lock hold(lock_);
    return defaults_.string(key).value_or("");
}

void AppConfigStore::setText(const char* key, const std::string& value) {
    Lock hold(lock_);
    defaults_.set(key, value);
}

std::optional<std::map<std::string, std::string>>
AppConfigStore::textDictionaryLocked(const char* key) const {
    auto dict = defaults_.dictionary(key);
    if (!dict) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : *dict) {
        const std::string* s = std::get_if<std::string>(&v.value);
        if (!s) return std::nullopt;
        out.emplace(k, *s);
    }
    return out;
}

// --- Per-app rules -------------------------------------------------------------------------------

std::set<std::string> AppConfigStore::disabledApps() const {
    Lock hold(lock_);
    auto list = defaults_.stringArray(disabledKey).value_or(std::vector<std::string>{});
    return {list.begin(), list.end()};
}

bool AppConfigStore::isEnabled(const std::optional<std::string>& bundleID) const {
    if (!bundleID) return true;
    return disabledApps().count(*bundleID) == 0;
}

void AppConfigStore::setEnabled(bool enabled, const std::string& bundleID) {
    Lock hold(lock_);
    auto list = defaults_.stringArray(disabledKey).value_or(std::vector<std::string>{});
    std::set<std::string> disabled(list.begin(), list.end());
    if (enabled)
        disabled.erase(bundleID);
    else
        disabled.insert(bundleID);
    defaults_.set(disabledKey, toArray(sortedPlain(disabled)));
}

std::string AppConfigStore::perAppText(const char* key, const std::optional<std::string>& bundleID) const {
    if (!bundleID) return "";
    Lock hold(lock_);
    auto dict = textDictionaryLocked(key);
    if (!dict) return "";
    auto it = dict->find(*bundleID);
    return it == dict->end() ? "" : it->second;
}

void AppConfigStore::setPerAppText(const char* key, const std::string& value, const std::string& bundleID) {
    Lock hold(lock_);
    auto dict = textDictionaryLocked(key).value_or(std::map<std::string, std::string>{});
    if (!text::trimmed(value).empty())
        dict[bundleID] = value;
    else
        dict.erase(bundleID);
    defaults_.set(key, toDictionary(dict));
}

std::string AppConfigStore::instructions(const std::optional<std::string>& bundleID) const {
    return perAppText(perAppInstructionsKey, bundleID);
}
void AppConfigStore::setInstructions(const std::string& value, const std::string& bundleID) {
    setPerAppText(perAppInstructionsKey, value, bundleID);
}
std::string AppConfigStore::styleExamples(const std::optional<std::string>& bundleID) const {
    return perAppText(perAppStyleExamplesKey, bundleID);
}
void AppConfigStore::setStyleExamples(const std::string& value, const std::string& bundleID) {
    setPerAppText(perAppStyleExamplesKey, value, bundleID);
}

bool AppConfigStore::hasOverride(const std::optional<std::string>& bundleID) const {
    if (!bundleID) return false;
    if (!instructions(bundleID).empty()) return true;
    return !styleExamples(bundleID).empty();
}

std::vector<std::string> AppConfigStore::knownApps() const {
    Lock hold(lock_);
    return defaults_.stringArray(knownAppBundleIDsKey).value_or(std::vector<std::string>{});
}

void AppConfigStore::noteApp(const std::string& bundleID, const std::optional<std::string>& name) {
    Lock hold(lock_);
    auto known = defaults_.stringArray(knownAppBundleIDsKey).value_or(std::vector<std::string>{});
    if (auto it = std::find(known.begin(), known.end(), bundleID); it != known.end()) known.erase(it);
    known.push_back(bundleID);
    if (known.size() > maxKnownApps)
        known.erase(known.begin(), known.end() - static_cast<ptrdiff_t>(maxKnownApps));
    defaults_.set(knownAppBundleIDsKey, toArray(known));
    if (name && !name->empty()) {
        auto names = textDictionaryLocked(appDisplayNamesKey).value_or(std::map<std::string, std::string>{});
        names[bundleID] = *name;
        defaults_.set(appDisplayNamesKey, toDictionary(names));
    }
}

std::optional<std::string> AppConfigStore::displayName(const std::string& bundleID) const {
    Lock hold(lock_);
    auto names = textDictionaryLocked(appDisplayNamesKey);
    if (!names) return std::nullopt;
    auto it = names->find(bundleID);
    if (it == names->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> AppConfigStore::appsWithOverrides() const {
    Lock hold(lock_);
    std::set<std::string> apps;
    for (const char* key : {perAppInstructionsKey, perAppStyleExamplesKey})
        if (auto dict = textDictionaryLocked(key))
            for (auto& k : keysOf(*dict))
                apps.insert(k);
    auto known = defaults_.stringArray(knownAppBundleIDsKey).value_or(std::vector<std::string>{});
    return orderedByKnown(apps, known);
}

std::vector<std::string> AppConfigStore::appsWithSettings() const {
    // Gathered before taking the lock, which is not re-entrant.
    std::vector<std::string> overrides = appsWithOverrides();
    std::set<std::string> apps = disabledApps();
    apps.insert(overrides.begin(), overrides.end());
    return orderedByKnown(apps, knownApps());
}

// --- Per-website rules -----------------------------------------------------------------------------

std::vector<std::string> AppConfigStore::disabledWebsiteHosts() const {
    Lock hold(lock_);
    return defaults_.stringArray(disabledWebsiteHostsKey).value_or(std::vector<std::string>{});
}

bool AppConfigStore::hasWebsiteRules() const {
    return !disabledWebsiteHosts().empty();
}

std::optional<std::string> AppConfigStore::websiteRule(const std::optional<std::string>& host) const {
    if (!host) return std::nullopt;
    std::optional<std::string> best;
    for (const auto& rule : disabledWebsiteHosts()) {
        if (!WebsiteHost::matches(*host, rule)) continue;
        size_t length = text::graphemeCount(rule);
        if (!best) {
            best = rule;
            continue;
        }
        size_t bestLength = text::graphemeCount(*best);
        if (length < bestLength || (length == bestLength && WritingLanguages::plainLess(rule, *best)))
            best = rule;
    }
    return best;
}

bool AppConfigStore::isWebsiteEnabled(const std::optional<std::string>& host) const {
    return !websiteRule(host).has_value();
}

void AppConfigStore::setWebsiteEnabled(bool enabled, std::string_view site) {
    auto rule = WebsiteHost::normalize(site);
    if (!rule) return;
    Lock hold(lock_);
    auto list = defaults_.stringArray(disabledWebsiteHostsKey).value_or(std::vector<std::string>{});
    std::set<std::string> rules(list.begin(), list.end());
    if (!enabled) {
        rules.insert(*rule);
    } else {
        for (auto it = rules.begin(); it != rules.end();)
            it = WebsiteHost::matches(*it, *rule) ? rules.erase(it) : std::next(it);
    }
    defaults_.set(disabledWebsiteHostsKey, toArray(sortedPlain(rules)));
}

// --- Texts and switches ------------------------------------------------------------------------------

std::string AppConfigStore::globalInstructions() const {
    return text(globalInstructionsKey);
}
void AppConfigStore::setGlobalInstructions(const std::string& value) {
    setText(globalInstructionsKey, value);
}
std::string AppConfigStore::globalStyleExamples() const {
    return text(globalStyleExamplesKey);
}
void AppConfigStore::setGlobalStyleExamples(const std::string& value) {
    setText(globalStyleExamplesKey, value);
}

bool AppConfigStore::clipboardAwareness() const {
    return defaultsBool(clipboardKey);
}
void AppConfigStore::setClipboardAwareness(bool on) {
    setBool(clipboardKey, on);
}
bool AppConfigStore::surroundingContextEnabled() const {
    return defaultsBool(surroundingContextKey);
}
void AppConfigStore::setSurroundingContextEnabled(bool on) {
    setBool(surroundingContextKey, on);
}
bool AppConfigStore::personalizationEnabled() const {
    return storedBool(personalizationKey, false);
}
void AppConfigStore::setPersonalizationEnabled(bool on) {
    setBool(personalizationKey, on);
}
bool AppConfigStore::websitePersonalizationEnabled() const {
    return storedBool(websitePersonalizationKey, false);
}
void AppConfigStore::setWebsitePersonalizationEnabled(bool on) {
    setBool(websitePersonalizationKey, on);
}
bool AppConfigStore::spellCorrectionEnabled() const {
    return storedBool(spellCorrectionKey, true);
}
void AppConfigStore::setSpellCorrectionEnabled(bool on) {
    setBool(spellCorrectionKey, on);
}
bool AppConfigStore::doubleTabAcceptsWholeSuggestion() const {
    return storedBool(doubleTabAcceptsWholeSuggestionKey, false);
}
void AppConfigStore::setDoubleTabAcceptsWholeSuggestion(bool on) {
    setBool(doubleTabAcceptsWholeSuggestionKey, on);
}
bool AppConfigStore::wordCompletionEnabled() const {
    return storedBool(wordCompletionKey, true);
}
void AppConfigStore::setWordCompletionEnabled(bool on) {
    setBool(wordCompletionKey, on);
}
void AppConfigStore::setModelChoosesWordBoundary(bool on) {
    setBool(modelChoosesWordBoundaryKey, on);
}
bool AppConfigStore::streamingSuggestionsEnabled() const {
    return storedBool(streamingSuggestionsKey, true);
}
void AppConfigStore::setStreamingSuggestionsEnabled(bool on) {
    setBool(streamingSuggestionsKey, on);
}
bool AppConfigStore::grammarEnabled() const {
    return storedBool(grammarEnabledKey, false);
}
void AppConfigStore::setGrammarEnabled(bool on) {
    setBool(grammarEnabledKey, on);
}

// --- Languages -----------------------------------------------------------------------------------------

std::set<std::string> AppConfigStore::languagesIgnoringMissingDiacritics() const {
    {
        Lock hold(lock_);
        if (auto list = defaults_.stringArray(ignoredDiacriticsLanguagesKey))
            return {list->begin(), list->end()};
    }
    // Before the per-language list existed there was one switch, for Polish.
    if (defaultsBool(legacyIgnoreMissingPolishDiacriticsKey)) return {"pl"};
    return {};
}

void AppConfigStore::setLanguagesIgnoringMissingDiacritics(const std::set<std::string>& codes) {
    Lock hold(lock_);
    defaults_.set(ignoredDiacriticsLanguagesKey, toArray(sortedPlain(codes)));
}

void AppConfigStore::setIgnoreMissingDiacritics(bool ignore, const std::string& code) {
    auto codes = languagesIgnoringMissingDiacritics();
    if (ignore)
        codes.insert(code);
    else
        codes.erase(code);
    setLanguagesIgnoringMissingDiacritics(codes);
}

std::vector<std::string> AppConfigStore::writingLanguages() const {
    Lock hold(lock_);
    return defaults_.stringArray(writingLanguagesKey).value_or(std::vector<std::string>{});
}

void AppConfigStore::setWritingLanguages(std::vector<std::string> codes) {
    Lock hold(lock_);
    defaults_.set(writingLanguagesKey, toArray(sortedPlain(std::move(codes))));
}

void AppConfigStore::setWritingLanguage(bool chosen, const std::string& code) {
    auto list = writingLanguages();
    std::set<std::string> codes(list.begin(), list.end());
    if (chosen)
        codes.insert(code);
    else
        codes.erase(code);
    setWritingLanguages({codes.begin(), codes.end()});
}

std::map<std::string, std::string> AppConfigStore::languageVariants() const {
    Lock hold(lock_);
    return textDictionaryLocked(languageVariantsKey).value_or(std::map<std::string, std::string>{});
}

void AppConfigStore::setLanguageVariants(const std::map<std::string, std::string>& variants) {
    Lock hold(lock_);
    defaults_.set(languageVariantsKey, toDictionary(variants));
}

void AppConfigStore::setLanguageVariant(const std::optional<std::string>& variant, const std::string& base) {
    auto variants = languageVariants();
    if (variant)
        variants[base] = *variant;
    else
        variants.erase(base);
    setLanguageVariants(variants);
}

// --- Grammar ---------------------------------------------------------------------------------------------

std::optional<std::string> AppConfigStore::grammarModelOverride() const {
    Lock hold(lock_);
    return ModelIdMigration::migratedValue(grammarModelIdKey, defaults_);
}

void AppConfigStore::setGrammarModelOverride(const std::optional<std::string>& id) {
    Lock hold(lock_);
    std::string trimmedId = id ? trimSpacesAndTabs(*id) : std::string();
    if (trimmedId.empty())
        defaults_.remove(grammarModelIdKey);
    else
        defaults_.set(grammarModelIdKey, trimmedId);
}

std::optional<KeyBinding> AppConfigStore::shortcut(const char* key) const {
    Lock hold(lock_);
    auto data = defaults_.data(key);
    if (!data) return std::nullopt;
    return KeyBinding::fromJson(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

void AppConfigStore::setShortcut(const KeyBinding& binding, const char* key) {
    std::string json = binding.toJson();
    Lock hold(lock_);
    defaults_.set(key, DefaultsData(json.begin(), json.end()));
}

KeyBinding AppConfigStore::grammarFixNearestShortcut() const {
    return shortcut(grammarFixNearestKey).value_or(defaultGrammarFixNearestShortcut());
}
void AppConfigStore::setGrammarFixNearestShortcut(const KeyBinding& binding) {
    setShortcut(binding, grammarFixNearestKey);
}
KeyBinding AppConfigStore::grammarFixAllShortcut() const {
    return shortcut(grammarFixAllKey).value_or(defaultGrammarFixAllShortcut());
}
void AppConfigStore::setGrammarFixAllShortcut(const KeyBinding& binding) {
    setShortcut(binding, grammarFixAllKey);
}

// --- Prediction
// ----------------------------------------------------------------------------------------------

std::optional<std::string> AppConfigStore::promptStyleOverride() const {
    Lock hold(lock_);
    return defaults_.string(promptStyleKey);
}

void AppConfigStore::setPromptStyleOverride(const std::optional<std::string>& style) {
    Lock hold(lock_);
    if (style)
        defaults_.set(promptStyleKey, *style);
    else
        defaults_.remove(promptStyleKey);
}

CompletionLength AppConfigStore::completionLength() const {
    Lock hold(lock_);
    auto raw = defaults_.string(completionLengthKey);
    return raw ? completionLengthFromString(*raw).value_or(CompletionLength::medium)
               : CompletionLength::medium;
}

void AppConfigStore::setCompletionLength(CompletionLength length) {
    Lock hold(lock_);
    defaults_.set(completionLengthKey, std::string(toString(length)));
}

SuggestionDelay AppConfigStore::suggestionDelay() const {
    Lock hold(lock_);
    auto raw = defaults_.string(suggestionDelayKey);
    return raw ? suggestionDelayFromString(*raw).value_or(SuggestionDelay::balanced)
               : SuggestionDelay::balanced;
}

void AppConfigStore::setSuggestionDelay(SuggestionDelay delay) {
    Lock hold(lock_);
    defaults_.set(suggestionDelayKey, std::string(toString(delay)));
}

// --- Confidence thresholds
// ---------------------------------------------------------------------------------------

bool AppConfigStore::confidenceOverrideIsSet() const {
    Lock hold(lock_);
    return defaults_.contains(confidenceThresholdKey);
}

std::optional<float> AppConfigStore::confidenceOverrideValue() const {
    Lock hold(lock_);
    auto object = defaults_.object(confidenceThresholdKey);
    if (!object || std::holds_alternative<bool>(object->value)) return std::nullopt;
    auto number = defaults_.doubleValue(confidenceThresholdKey);
    if (!number) return std::nullopt;
    float value = static_cast<float>(*number);
    if (!std::isfinite(value) || !(value > 0)) return std::nullopt;
    return value;
}

std::string AppConfigStore::confidenceKey(std::string_view modelId, std::string_view lengthName) {
    return "confidence." + std::string(modelId) + "." + std::string(lengthName);
}

float AppConfigStore::floatOr(const std::string& key, float fallback) const {
    auto number = defaults_.doubleValue(key);
    if (!number) return fallback;
    // A hand-edited NaN or infinity would disable or block every suggestion.
    float value = static_cast<float>(*number);
    return std::isfinite(value) ? value : fallback;
}

ConfidenceThresholds AppConfigStore::confidenceThresholds(const std::string& modelId) const {
    ConfidenceThresholds base = ModelCatalog::confidenceThresholds(modelId);
    Lock hold(lock_);
    ConfidenceThresholds result;
    for (CompletionLength length : allCompletionLengths)
        result =
            result.setting(length, floatOr(confidenceKey(modelId, toString(length)), base.value(length)));
    return result;
}

void AppConfigStore::setConfidenceThresholds(const ConfidenceThresholds& thresholds,
                                             const std::string& modelId) {
    Lock hold(lock_);
    for (CompletionLength length : allCompletionLengths)
        defaults_.set(confidenceKey(modelId, toString(length)),
                      static_cast<double>(thresholds.value(length)));
}

void AppConfigStore::resetConfidenceThresholds(const std::string& modelId) {
    Lock hold(lock_);
    for (CompletionLength length : allCompletionLengths)
        defaults_.remove(confidenceKey(modelId, toString(length)));
}

} // namespace corvel
