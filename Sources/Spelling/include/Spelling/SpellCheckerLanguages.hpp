// Which writing languages the spell checker really serves, which dictionary to use for each
// (honouring the user's chosen spelling variant) and which to ask for completions. One object
// per process, shared by the spelling services; safe to use from any thread.
#pragma once

#include "Platform/SpellChecker.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class SpellCheckerLanguages {
  public:
    explicit SpellCheckerLanguages(std::shared_ptr<SpellChecker> checker);
    SpellCheckerLanguages(const SpellCheckerLanguages&) = delete;
    SpellCheckerLanguages& operator=(const SpellCheckerLanguages&) = delete;

    SpellChecker& checker() const { return *checker_; }
    const std::shared_ptr<SpellChecker>& sharedChecker() const { return checker_; }

    // Base codes whose dictionary rejects made-up words, ordered by English name. Computed once,
    // on first use (a dictionary installed later counts after a restart).
    const std::vector<std::string>& working();
    const std::set<std::string>& workingSet();
    // Base codes the checker lists whose dictionary accepts made-up words.
    const std::vector<std::string>& advertisedButUnavailable();

    // The user's chosen spelling variant per base code ("en" -> "en_GB"). Assigning a different
    // map empties the identifier memos and tells every listener (the word validator's caches).
    std::map<std::string, std::string> chosenVariants() const;
    void setChosenVariants(const std::map<std::string, std::string>& variants);
    // Called after every change of the chosen variants, on the thread that made it.
    void addVariantsListener(std::function<void()> listener);

    // The identifier to check and correct words of a base code with; never empty (the code
    // itself when nothing better exists). Memoised.
    std::string dictionaryIdentifier(std::string_view code);
    // The identifier to ask for completions of a base code. Memoised.
    std::string completionIdentifier(std::string_view code);
    // The codes of `codes` that are working, in the given order, repeats kept.
    std::vector<std::string> filtered(const std::vector<std::string>& codes);
    // The checker's identifiers of one base code, in the checker's order.
    std::vector<std::string> variants(std::string_view code);

    // The checker's completions of `partialWord`; `text`, when given and ending with the partial
    // word, is passed as its context. An absent identifier lets the checker choose.
    std::vector<std::string> completions(std::string_view partialWord, const std::optional<std::string>& text,
                                         const SpellLanguage& identifier);

    // A word of the language's own name for itself that its dictionary completes, used to probe
    // which variant answers completions; nothing for names with a space or under 4 characters.
    static std::optional<std::string> probeStem(std::string_view code);

  private:
    void computeLists();
    std::string resolveCompletionIdentifier(std::string_view code);

    std::shared_ptr<SpellChecker> checker_;
    std::once_flag listsOnce_;
    std::vector<std::string> working_;
    std::set<std::string> workingSet_;
    std::vector<std::string> advertisedButUnavailable_;

    mutable std::mutex mutex_; // guards everything below
    std::map<std::string, std::string> chosenVariants_;
    std::map<std::string, std::string, std::less<>> dictionaryIdentifiers_;
    std::map<std::string, std::string, std::less<>> completionIdentifiers_;
    std::vector<std::function<void()>> listeners_;
};

} // namespace corvel
