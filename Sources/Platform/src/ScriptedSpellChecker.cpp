// The scripted spell checker of tests and developer modes: word lists instead of dictionaries.
#include "Platform/SpellChecker.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

namespace {

bool listed(const ScriptedSpellChecker::Dictionary& d, const std::string& word) {
    if (d.acceptsEverything) return true;
    auto has = [&d](const std::string& w) {
        return std::find(d.words.begin(), d.words.end(), w) != d.words.end();
    };
    if (has(word)) return true;
    // A capital at the start of a sentence does not make a listed word wrong.
    std::string lowered = text::lowercased(text::prefixGraphemes(word, 1)) + text::dropGraphemes(word, 1);
    return lowered != word && has(lowered);
}

} // namespace

void ScriptedSpellChecker::setDictionary(const std::string& identifier, Dictionary dictionary) {
    std::lock_guard lock(mutex_);
    for (auto& [id, d] : dictionaries_)
        if (id == identifier) {
            d = std::move(dictionary);
            return;
        }
    dictionaries_.emplace_back(identifier, std::move(dictionary));
}

void ScriptedSpellChecker::setPreferredLanguages(std::vector<std::string> identifiers) {
    std::lock_guard lock(mutex_);
    preferred_ = std::move(identifiers);
}

void ScriptedSpellChecker::setHook(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void ScriptedSpellChecker::enter(std::string_view call, const SpellLanguage& language) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(mutex_);
        hook = hook_;
        if (call != "availableLanguages" && call != "userPreferredLanguages")
            languagesAsked_.push_back(language.value_or(""));
    }
    if (hook) hook(call);
}

std::vector<const ScriptedSpellChecker::Dictionary*>
ScriptedSpellChecker::dictionariesFor(const SpellLanguage& language) const {
    std::vector<const Dictionary*> out;
    for (const auto& [id, d] : dictionaries_)
        if (!language || id == *language) out.push_back(&d);
    return out;
}

std::vector<std::string> ScriptedSpellChecker::availableLanguages() {
    enter("availableLanguages", std::nullopt);
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [id, d] : dictionaries_)
        out.push_back(id);
    return out;
}

std::vector<std::string> ScriptedSpellChecker::userPreferredLanguages() {
    enter("userPreferredLanguages", std::nullopt);
    std::lock_guard lock(mutex_);
    return preferred_;
}

bool ScriptedSpellChecker::check(std::string_view textToCheck, const SpellLanguage& language) {
    ++checkCalls_;
    enter("check", language);
    std::lock_guard lock(mutex_);
    auto dictionaries = dictionariesFor(language);
    for (const auto& word : text::split(textToCheck, ' ')) {
        if (word.empty()) continue;
        bool accepted = std::any_of(dictionaries.begin(), dictionaries.end(),
                                    [&word](const Dictionary* d) { return listed(*d, word); });
        if (!accepted) return false;
    }
    return true;
}

std::optional<std::string> ScriptedSpellChecker::correction(std::string_view word, std::string_view,
                                                            const SpellLanguage& language) {
    ++correctionCalls_;
    enter("correction", language);
    std::lock_guard lock(mutex_);
    for (const Dictionary* d : dictionariesFor(language))
        if (auto it = d->corrections.find(std::string(word)); it != d->corrections.end()) return it->second;
    return std::nullopt;
}

std::vector<std::string> ScriptedSpellChecker::guesses(std::string_view word, std::string_view,
                                                       const SpellLanguage& language) {
    ++guessCalls_;
    enter("guesses", language);
    std::lock_guard lock(mutex_);
    for (const Dictionary* d : dictionariesFor(language))
        if (auto it = d->guesses.find(std::string(word)); it != d->guesses.end() && !it->second.empty())
            return it->second;
    return {};
}

std::vector<std::string> ScriptedSpellChecker::completions(std::string_view partialWord,
                                                           std::string_view context,
                                                           const SpellLanguage& language) {
    ++completionCalls_;
    enter("completions", language);
    std::lock_guard lock(mutex_);
    completionContexts_.emplace_back(context);
    std::string typed = text::lowercased(partialWord);
    std::vector<std::string> out;
    if (typed.empty()) return out;
    for (const Dictionary* d : dictionariesFor(language))
        for (const auto& w : d->words)
            if (text::startsWith(text::lowercased(w), typed) &&
                std::find(out.begin(), out.end(), w) == out.end())
                out.push_back(w);
    return out;
}

std::vector<std::string> ScriptedSpellChecker::languagesAsked() const {
    std::lock_guard lock(mutex_);
    return languagesAsked_;
}

std::vector<std::string> ScriptedSpellChecker::completionContexts() const {
    std::lock_guard lock(mutex_);
    return completionContexts_;
}

void ScriptedSpellChecker::resetCounts() {
    checkCalls_ = guessCalls_ = correctionCalls_ = completionCalls_ = 0;
    std::lock_guard lock(mutex_);
    languagesAsked_.clear();
    completionContexts_.clear();
}

} // namespace corvel
