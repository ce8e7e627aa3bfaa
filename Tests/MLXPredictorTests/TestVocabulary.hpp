// A small byte-level BPE tokenizer with a ChatML template whose whole words are chosen by the
// test, so healing and boundary cases have known tokens.
#pragma once

#include "Tokenizer/Tokenizer.hpp"

#include <string>
#include <vector>

namespace corvel::testing {

// The byte-level spelling of a text: printable bytes stay, the space becomes "Ġ", the line feed "Ċ".
std::string byteLevel(const std::string& text);

std::string chatmlTemplate();

// Every byte, then for each word (plain text such as " begin") the merges that build it from left
// to right, then the three ChatML specials. `chatTemplate` empty: the tokenizer has none.
lm::Tokenizer makeTokenizer(const std::vector<std::string>& words,
                            const std::string& chatTemplate = chatmlTemplate());

// The words the prompt-preparation tests rely on.
const std::vector<std::string>& standardWords();

} // namespace corvel::testing
