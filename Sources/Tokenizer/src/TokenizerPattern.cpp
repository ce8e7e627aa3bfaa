// Literal or PCRE2 pattern from tokenizer.json.
#include "TokenizerPattern.hpp"

#include "TokenizerJson.hpp"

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
