// The sentence checker's acceptance rules over the corrector's answer.
#include "Grammar/GrammarChecker.hpp"

#include "Grammar/MissingDiacritics.hpp"
#include "Grammar/SentenceSegmenter.hpp"
#include "Grammar/WordDiff.hpp"
#include "Support/Text.hpp"

#include <algorithm>

namespace corvel {

namespace {

std::vector<std::string> whitespaceWords(std::string_view s) {
    std::vector<std::string> out;
    std::string word;
    size_t i = 0;
    while (i < s.size()) {
        const size_t start = i;
        const char32_t c = text::nextScalar(s, i);
        if (text::isWhitespace(c)) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(s.substr(start, i - start));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

bool isLetterGrapheme(std::string_view g) {
    size_t i = 0;
    return !g.empty() && text::isLetter(text::nextScalar(g, i));
}

} // namespace

GrammarChecker::GrammarChecker(std::shared_ptr<GrammarCorrector> corrector, double maxRewriteRatio,
                               double maxLengthRatio, IsWord isWord)
    : corrector_(std::move(corrector)), maxRewriteRatio_(maxRewriteRatio), maxLengthRatio_(maxLengthRatio),
      isWord_(std::move(isWord)) {}

void GrammarChecker::checkSentence(const std::string& sentence,
                                   const std::optional<GrammarLanguage>& language,
                                   SentenceAnswer answer) const {
    if (!corrector_) return answer(std::nullopt);
    if (text::graphemeCount(sentence) > maxSentenceGraphemes) return answer(std::nullopt);
    // The checker is a value; the answer may outlive the caller's copy of it.
    auto self = std::make_shared<GrammarChecker>(*this);
    corrector_->correct(
        sentence, language,
        [self, sentence, language, answer = std::move(answer)](std::optional<std::string> corrected) {
            if (!corrected) return answer(std::nullopt);
            answer(self->editsFor(sentence, *corrected, language));
        });
}

std::vector<GrammarEdit> GrammarChecker::editsFor(const std::string& sentence, const std::string& corrected,
                                                  const std::optional<GrammarLanguage>& language) const {
    const std::string original = text::trimmed(sentence);
    const std::string answerTrimmed = text::trimmed(corrected);
    if (answerTrimmed.empty() || text::canonicallyEqual(answerTrimmed, original)) return {};
    auto edits = WordDiff::edits(sentence, corrected);
    if (edits.empty()) return {};
    if (isOverRewrite(edits, original, answerTrimmed)) return {};
    std::vector<GrammarEdit> kept;
    for (auto& e : edits)
        if (!shouldIgnoreMissingDiacritics(e, language) && !misspellsAWordTheUserSpelledRight(e, language))
            kept.push_back(std::move(e));
    return kept;
}

void GrammarChecker::check(const std::string& textToCheck, const std::optional<GrammarLanguage>& language,
                           TextAnswer answer) const {
    struct Run {
        std::vector<SentenceSegmenter::Sentence> sentences;
        std::vector<GrammarEdit> edits;
        size_t next = 0;
        std::function<void()> step;
    };
    auto run = std::make_shared<Run>();
    run->sentences = SentenceSegmenter::sentences(textToCheck);
    auto self = std::make_shared<GrammarChecker>(*this);
    // One sentence at a time: the next request goes out from the previous answer.
    // The step holds the run weakly; each pending answer holds it strongly, so nothing cycles.
    std::weak_ptr<Run> weak = run;
    run->step = [weak, self, language, answer]() {
        auto run = weak.lock();
        if (!run) return;
        if (run->next >= run->sentences.size()) return answer(std::move(run->edits));
        const auto sentence = run->sentences[run->next++];
        self->checkSentence(sentence.text, language,
                            [run, sentence](std::optional<std::vector<GrammarEdit>> edits) {
                                if (edits)
                                    for (auto e : *edits) {
                                        e.range.location += sentence.range.location;
                                        run->edits.push_back(std::move(e));
                                    }
                                run->step();
                            });
    };
    run->step();
}

bool GrammarChecker::isOverRewrite(const std::vector<GrammarEdit>& edits, const std::string& original,
                                   const std::string& corrected) const {
    const size_t originalCharacters = text::graphemeCount(original);
    if (originalCharacters > 0 &&
        static_cast<double>(text::graphemeCount(corrected)) / static_cast<double>(originalCharacters) >
            maxLengthRatio_)
        return true;
    const size_t words = whitespaceWords(original).size();
    if (words == 0) return false;
    size_t changed = 0;
    for (const auto& e : edits)
        changed +=
            std::max({size_t{1}, whitespaceWords(e.original).size(), whitespaceWords(e.replacement).size()});
    return static_cast<double>(changed) / static_cast<double>(words) > maxRewriteRatio_;
}

bool GrammarChecker::shouldIgnoreMissingDiacritics(const GrammarEdit& edit,
                                                   const std::optional<GrammarLanguage>& language) {
    return language && language->ignoresMissingDiacritics &&
           MissingDiacritics::isRestoration(edit.original, edit.replacement, language->code);
}

bool GrammarChecker::misspellsAWordTheUserSpelledRight(const GrammarEdit& edit,
                                                       const std::optional<GrammarLanguage>& language) const {
    const auto before = checkableWords(edit.original);
    const auto after = checkableWords(edit.replacement);
    if (before.empty() || after.empty() || !isWord_) return false;
    std::optional<std::string> code;
    if (language) code = language->code;
    for (const auto& w : before)
        if (!isWord_(w, code)) return false;
    for (const auto& w : after)
        if (!isWord_(w, code)) return true;
    return false;
}

std::vector<std::string> GrammarChecker::checkableWords(const std::string& s) {
    std::vector<std::string> out;
    for (const auto& piece : whitespaceWords(s)) {
        auto gs = text::graphemes(piece);
        size_t b = 0, e = gs.size();
        while (b < e && !isLetterGrapheme(gs[b]))
            ++b;
        while (e > b && !isLetterGrapheme(gs[e - 1]))
            --e;
        if (e - b > 1) {
            std::string w;
            for (size_t k = b; k < e; ++k)
                w += gs[k];
            out.push_back(std::move(w));
        }
    }
    return out;
}

} // namespace corvel
