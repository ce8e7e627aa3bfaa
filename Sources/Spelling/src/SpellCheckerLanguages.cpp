// The spell checker's languages, the identifier memos and the chosen variants.
#include "Spelling/SpellCheckerLanguages.hpp"

#include "AppConfig/WritingLanguages.hpp"
#include "Support/Log.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <unicode/locid.h>

namespace corvel {

SpellCheckerLanguages::SpellCheckerLanguages(std::shared_ptr<SpellChecker> checker)
    : checker_(std::move(checker)) {}

void SpellCheckerLanguages::computeLists() {
    std::call_once(listsOnce_, [this] {
        std::vector<std::string> bases = WritingLanguages::normalized(checker_->availableLanguages());
        working_ = WritingLanguages::working(bases, [this](const std::string& word, const std::string& code) {
            return checker_->check(word, code);
        });
        workingSet_ = std::set<std::string>(working_.begin(), working_.end());
        for (const auto& code : bases)
            if (!workingSet_.count(code)) advertisedButUnavailable_.push_back(code);
        clog("spelling: languages working=" + std::to_string(working_.size()) +
             " unavailable=" + std::to_string(advertisedButUnavailable_.size()));
    });
}

const std::vector<std::string>& SpellCheckerLanguages::working() {
    computeLists();
    return working_;
}

const std::set<std::string>& SpellCheckerLanguages::workingSet() {
    computeLists();
    return workingSet_;
}

const std::vector<std::string>& SpellCheckerLanguages::advertisedButUnavailable() {
    computeLists();
    return advertisedButUnavailable_;
}

std::map<std::string, std::string> SpellCheckerLanguages::chosenVariants() const {
    std::lock_guard lock(mutex_);
    return chosenVariants_;
}

void SpellCheckerLanguages::setChosenVariants(const std::map<std::string, std::string>& variants) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        if (variants == chosenVariants_) return;
        chosenVariants_ = variants;
        dictionaryIdentifiers_.clear();
        completionIdentifiers_.clear();
        listeners = listeners_;
    }
    for (const auto& l : listeners)
        l();
}

void SpellCheckerLanguages::addVariantsListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

std::string SpellCheckerLanguages::dictionaryIdentifier(std::string_view code) {
    std::optional<std::string> chosen;
    {
        std::lock_guard lock(mutex_);
        if (auto it = dictionaryIdentifiers_.find(code); it != dictionaryIdentifiers_.end())
            return it->second;
        if (auto it = chosenVariants_.find(std::string(code)); it != chosenVariants_.end())
            chosen = it->second;
    }
    // The checker is asked without the lock held; two threads may both resolve, to the same answer.
    std::string id = WritingLanguages::dictionaryIdentifier(code, chosen, checker_->userPreferredLanguages(),
                                                            checker_->availableLanguages());
    std::lock_guard lock(mutex_);
    auto current = chosenVariants_.find(std::string(code));
    bool stillChosen = current == chosenVariants_.end() ? !chosen : (chosen && *chosen == current->second);
    if (stillChosen) dictionaryIdentifiers_.emplace(std::string(code), id);
    return id;
}

std::string SpellCheckerLanguages::completionIdentifier(std::string_view code) {
    std::optional<std::string> chosen;
    {
        std::lock_guard lock(mutex_);
        if (auto it = completionIdentifiers_.find(code); it != completionIdentifiers_.end())
            return it->second;
        if (auto it = chosenVariants_.find(std::string(code)); it != chosenVariants_.end())
            chosen = it->second;
    }
    std::string id = resolveCompletionIdentifier(code);
    std::lock_guard lock(mutex_);
    auto current = chosenVariants_.find(std::string(code));
    bool stillChosen = current == chosenVariants_.end() ? !chosen : (chosen && *chosen == current->second);
    if (stillChosen) completionIdentifiers_.emplace(std::string(code), id);
    return id;
}

std::string SpellCheckerLanguages::resolveCompletionIdentifier(std::string_view code) {
    std::optional<std::string> stem = probeStem(code);
    std::vector<std::string> preferred;
    {
        std::lock_guard lock(mutex_);
        if (auto it = chosenVariants_.find(std::string(code)); it != chosenVariants_.end())
            preferred.push_back(it->second);
    }
    for (auto& p : checker_->userPreferredLanguages())
        preferred.push_back(std::move(p));
    return WritingLanguages::completionIdentifier(
        code, preferred, checker_->availableLanguages(), [this, &stem](const std::string& identifier) {
            return stem && !completions(*stem, std::nullopt, identifier).empty();
        });
}

std::vector<std::string> SpellCheckerLanguages::filtered(const std::vector<std::string>& codes) {
    const auto& set = workingSet();
    std::vector<std::string> out;
    for (const auto& c : codes)
        if (set.count(c)) out.push_back(c);
    return out;
}

std::vector<std::string> SpellCheckerLanguages::variants(std::string_view code) {
    return WritingLanguages::variants(code, checker_->availableLanguages());
}

std::vector<std::string> SpellCheckerLanguages::completions(std::string_view partialWord,
                                                            const std::optional<std::string>& text,
                                                            const SpellLanguage& identifier) {
    std::string_view context =
        text && text::endsWith(*text, partialWord) ? std::string_view(*text) : partialWord;
    return checker_->completions(partialWord, context, identifier);
}

std::optional<std::string> SpellCheckerLanguages::probeStem(std::string_view code) {
    if (code.empty() || code.size() > 64) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(text::replaceAll(std::string(code), "_", "-"), status);
    if (U_FAILURE(status) || locale.isBogus() || std::string_view(locale.getLanguage()).empty())
        return std::nullopt;
    icu::UnicodeString ownName;
    locale.getDisplayLanguage(locale, ownName);
    std::string name;
    ownName.toUTF8String(name);
    // ICU echoes a code it has no name for.
    if (name.empty() || text::lowercased(name) == text::lowercased(locale.getLanguage())) return std::nullopt;
    if (name.find(' ') != std::string::npos) return std::nullopt;
    size_t n = text::graphemeCount(name);
    if (n < 4) return std::nullopt;
    return text::prefixGraphemes(name, std::max<size_t>(n - 2, 3));
}

} // namespace corvel
