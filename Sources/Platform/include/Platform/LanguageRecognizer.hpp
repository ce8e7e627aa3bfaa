// Which language a text is written in: the recognizer's hypotheses with a probability each.
// Implementations keep no state between calls and are safe to call from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

struct LanguageHypothesis {
    // A BCP 47 language code: a base code ("en", "de", "pl"), with a script or region where the
    // recognizer tells them apart ("zh-Hant").
    std::string language;
    // How likely the text is in this language, 0...1. Calibrated so that 0.9 and above means
    // the recognizer is right at least nine times in ten on text of that kind.
    double probability = 0;
    bool operator==(const LanguageHypothesis&) const = default;
};

class LanguageRecognizer {
  public:
    virtual ~LanguageRecognizer() = default;
    // At most `maxHypotheses` hypotheses, most probable first; empty when the recognizer cannot
    // tell (no letters, too little text).
    virtual std::vector<LanguageHypothesis> hypotheses(std::string_view text, size_t maxHypotheses) const = 0;
};

// Answers the hypotheses the test scripted for a text (exactly that text), nothing otherwise;
// remembers the texts it was asked about.
class ScriptedLanguageRecognizer final : public LanguageRecognizer {
  public:
    void script(const std::string& text, std::vector<LanguageHypothesis> hypotheses);
    std::vector<LanguageHypothesis> hypotheses(std::string_view text, size_t maxHypotheses) const override;
    std::vector<std::string> textsAsked() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<LanguageHypothesis>, std::less<>> scripted_;
    mutable std::vector<std::string> asked_;
};

} // namespace corvel
