// Whether the word just finished before the caret deserves a spelling correction, which one, and
// how to apply it (characters to delete, text to type). Safe on any thread; the checker's guesses
// cost tens of milliseconds, so a caller on the main queue uses correctionAsync() or
// quickCorrection() and never runs the guesses inside a key callback.
#pragma once

#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/MainQueue.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class SpellCorrector {
  public:
    struct Correction {
        std::string replacement; // the corrected word + the separator + letters typed after it
        int64_t deleting = 0;    // characters (graphemes) to delete before the caret first
        std::string display;     // the corrected word alone
        std::string word;        // the misspelled word as typed
        bool operator==(const Correction&) const = default;
    };

    struct Request {
        std::string textBeforeCaret;
        std::vector<std::string> languages; // the writing languages (base codes)
        std::optional<std::string> detected;
        std::set<std::string> languagesIgnoringMissingDiacritics;
        bool operator==(const Request&) const = default;
    };

    // Separators that finish a word: " \n\t.,!?;:\"'()[]{}".
    static constexpr std::string_view boundaryChars = " \n\t.,!?;:\"'()[]{}";
    // Longest run of word, separator or trailing characters looked at.
    static constexpr size_t scanLimitCharacters = 64;
    // Characters before the word handed to the checker as context.
    static constexpr size_t contextCharacters = 120;

    explicit SpellCorrector(std::shared_ptr<SpellCheckerLanguages> languages);
    ~SpellCorrector();
    SpellCorrector(const SpellCorrector&) = delete;
    SpellCorrector& operator=(const SpellCorrector&) = delete;

    // The whole answer, guesses included when needed (may take tens of milliseconds).
    std::optional<Correction> correction(std::string_view textBeforeCaret,
                                         const std::vector<std::string>& languages,
                                         const std::optional<std::string>& detected,
                                         const std::set<std::string>& languagesIgnoringMissingDiacritics);
    std::optional<Correction> correction(const Request& request);

    // The answer when it needs no guesses (no finished word, a correctly spelled word, or the
    // memo knows it): the outer optional is empty only when the checker must guess.
    std::optional<std::optional<Correction>> quickCorrection(const Request& request);

    // Answers through `queue` (always posted, never called back synchronously). The guesses, when
    // needed, run on the corrector's own worker thread. Cancelling the handle drops the answer.
    // The queue must outlive the corrector (the app's main queue does). A prediction pass can ask
    // quickCorrection() first and fall back to this only when the checker must guess.
    WorkHandle correctionAsync(Request request, MainQueue& queue,
                               std::function<void(std::optional<Correction>)> done);

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace corvel
