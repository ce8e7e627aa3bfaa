// The spell checker over Hunspell and the dictionaries installed in the system's dictionary
// folders. Completions come from an index of each dictionary's words, built once per language
// on first use and ranked by word frequency (onboard-data's unigram counts), then by length.
// Corrections re-rank Hunspell's suggestions and the index's near neighbours by edit distance,
// keyboard distance and frequency. Thread-safe: one lock per loaded dictionary.
#pragma once

#include "Platform/SpellChecker.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class HunspellSpellChecker final : public SpellChecker {
  public:
    struct Options {
        // Searched in order for <identifier>.dic with its .aff; the first folder holding an
        // identifier wins. Names that are links to another listed dictionary are left out.
        std::vector<std::filesystem::path> dictionaryFolders{
            "/usr/share/hunspell", "/usr/share/myspell/dicts", "/usr/share/myspell"};
        // Searched for <identifier>.lm (or the same language with another region).
        std::vector<std::filesystem::path> frequencyFolders{"/usr/share/onboard/models"};
        // Empty: taken from the locale environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
        std::optional<std::vector<std::string>> preferredLanguages;
    };

    HunspellSpellChecker();
    explicit HunspellSpellChecker(Options options);
    ~HunspellSpellChecker() override;
    HunspellSpellChecker(const HunspellSpellChecker&) = delete;
    HunspellSpellChecker& operator=(const HunspellSpellChecker&) = delete;

    std::vector<std::string> availableLanguages() override;
    std::vector<std::string> userPreferredLanguages() override;
    bool check(std::string_view text, const SpellLanguage& language) override;
    std::optional<std::string> correction(std::string_view word, std::string_view context,
                                          const SpellLanguage& language) override;
    // With one language: Hunspell's own suggestions, in Hunspell's order. With the automatic
    // choice over several: every language's candidates, nearest to the word first. Never a
    // split of the word in two.
    std::vector<std::string> guesses(std::string_view word, std::string_view context,
                                     const SpellLanguage& language) override;
    std::vector<std::string> completions(std::string_view partialWord, std::string_view context,
                                         const SpellLanguage& language) override;

    // Loads the dictionaries of these identifiers (or base codes) and builds their completion
    // indexes on a thread of the checker's own, so that the first check or completion on the main
    // thread does not pay for it (a few hundred milliseconds per language). Calls meanwhile wait
    // for the language they need.
    void prepareInBackground(const std::vector<std::string>& identifiers);
    // The same on the calling thread: everything a first correction in these languages needs
    // (the dictionary, Hunspell's suggester, the index) is ready when it returns.
    void prepare(const std::vector<std::string>& identifiers);

    // Identifiers from a locale environment: "de_DE.UTF-8:en" style values reduced to
    // "de_DE", "en"; "C" and "POSIX" dropped.
    static std::vector<std::string> preferredLanguagesFromEnvironment();
    static std::vector<std::string> preferredLanguages(const std::vector<std::string>& localeValues);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace corvel
