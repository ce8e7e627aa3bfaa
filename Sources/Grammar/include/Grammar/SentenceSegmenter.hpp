// Cuts a field's text into sentences with their UTF-16 positions, on ICU's sentence breaks.
#pragma once

#include "Grammar/GrammarTypes.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvel::SentenceSegmenter {

struct Sentence {
    std::string text; // as the break iterator delimits it, untrimmed
    TextSpan range;   // its place in the whole text
    bool operator==(const Sentence&) const = default;
};

// Sentences in text order; blank stretches are left out.
std::vector<Sentence> sentences(std::string_view text);

} // namespace corvel::SentenceSegmenter
