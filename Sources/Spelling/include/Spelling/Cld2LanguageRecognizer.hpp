// Language recognition over CLD2 (Compact Language Detector 2). CLD2 reports, per language, the
// share of the text's bytes and a reliability flag, not a probability; confidence() turns them
// into one so that 0.9 means CLD2 is right nine times in ten or better.
#pragma once

#include "Platform/LanguageRecognizer.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

class Cld2LanguageRecognizer final : public LanguageRecognizer {
  public:
    std::vector<LanguageHypothesis> hypotheses(std::string_view text, size_t maxHypotheses) const override;

    // What CLD2 said about one language of a text.
    struct Evidence {
        int percent = 0;            // share of the text's bytes in this language, 0...100
        double normalizedScore = 0; // CLD2's score per kilobyte of text
        bool reliable = false;      // CLD2's own reliability flag for the whole text
        size_t letters = 0;         // letters in the text (graphemes with a letter)
        bool operator==(const Evidence&) const = default;
    };
    static double confidence(const Evidence& evidence);

    // CLD2's code in the form the rest of the program uses ("iw" -> "he", "zh" -> "zh-Hans").
    static std::string normalizedCode(std::string_view cld2Code);
};

} // namespace corvel
