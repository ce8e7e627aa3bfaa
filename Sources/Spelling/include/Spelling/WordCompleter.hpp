// Completes the unfinished word at the end of a text from the spell checker's completion lists,
// without the language model: a careful answer (all languages agree) and an eager best guess.
// Both answer a suffix to append, never the whole word. Safe on any thread.
#pragma once

#include "Spelling/SpellCheckerLanguages.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class WordCompleter {
  public:
    // Characters of the text before the caret handed to the checker as context.
    static constexpr size_t windowCharacters = 240;

    explicit WordCompleter(std::shared_ptr<SpellCheckerLanguages> languages);

    std::optional<std::string> completion(std::string_view textBeforeCaret,
                                          const std::vector<std::string>& languages) const;
    std::optional<std::string> bestGuess(std::string_view textBeforeCaret,
                                         const std::vector<std::string>& languages) const;

    // Whether a lowercased word is a common short word of any of the languages ("en" when the
    // list is empty; a language without its own table uses the English one).
    static bool isSkipped(std::string_view lowercasedWord, const std::vector<std::string>& languages);

  private:
    std::optional<std::string> stem(std::string_view text, const std::vector<std::string>& languages) const;
    std::vector<SpellLanguage> queried(const std::vector<std::string>& languages) const;
    std::vector<std::string> completions(const std::string& stem, const std::optional<std::string>& text,
                                         const std::optional<std::string>& code) const;

    std::shared_ptr<SpellCheckerLanguages> languages_;
};

} // namespace corvel
