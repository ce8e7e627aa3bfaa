// Proofreads one sentence: asks the corrector, diffs its answer word by word, and drops answers
// that rewrite too much and fixes that only restore diacritics the writer leaves out on purpose
// or that turn a correctly spelled word into one the dictionary does not know.
#pragma once

#include "Grammar/GrammarCorrector.hpp"
#include "Grammar/GrammarLanguage.hpp"
#include "Grammar/GrammarTypes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvel {

class GrammarChecker {
  public:
    // (word, language code or nothing) -> spelled correctly. Called from whichever thread the
    // corrector answers on, so it must be thread-safe.
    using IsWord = std::function<bool(const std::string& word, const std::optional<std::string>& code)>;
    // Nothing when the corrector gave no answer; otherwise the fixes, possibly none.
    using SentenceAnswer = std::function<void(std::optional<std::vector<GrammarEdit>>)>;
    using TextAnswer = std::function<void(std::vector<GrammarEdit>)>;

    static constexpr double defaultMaxRewriteRatio = 0.75;
    static constexpr double defaultMaxLengthRatio = 1.6;
    // Longer sentences get no answer without asking: the corrector's answer budget (about 200
    // tokens) cannot hold them, and tokenizing and prefilling one would hold up the model worker.
    static constexpr size_t maxSentenceGraphemes = 1000;

    GrammarChecker(std::shared_ptr<GrammarCorrector> corrector, double maxRewriteRatio, double maxLengthRatio,
                   IsWord isWord);

    // Ranges count in UTF-16 units of `sentence` exactly as passed. `answer` runs once, on the
    // corrector's thread (or before this returns).
    void checkSentence(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                       SentenceAnswer answer) const;
    // Every sentence of the text in order, ranges shifted to the whole text; sentences without
    // an answer contribute nothing.
    void check(const std::string& text, const std::optional<GrammarLanguage>& language,
               TextAnswer answer) const;

    // The filtering of a corrector's answer, for callers that already hold one.
    std::vector<GrammarEdit> editsFor(const std::string& sentence, const std::string& corrected,
                                      const std::optional<GrammarLanguage>& language) const;

    static std::vector<std::string> checkableWords(const std::string& text);

  private:
    bool isOverRewrite(const std::vector<GrammarEdit>& edits, const std::string& original,
                       const std::string& corrected) const;
    static bool shouldIgnoreMissingDiacritics(const GrammarEdit& edit,
                                              const std::optional<GrammarLanguage>& language);
    bool misspellsAWordTheUserSpelledRight(const GrammarEdit& edit,
                                           const std::optional<GrammarLanguage>& language) const;

    std::shared_ptr<GrammarCorrector> corrector_;
    double maxRewriteRatio_;
    double maxLengthRatio_;
    IsWord isWord_;
};

} // namespace corvel
