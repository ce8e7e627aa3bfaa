// The memoised word tests. They call the thread-safe checker directly from whatever thread asks,
// so the model worker never waits for the main queue.
#include "Spelling/SpellWordValidator.hpp"

#include "Prediction/WordCandidates.hpp"
#include "Support/Text.hpp"

namespace corvel {

struct SpellWordValidator::State {
    std::shared_ptr<SpellCheckerLanguages> languages;
    LookupCache<bool> isWordCache;
    LookupCache<bool> isFinishedWordCache;
    LookupCache<std::optional<std::string>> stemCompletionCache;
    LookupCache<bool> hasNoWordSenseCache;

    bool check(const std::string& word, const Language& language) {
        SpellLanguage identifier;
        if (language && !languages->filtered({*language}).empty())
            identifier = languages->dictionaryIdentifier(*language);
        return languages->checker().check(word, identifier);
    }

    std::vector<std::string> stemCompletions(const std::string& word, const Language& language) {
        SpellLanguage identifier;
        if (language) identifier = languages->completionIdentifier(*language);
        return languages->completions(word, std::nullopt, identifier);
    }

    // In these languages the checker's completion order carries meaning.
    static bool rankIsInformative(const Language& language) {
        return language && (*language == "en" || *language == "pl");
    }

    bool finished(const std::string& word, const Language& language) {
        std::vector<std::string> completions = stemCompletions(word, language);
        if (completions.empty()) return true;
        std::string lowered = text::lowercased(word);
        size_t depth =
            rankIsInformative(language) ? std::min<size_t>(2, completions.size()) : completions.size();
        for (size_t i = 0; i < depth; ++i)
            if (text::lowercased(completions[i]) == lowered) return true;
        return false;
    }

    std::optional<std::string> complete(const std::string& word, const Language& language) {
        auto verdict = WordCandidates::completion(word, stemCompletions(word, language), language);
        if (verdict.kind == WordCandidates::Completion::Kind::suffix) return verdict.suffixText;
        return std::nullopt;
    }

    bool isWord(const std::string& word, const Language& language) {
        if (text::graphemeCount(word) < 2) return false;
        return isWordCache.value(word, language, [&] { return check(word, language); });
    }

    bool isFinishedWord(const std::string& word, const Language& language) {
        if (text::graphemeCount(word) < 3) return true;
        return isFinishedWordCache.value(word, language, [&] { return finished(word, language); });
    }

    std::optional<std::string> stemCompletion(const std::string& stem, const Language& language) {
        if (text::graphemeCount(stem) < 3) return std::nullopt;
        return stemCompletionCache.value(stem, language, [&] { return complete(stem, language); });
    }

    bool hasNoWordSense(const std::string& textToTest, const Language& language) {
        if (text::graphemeCount(textToTest) < 2) return false;
        return hasNoWordSenseCache.value(textToTest, language, [&] {
            return !check(textToTest, language) && stemCompletions(textToTest, language).empty();
        });
    }

    void invalidate() {
        isWordCache.removeAll();
        isFinishedWordCache.removeAll();
        stemCompletionCache.removeAll();
        hasNoWordSenseCache.removeAll();
    }
};

SpellWordValidator::SpellWordValidator(std::shared_ptr<SpellCheckerLanguages> languages)
    : state_(std::make_shared<State>()) {
    state_->languages = std::move(languages);
    std::weak_ptr<State> weak = state_;
    state_->languages->addVariantsListener([weak] {
        if (auto s = weak.lock()) s->invalidate();
    });
}

bool SpellWordValidator::isWord(const std::string& word, const Language& language) const {
    return state_->isWord(word, language);
}

bool SpellWordValidator::isFinishedWord(const std::string& word, const Language& language) const {
    return state_->isFinishedWord(word, language);
}

std::optional<std::string> SpellWordValidator::stemCompletion(const std::string& stem,
                                                              const Language& language) const {
    return state_->stemCompletion(stem, language);
}

bool SpellWordValidator::hasNoWordSense(const std::string& textToTest, const Language& language) const {
    return state_->hasNoWordSense(textToTest, language);
}

void SpellWordValidator::invalidateCache() {
    state_->invalidate();
}

WordValidator SpellWordValidator::isWordCallback() const {
    return [s = state_](const std::string& w, const Language& l) { return s->isWord(w, l); };
}

std::function<bool(const std::string&, const Language&)> SpellWordValidator::hasNoWordSenseCallback() const {
    return [s = state_](const std::string& w, const Language& l) { return s->hasNoWordSense(w, l); };
}

WordTests SpellWordValidator::wordTests() const {
    WordTests tests;
    tests.isWord = isWordCallback();
    tests.isFinishedWord = [s = state_](const std::string& w, const Language& l) {
        return s->isFinishedWord(w, l);
    };
    tests.stemCompletion = [s = state_](const std::string& w, const Language& l) {
        return s->stemCompletion(w, l);
    };
    return tests;
}

SpellWordValidator::CacheCounts SpellWordValidator::cacheCounts() const {
    return {state_->isWordCache.count(), state_->isFinishedWordCache.count(),
            state_->stemCompletionCache.count(), state_->hasNoWordSenseCache.count()};
}

} // namespace corvel
