// How the personalizer cuts text: tokens, sentences, learnable sentences, names, keywords and
// website hosts. Characters are user-perceived characters classified by their first scalar.
#include "StoreModel.hpp"

#include "Support/Text.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace corvel {
namespace personalization {
namespace {

char32_t firstScalar(std::string_view grapheme) {
    size_t i = 0;
    return grapheme.empty() ? 0 : text::nextScalar(grapheme, i);
}

bool isTokenCharacter(std::string_view grapheme) {
    const char32_t c = firstScalar(grapheme);
    return text::isAlphabetic(c) || text::isNumeric(c);
}

bool isLetterCharacter(std::string_view grapheme) { return text::isAlphabetic(firstScalar(grapheme)); }

bool isWhitespaceCharacter(std::string_view grapheme) { return text::isWhitespace(firstScalar(grapheme)); }

bool isLetterMarkOrNumber(char32_t c) {
    const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isSingleScalar(std::string_view grapheme) { return text::scalarCount(grapheme) == 1; }

bool isUppercaseCharacter(const std::string& g) {
    if (isSingleScalar(g) && text::isUppercase(firstScalar(g))) return true;
    return text::uppercased(g) == g && text::lowercased(g) != g;
}

bool isLowercaseCharacter(const std::string& g) {
    if (isSingleScalar(g) && text::isLowercase(firstScalar(g))) return true;
    return text::lowercased(g) == g && text::uppercased(g) != g;
}

// Languages whose nouns are capitalised, so capitals say nothing about names.
bool capitalisesNouns(const std::optional<std::string>& language) {
    return language && (*language == "de" || *language == "lb");
}

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

} // namespace

// Most text is ASCII, where lower-casing is per byte and the composed form is the text itself;
// both run for every word the phrase index holds, so they skip ICU there.
std::string lowerKey(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return text::nfc(text::lowercased(text));
}

std::vector<std::string> spaceSeparatedWords(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\n') {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string trimToLettersMarksNumbers(std::string_view word) {
    const auto boundaries = text::graphemeBoundaries(word);
    size_t first = 0, last = boundaries.size() - 1; // grapheme indices [first, last)
    auto grapheme = [&](size_t k) { return word.substr(boundaries[k], boundaries[k + 1] - boundaries[k]); };
    while (first < last && !isLetterMarkOrNumber(firstScalar(grapheme(first)))) ++first;
    while (last > first && !isLetterMarkOrNumber(firstScalar(grapheme(last - 1)))) --last;
    return std::string(word.substr(boundaries[first], boundaries[last] - boundaries[first]));
}

bool startsWithLetter(std::string_view text) {
    if (text.empty()) return false;
    const auto boundaries = text::graphemeBoundaries(text);
    return isLetterCharacter(text.substr(0, boundaries.size() > 1 ? boundaries[1] : text.size()));
}

std::vector<std::string> nameTokens(std::string_view text, const std::optional<std::string>& language) {
    std::vector<std::string> names;
    if (capitalisesNouns(language)) return names;
    const auto words = spaceSeparatedWords(text);
    for (size_t w = 1; w < words.size(); ++w) {
        const std::string word = trimToLettersMarksNumbers(words[w]);
        const auto characters = text::graphemes(word);
        if (characters.size() < 2) continue;
        if (!isUppercaseCharacter(characters[0])) continue;
        bool cased = true;
        for (size_t k = 1; k < characters.size() && cased; ++k)
            cased = isLowercaseCharacter(characters[k]) || isUppercaseCharacter(characters[k]);
        if (!cased) continue;
        if (Personalizer::stopwords().contains(text::lowercased(word))) continue;
        names.push_back(text::nfc(word));
    }
    return names;
}

} // namespace personalization

std::vector<std::string> Personalizer::tokenize(std::string_view input) {
    std::vector<std::string> tokens;
    if (personalization::isAscii(input)) {
        std::string current;
        for (char c : input) {
            const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (word) {
                current.push_back(c);
            } else if (!current.empty()) {
                tokens.push_back(std::move(current));
                current.clear();
            }
        }
        if (!current.empty()) tokens.push_back(std::move(current));
        return tokens;
    }
    const std::string s = text::nfc(input);
    const auto boundaries = text::graphemeBoundaries(s);
    std::string current;
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        const std::string_view g(s.data() + boundaries[k], boundaries[k + 1] - boundaries[k]);
        if (personalization::isTokenCharacter(g)) {
            current.append(g);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::vector<std::string> Personalizer::completeSentences(std::string_view input) {
    std::vector<std::string> sentences;
    const auto boundaries = text::graphemeBoundaries(input);
    size_t start = 0;
    for (size_t k = 0; k + 1 < boundaries.size(); ++k) {
        const std::string_view g = input.substr(boundaries[k], boundaries[k + 1] - boundaries[k]);
        if (g == "." || g == "!" || g == "?" || g == "\n") {
            std::string sentence = text::trimmed(input.substr(start, boundaries[k] - start));
            if (!sentence.empty()) sentences.push_back(std::move(sentence));
            start = boundaries[k + 1];
        }
    }
    return sentences;
}

bool Personalizer::isLearnableSentence(std::string_view input, int64_t minimumWords) {
    const std::string trimmed = text::trimmed(input);
    const auto tokens = tokenize(trimmed);
    if (static_cast<int64_t>(tokens.size()) < minimumWords) return false;
    int withLetters = 0;
    for (const auto& token : tokens) {
        for (const auto& g : text::graphemes(token)) {
            if (personalization::isLetterCharacter(g)) {
                ++withLetters;
                break;
            }
        }
        if (withLetters >= 2) break;
    }
    if (withLetters < 2) return false;
    const std::string lower = text::lowercased(trimmed);
    if (text::startsWith(lower, "/") || text::startsWith(lower, "~/") || text::startsWith(lower, "file://"))
        return false;
    for (const auto& g : text::graphemes(trimmed))
        if (personalization::isWhitespaceCharacter(g)) return true;
    for (std::string_view mark : {"://", "@", "/", "\\"})
        if (lower.find(mark) != std::string::npos) return false;
    return true;
}

const std::set<std::string>& Personalizer::stopwords() {
    static const std::set<std::string> words{
        "the",  "and",   "for",  "are",  "but",  "not",   "you",   "all",  "any",  "can",
        "was",  "with",  "this", "that", "have", "from",  "they",  "will", "would", "there",
        "their", "what", "about", "which", "when", "your", "just", "like", "some", "into",
        "than", "then",  "them", "these", "been", "were", "has",   "had",  "his",  "her",
        "she",  "him",   "our",  "out",  "who",  "why",   "how",   "get",  "got"};
    return words;
}

std::set<std::string> Personalizer::keywords(std::string_view input) {
    const auto tokens = tokenize(personalization::lowerKey(input));
    const size_t from = tokens.size() > 12 ? tokens.size() - 12 : 0;
    std::set<std::string> out;
    for (size_t k = from; k < tokens.size(); ++k)
        if (text::graphemeCount(tokens[k]) > 2 && !stopwords().contains(tokens[k])) out.insert(tokens[k]);
    return out;
}

std::optional<std::string> Personalizer::validatedWebsiteHost(const std::optional<std::string>& input) {
    if (!input) return std::nullopt;
    std::string host = text::lowercased(text::trimmed(*input));
    if (host.empty() || text::graphemeCount(host) > 253) return std::nullopt;
    if (host.find_first_of("/?#@") != std::string::npos) return std::nullopt;
    if (host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;
    if (host.find(':') != std::string::npos) {
        if (host.find_first_not_of("0123456789abcdef:") != std::string::npos) return std::nullopt;
        if (std::count(host.begin(), host.end(), ':') < 2) return std::nullopt;
        return host;
    }
    for (const std::string& label : text::split(host, '.')) {
        const auto characters = text::graphemes(label);
        if (characters.empty() || characters.size() > 63) return std::nullopt;
        if (characters.front() == "-" || characters.back() == "-") return std::nullopt;
        for (const auto& g : characters) {
            if (g == "-") continue;
            const char32_t c = personalization::firstScalar(g);
            if (!text::isLetter(c) && !text::isNumeric(c)) return std::nullopt;
        }
    }
    return host;
}

} // namespace corvel
