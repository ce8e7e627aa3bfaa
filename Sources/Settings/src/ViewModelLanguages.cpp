// The settings view model's writing languages: the choice, spelling variants, plain-keyboard
// spelling and the notes about untuned or unavailable languages.
#include "Settings/ModelSettingsViewModel.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Grammar/MissingDiacritics.hpp"
#include "Prediction/CleanerWordTables.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"

#include <algorithm>

namespace corvel {

namespace {

// "A", "A and B", "A, B, and C".
std::string englishList(const std::vector<std::string>& names) {
    if (names.size() <= 1) return names.empty() ? "" : names.front();
    if (names.size() == 2) return names[0] + " and " + names[1];
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? ", and " : ", ";
        out += names[i];
    }
    return out;
}

} // namespace

// --- Writing languages -------------------------------------------------------------------------

void ModelSettingsViewModel::setWritingLanguage(const std::string& code, bool on) {
    if (on)
        writingLanguages_.insert(code);
    else
        writingLanguages_.erase(code);
    notify();
    config_.setWritingLanguage(on, code);
}

void ModelSettingsViewModel::clearWritingLanguages() {
    assign(writingLanguages_, std::set<std::string>{});
    config_.setWritingLanguages({});
}

void ModelSettingsViewModel::setVariant(const std::optional<std::string>& variantCode,
                                        const std::string& base) {
    if (variantCode)
        variantSelections_[base] = *variantCode;
    else
        variantSelections_.erase(base);
    notify();
    config_.setLanguageVariant(variantCode, base);
    if (services_.spelling) services_.spelling->setChosenVariants(config_.languageVariants());
}

void ModelSettingsViewModel::setIgnoreMissingDiacritics(bool ignore, const std::string& code) {
    if (ignore)
        ignoringDiacritics_.insert(code);
    else
        ignoringDiacritics_.erase(code);
    notify();
    config_.setIgnoreMissingDiacritics(ignore, code);
}

std::string ModelSettingsViewModel::displayName(const std::string& code) {
    return WritingLanguages::displayName(code);
}

std::string ModelSettingsViewModel::writingLanguagesSummary() const {
    return WritingLanguages::summary(
        std::vector<std::string>(writingLanguages_.begin(), writingLanguages_.end()));
}

std::vector<std::string> ModelSettingsViewModel::variants(const std::string& base) const {
    if (!services_.spelling) return {};
    auto list = services_.spelling->variants(base);
    if (list.size() < 2) return {};
    return list;
}

std::optional<std::string> ModelSettingsViewModel::variant(const std::string& base) const {
    auto it = variantSelections_.find(base);
    if (it == variantSelections_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> ModelSettingsViewModel::languagesWithVariants() const {
    std::vector<std::string> codes;
    for (const auto& code : writingLanguages_)
        if (!variants(code).empty()) codes.push_back(code);
    std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
        return WritingLanguages::plainLess(displayName(a), displayName(b));
    });
    return codes;
}

std::string ModelSettingsViewModel::variantLabel(const std::string& variantCode, const std::string& base) {
    return WritingLanguages::variantLabel(variantCode, base);
}

std::string ModelSettingsViewModel::resolvedVariantLabel(const std::string& base) const {
    std::string identifier = services_.spelling ? services_.spelling->dictionaryIdentifier(base) : base;
    return variantLabel(identifier, base);
}

std::vector<std::string> ModelSettingsViewModel::selectedDiacriticOptions() const {
    std::vector<std::string> codes;
    const auto& supported = MissingDiacritics::supportedLanguages();
    for (const auto& code : writingLanguages_)
        if (supported.count(code)) codes.push_back(code);
    std::stable_sort(codes.begin(), codes.end(), [](const std::string& a, const std::string& b) {
        return WritingLanguages::plainLess(displayName(a), displayName(b));
    });
    return codes;
}

std::string ModelSettingsViewModel::missingDiacriticsDescription(const std::string& code) {
    if (code == "pl")
        return "Treat a, c, e, l, n, o, s, and z as intentional substitutes for Polish letters such as "
               "\u0105, "
               "\u0107, \u0119, \u0142, \u0144, \u00f3, \u015b, \u017a, and \u017c.";
    if (code == "ru")
        return "Treat \u0435 as an intentional substitute for \u0451, except when another correction is also "
               "needed.";
    if (code == "tr")
        return "Treat c, g, i, o, s, and u as intentional substitutes for \u00e7, \u011f, \u0131/\u0130, "
               "\u00f6, "
               "\u015f, and \u00fc.";
    if (code == "cs")
        return "Treat plain Latin letters as intentional substitutes for Czech acute accents, carons, and "
               "\u016f.";
    if (code == "vi")
        return "Treat plain vowels and d as intentional substitutes for Vietnamese vowel/tone marks and "
               "\u0111. "
               "Context can still be ambiguous.";
    return "";
}

size_t ModelSettingsViewModel::tunedLanguageCount() {
    return CompletionCleaner::tunedLanguages().size();
}

std::vector<std::string> ModelSettingsViewModel::untunedSelections() const {
    std::vector<std::string> names;
    const auto& tuned = CompletionCleaner::tunedLanguages();
    for (const auto& code : writingLanguages_)
        if (!tuned.count(code)) names.push_back(displayName(code));
    std::sort(names.begin(), names.end(), WritingLanguages::plainLess);
    return names;
}

std::string ModelSettingsViewModel::untunedNote() const {
    auto names = untunedSelections();
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i)
        joined += (i ? ", " : "") + names[i];
    std::string tail = names.size() == 1 ? " is not among them \u2014 it still gets"
                                         : " are not among them \u2014 they still get";
    return "Suggestion phrasing is hand-tuned for " + std::to_string(tunedLanguageCount()) +
           " languages, and " + joined + tail + " spelling and word completion.";
}

std::optional<std::string>
ModelSettingsViewModel::unavailableLanguagesNote(const std::vector<std::string>& codes) {
    if (codes.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& code : codes)
        names.push_back(displayName(code));
    bool one = codes.size() == 1;
    return "This system has no spelling dictionary for " + englishList(names) +
           ", so Velmarin can't offer completions or corrections while you write in " +
           (one ? "it" : "them") + ". Install " + (one ? "its" : "their") +
           " Hunspell dictionary package (hunspell-<language>), then relaunch Velmarin.";
}

} // namespace corvel
