// The system spell checker as the spelling services see it: installed dictionaries, checks,
// guesses and completions. Every implementation is safe to call from any thread at once.
// ScriptedSpellChecker stands in for it in tests and developer modes.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// A checker identifier ("en_US", "de_DE", or a bare base code), or nothing for the checker's
// automatic choice among the user's languages.
using SpellLanguage = std::optional<std::string>;

class SpellChecker {
  public:
    virtual ~SpellChecker() = default;

    // Identifiers of the installed dictionaries, without repeats, in a stable order.
    virtual std::vector<std::string> availableLanguages() = 0;
    // The user's preferred identifiers (from the locale settings), most preferred first. They
    // need not be installed.
    virtual std::vector<std::string> userPreferredLanguages() = 0;

    // Whether `text` holds no misspelled word in the language (an empty text holds none).
    // Cheap: microseconds per word.
    virtual bool check(std::string_view text, const SpellLanguage& language) = 0;

    // The correction the checker is sure enough of to apply on its own for the misspelled
    // `word`, which ends `context` (the text up to and including the word; may be just the word).
    // Expensive (milliseconds to tens of milliseconds): never call it inside a key callback.
    virtual std::optional<std::string> correction(std::string_view word, std::string_view context,
                                                  const SpellLanguage& language) = 0;
    // Ranked guesses for the misspelled `word`, best first; empty when there are none.
    // Expensive, like correction().
    virtual std::vector<std::string> guesses(std::string_view word, std::string_view context,
                                             const SpellLanguage& language) = 0;

    // Words that begin with `partialWord` (ignoring letter case), most likely first; the partial
    // word itself is among them when it is a word. `context` is the text that ends with the
    // partial word (or empty). Cheap.
    virtual std::vector<std::string> completions(std::string_view partialWord, std::string_view context,
                                                 const SpellLanguage& language) = 0;
};

// A checker over small word lists given by the test. A word is accepted when it is listed for the
// language (exact match, or with its first letter lowered); the automatic choice (no language)
// accepts a word listed in any language. Completions are the listed words that begin with the
// partial word, ignoring case, in list order. Counts every call, and can run a hook inside
// every call (to observe the calling thread, or to block it).
class ScriptedSpellChecker final : public SpellChecker {
  public:
    struct Dictionary {
        std::vector<std::string> words;                          // in completion order
        std::map<std::string, std::vector<std::string>> guesses; // misspelled word -> guesses
        std::map<std::string, std::string> corrections;          // misspelled word -> correction
        bool acceptsEverything = false;                          // a dictionary that is not really there
    };

    // Adds or replaces a language; identifiers are listed in the order first added.
    void setDictionary(const std::string& identifier, Dictionary dictionary);
    void setPreferredLanguages(std::vector<std::string> identifiers);
    // Runs inside every call, before it answers, with the call's name ("check", "guesses",
    // "correction", "completions", "availableLanguages", "userPreferredLanguages").
    void setHook(std::function<void(std::string_view call)> hook);

    std::vector<std::string> availableLanguages() override;
    std::vector<std::string> userPreferredLanguages() override;
    bool check(std::string_view text, const SpellLanguage& language) override;
    std::optional<std::string> correction(std::string_view word, std::string_view context,
                                          const SpellLanguage& language) override;
    std::vector<std::string> guesses(std::string_view word, std::string_view context,
                                     const SpellLanguage& language) override;
    std::vector<std::string> completions(std::string_view partialWord, std::string_view context,
                                         const SpellLanguage& language) override;

    // Calls so far, per kind.
    size_t checkCalls() const { return checkCalls_.load(); }
    size_t guessCalls() const { return guessCalls_.load(); }
    size_t correctionCalls() const { return correctionCalls_.load(); }
    size_t completionCalls() const { return completionCalls_.load(); }
    // The languages passed to the calls so far, in order ("" for none), and the contexts passed
    // to completions().
    std::vector<std::string> languagesAsked() const;
    std::vector<std::string> completionContexts() const;
    void resetCounts();

  private:
    void enter(std::string_view call, const SpellLanguage& language);
    std::vector<const Dictionary*> dictionariesFor(const SpellLanguage& language) const;

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Dictionary>> dictionaries_;
    std::vector<std::string> preferred_;
    std::function<void(std::string_view)> hook_;
    std::vector<std::string> languagesAsked_;
    std::vector<std::string> completionContexts_;
    std::atomic<size_t> checkCalls_{0}, guessCalls_{0}, correctionCalls_{0}, completionCalls_{0};
};

} // namespace corvel
