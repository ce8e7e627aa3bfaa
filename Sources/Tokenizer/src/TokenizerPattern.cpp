// Literal or PCRE2 pattern from tokenizer.json.
#include "TokenizerPattern.hpp"

#include "TokenizerJson.hpp"

#include <algorithm>

namespace corvel::lm::detail {

Pattern Pattern::fromJson(simdjson::dom::element e, std::string_view file) {
    auto o = asObject(e, file, "pattern");
    Pattern p;
    if (auto s = optionalString(o, "String", file, "pattern")) {
        p.literal_ = std::string(*s);
    } else if (auto r = optionalString(o, "Regex", file, "pattern")) {
        p.regex_ = std::make_shared<const TokenizerRegex>(*r, file);
    } else {
        formatFailure(file, "pattern is neither {\"String\": ...} nor {\"Regex\": ...}");
    }
    return p;
}

Pattern Pattern::literal(std::string text) {
    Pattern p;
    p.literal_ = std::move(text);
    return p;
}

Pattern Pattern::regex(std::string_view pattern, std::string_view file) {
    Pattern p;
    p.regex_ = std::make_shared<const TokenizerRegex>(pattern, file);
    return p;
}

void Pattern::findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& matches) const {
    if (regex_) {
        regex_->findAll(text, matches);
        return;
    }
    if (literal_.empty()) return;
    size_t at = 0;
    while ((at = text.find(literal_, at)) != std::string_view::npos) {
        matches.emplace_back(at, at + literal_.size());
        at += literal_.size();
    }
}

void checkGrowth(const Growth& g, std::string_view file, std::string_view what) {
    if (g.factor > kMaxGrowthFactor || g.extra > kMaxGrowthExtra)
        formatFailure(file, std::string(what) + " can lengthen a text more than " +
                                std::to_string(static_cast<int>(kMaxGrowthFactor)) + " times (plus " +
                                std::to_string(static_cast<int>(kMaxGrowthExtra)) + " bytes)");
}

Growth Pattern::replaceGrowth(size_t contentBytes) const {
    // Matches are never empty, so a text of n bytes has at most n / (shortest match) of them.
    const size_t shortestMatch = regex_ ? 1 : literal_.size();
    if (shortestMatch == 0) return {};
    return {std::max(1.0, static_cast<double>(contentBytes) / static_cast<double>(shortestMatch)), 0};
}

std::string Pattern::replaceAll(std::string_view text, std::string_view content) const {
    thread_local std::vector<std::pair<size_t, size_t>> matches;
    matches.clear();
    findAll(text, matches);
    if (matches.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + matches.size() * content.size());
    size_t last = 0;
    for (auto [b, e] : matches) {
        out.append(text.substr(last, b - last));
        out.append(content);
        last = e;
    }
    out.append(text.substr(last));
    return out;
}

} // namespace corvel::lm::detail
