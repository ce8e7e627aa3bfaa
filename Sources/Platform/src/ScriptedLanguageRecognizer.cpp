// The scripted language recognizer of tests: fixed hypotheses per exact text.
#include "Platform/LanguageRecognizer.hpp"

namespace corvel {

void ScriptedLanguageRecognizer::script(const std::string& text, std::vector<LanguageHypothesis> hypotheses) {
    std::lock_guard lock(mutex_);
    scripted_[text] = std::move(hypotheses);
}

std::vector<LanguageHypothesis> ScriptedLanguageRecognizer::hypotheses(std::string_view text,
                                                                       size_t maxHypotheses) const {
    std::lock_guard lock(mutex_);
    asked_.emplace_back(text);
    auto it = scripted_.find(text);
    if (it == scripted_.end()) return {};
    std::vector<LanguageHypothesis> out = it->second;
    if (out.size() > maxHypotheses) out.resize(maxHypotheses);
    return out;
}

std::vector<std::string> ScriptedLanguageRecognizer::textsAsked() const {
    std::lock_guard lock(mutex_);
    return asked_;
}

} // namespace corvel
