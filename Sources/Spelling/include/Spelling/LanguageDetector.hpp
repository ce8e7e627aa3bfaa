// In which language a piece of text is written and how sure that is: readings over a whole text,
// its last sentence or its last 300 characters, and the settled rule (confidence at least 0.9 over
// more than 15 characters). No state between calls; any thread.
#pragma once

#include "AppConfig/StickyLanguage.hpp"
#include "Platform/LanguageRecognizer.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

class LanguageDetector {
  public:
    static constexpr size_t maxHypotheses = 3;
    static constexpr double settledConfidence = 0.9;
    static constexpr int64_t settledMinimumLength = 16; // more than 15 characters
    static constexpr size_t windowCharacters = 300;

    // Over the system recognizer (CLD2).
    LanguageDetector();
    explicit LanguageDetector(std::shared_ptr<const LanguageRecognizer> recognizer);

    std::optional<StickyLanguage::Reading> reading(std::string_view text) const;
    // The reading of the text after the last ".", "!", "?" or line feed.
    std::optional<StickyLanguage::Reading> sentenceReading(std::string_view text) const;
    // The reading of the last 300 characters.
    std::optional<StickyLanguage::Reading> windowReading(std::string_view text) const;
    std::optional<std::string> settledLanguage(std::string_view text) const;
    // settledLanguage() as a callback that keeps the recognizer alive; any thread.
    std::function<std::optional<std::string>(const std::string&)> settled() const;

    static bool isSettled(const StickyLanguage::Reading& reading);
    // The English name of a language code ("French" for "fr"); nothing when the locale data have
    // no name for it.
    static std::optional<std::string> englishName(std::string_view code);

  private:
    std::shared_ptr<const LanguageRecognizer> recognizer_;
};

} // namespace corvel
