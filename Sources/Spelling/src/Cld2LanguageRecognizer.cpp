// CLD2 behind the LanguageRecognizer interface, with its evidence turned into a probability.
#include "Spelling/Cld2LanguageRecognizer.hpp"

#include "Support/Text.hpp"

#include <cld2/public/compact_lang_det.h>
#include <cstdio> // the CLD2 header uses FILE without including it

#include <algorithm>
#include <cmath>

namespace CLD2 {
const char* LanguageCode(Language lang); // declared in an internal header of CLD2
}

namespace corvel {

namespace {

// Text beyond this is not read: callers hand over a sentence or a window of a few hundred
// characters, and CLD2's answer settles long before this.
constexpr size_t maxTextBytes = 64 * 1024;

// Logistic calibration of CLD2's top language: the probability that it is right given the number
// of letters read and CLD2's normalized score. Fitted on about 50,000 texts of 6 to 128
// characters drawn from the unigram frequencies of 15 languages (onboard-data), checked on as
// many others: of the texts given 0.9 to 0.95, 92.5 % were right; of those above 0.95, 98 %.
constexpr double interceptWeight = -14.30;
constexpr double lettersWeight = 1.311; // per natural log of the letter count
constexpr double scoreWeight = 1.845;   // per natural log of the normalized score
constexpr double scoreFloor = 50;
// CLD2 flags a result unreliable when its languages are close; such a result counts half.
constexpr double unreliableFactor = 0.5;
constexpr double maximumConfidence = 0.999;

size_t letterCount(std::string_view s) {
    size_t n = 0, i = 0;
    while (i < s.size())
        if (text::isAlphabetic(text::nextScalar(s, i))) ++n;
    return n;
}

} // namespace

double Cld2LanguageRecognizer::confidence(const Evidence& e) {
    if (e.letters == 0 || e.percent <= 0) return 0;
    double z = interceptWeight + lettersWeight * std::log(static_cast<double>(e.letters)) +
               scoreWeight * std::log(std::max(e.normalizedScore, scoreFloor));
    double p = 1.0 / (1.0 + std::exp(-z));
    p *= std::min(e.percent, 100) / 100.0;
    if (!e.reliable) p *= unreliableFactor;
    return std::clamp(p, 0.0, maximumConfidence);
}

std::string Cld2LanguageRecognizer::normalizedCode(std::string_view code) {
    if (code == "iw") return "he";
    if (code == "jw") return "jv";
    if (code == "no") return "nb";
    if (code == "zh") return "zh-Hans";
    return std::string(code);
}

std::vector<LanguageHypothesis> Cld2LanguageRecognizer::hypotheses(std::string_view input,
                                                                   size_t maxHypotheses) const {
    if (maxHypotheses == 0 || input.empty()) return {};
    std::string textToRead(input.substr(0, maxTextBytes));
    if (!text::isValidUtf8(textToRead)) textToRead = text::fromUtf16(text::toUtf16(textToRead));
    size_t letters = letterCount(textToRead);
    if (letters == 0) return {};

    CLD2::Language languages[3];
    int percents[3] = {0, 0, 0};
    double scores[3] = {0, 0, 0};
    int textBytes = 0;
    bool reliable = false;
    int validPrefixBytes = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(textToRead.data(), static_cast<int>(textToRead.size()), true,
                                            nullptr, 0, languages, percents, scores, nullptr, &textBytes,
                                            &reliable, &validPrefixBytes);
    int percentSum = 0;
    for (int i = 0; i < 3; ++i)
        if (languages[i] != CLD2::UNKNOWN_LANGUAGE) percentSum += percents[i];
    std::vector<LanguageHypothesis> out;
    for (int i = 0; i < 3 && out.size() < maxHypotheses; ++i) {
        if (languages[i] == CLD2::UNKNOWN_LANGUAGE || languages[i] == CLD2::TG_UNKNOWN_LANGUAGE) continue;
        std::string code = CLD2::LanguageCode(languages[i]);
        if (code.empty() || code == "un" || text::startsWith(code, "xx")) continue;
        // The share of the text among the languages found, so that a text split between two
        // languages is sure of neither.
        int share = percentSum > 0 ? percents[i] * 100 / percentSum : 0;
        double p = confidence({share, scores[i], reliable, letters});
        if (p <= 0) continue;
        out.push_back({normalizedCode(code), p});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.probability > b.probability; });
    return out;
}

} // namespace corvel
