// Language readings over the recognizer, and the settled rule.
#include "Spelling/LanguageDetector.hpp"

#include "Spelling/Cld2LanguageRecognizer.hpp"
#include "Support/Text.hpp"

#include <unicode/locid.h>

namespace corvel {

LanguageDetector::LanguageDetector() : LanguageDetector(std::make_shared<Cld2LanguageRecognizer>()) {}

LanguageDetector::LanguageDetector(std::shared_ptr<const LanguageRecognizer> recognizer)
    : recognizer_(std::move(recognizer)) {}

std::optional<StickyLanguage::Reading> LanguageDetector::reading(std::string_view textToRead) const {
    std::string trimmed = text::trimmed(textToRead);
    if (trimmed.empty()) return std::nullopt;
    auto hypotheses = recognizer_->hypotheses(trimmed, maxHypotheses);
    if (hypotheses.empty()) return std::nullopt;
    const LanguageHypothesis* best = &hypotheses.front();
    for (const auto& h : hypotheses)
        if (h.probability > best->probability) best = &h;
    return StickyLanguage::Reading{best->language, best->probability,
                                   static_cast<int64_t>(text::graphemeCount(trimmed))};
}

std::optional<StickyLanguage::Reading> LanguageDetector::sentenceReading(std::string_view textToRead) const {
    size_t cut = textToRead.find_last_of(".!?\n");
    return reading(cut == std::string_view::npos ? textToRead : textToRead.substr(cut + 1));
}

std::optional<StickyLanguage::Reading> LanguageDetector::windowReading(std::string_view textToRead) const {
    // Segmented from the end: the cost follows the window, not the length of the field.
    return reading(textToRead.substr(text::tailGraphemeBoundaries(textToRead, windowCharacters).front()));
}

bool LanguageDetector::isSettled(const StickyLanguage::Reading& r) {
    return r.confidence >= settledConfidence && r.length >= settledMinimumLength;
}

std::optional<std::string> LanguageDetector::settledLanguage(std::string_view textToRead) const {
    auto r = reading(textToRead);
    if (!r || !isSettled(*r)) return std::nullopt;
    return r->language;
}

std::function<std::optional<std::string>(const std::string&)> LanguageDetector::settled() const {
    return [detector = LanguageDetector(recognizer_)](const std::string& t) {
        return detector.settledLanguage(t);
    };
}

std::optional<std::string> LanguageDetector::englishName(std::string_view code) {
    if (code.empty() || code.size() > 64) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(text::replaceAll(std::string(code), "_", "-"), status);
    if (U_FAILURE(status) || locale.isBogus()) return std::nullopt;
    std::string language = locale.getLanguage();
    if (language.empty()) return std::nullopt;
    icu::UnicodeString name;
    locale.getDisplayLanguage(icu::Locale::getEnglish(), name);
    std::string out;
    name.toUTF8String(out);
    // ICU echoes a code it has no name for.
    if (out.empty() || text::lowercased(out) == text::lowercased(language)) return std::nullopt;
    return out;
}

} // namespace corvel
