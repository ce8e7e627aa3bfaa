// Fixture parsing, verdicts and the score of a grammar-accuracy run.
#include "Grammar/GrammarAccuracy.hpp"

#include "Support/Text.hpp"

#include <algorithm>

namespace corvel::GrammarAccuracy {

namespace {

// Spaces and tabs only (space separators and the tab), not line breaks.
std::string trimSpacesAndTabs(std::string_view s) {
    auto isBlank = [](char32_t c) { return c == U'\t' || (text::isWhitespace(c) && !text::isNewline(c)); };
    const auto scalars = text::toScalars(s);
    size_t b = 0, e = scalars.size();
    while (b < e && isBlank(scalars[b]))
        ++b;
    while (e > b && isBlank(scalars[e - 1]))
        --e;
    return text::fromScalars(std::u32string_view(scalars).substr(b, e - b));
}

} // namespace

std::string_view toString(Verdict verdict) {
    switch (verdict) {
    case Verdict::exact:
        return "exact";
    case Verdict::other:
        return "other";
    case Verdict::missed:
        return "missed";
    case Verdict::kept:
        return "kept";
    case Verdict::touched:
        return "touched";
    case Verdict::unchecked:
        return "unchecked";
    }
    return "unchecked";
}

std::optional<Verdict> verdictFromString(std::string_view raw) {
    for (Verdict v : allVerdicts())
        if (toString(v) == raw) return v;
    return std::nullopt;
}

const std::vector<Verdict>& allVerdicts() {
    static const std::vector<Verdict> all{Verdict::exact, Verdict::other,   Verdict::missed,
                                          Verdict::kept,  Verdict::touched, Verdict::unchecked};
    return all;
}

int64_t Score::count(Verdict v) const {
    auto it = counts.find(v);
    return it == counts.end() ? 0 : it->second;
}
int64_t Score::faultyTotal() const {
    return count(Verdict::exact) + count(Verdict::other) + count(Verdict::missed);
}
int64_t Score::cleanTotal() const {
    return count(Verdict::kept) + count(Verdict::touched);
}

std::string Score::summary() const {
    std::vector<std::string> parts{
        "exact " + std::to_string(count(Verdict::exact)) + "/" + std::to_string(faultyTotal()),
        "other-change " + std::to_string(count(Verdict::other)),
        "missed " + std::to_string(count(Verdict::missed)),
        "clean kept " + std::to_string(count(Verdict::kept)) + "/" + std::to_string(cleanTotal()),
        "clean touched " + std::to_string(count(Verdict::touched)),
    };
    if (count(Verdict::unchecked) > 0)
        parts.push_back("unchecked " + std::to_string(count(Verdict::unchecked)));
    return text::join(parts, ", ");
}

std::vector<Fixture> fixtures(std::string_view contents) {
    std::vector<Fixture> out;
    int64_t number = 0;
    for (auto line : text::split(contents, '\n')) {
        ++number;
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        const std::string trimmed = trimSpacesAndTabs(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const size_t arrow = trimmed.find("->");
        if (arrow == std::string::npos) {
            out.push_back({trimmed, {}, number});
            continue;
        }
        const std::string sentence = trimSpacesAndTabs(std::string_view(trimmed).substr(0, arrow));
        std::vector<std::string> accepted;
        for (const auto& piece : text::split(std::string_view(trimmed).substr(arrow + 2), '|')) {
            std::string c = trimSpacesAndTabs(piece);
            if (!c.empty()) accepted.push_back(std::move(c));
        }
        if (!sentence.empty() && !accepted.empty()) out.push_back({sentence, std::move(accepted), number});
    }
    return out;
}

Verdict verdict(const Fixture& fixture, const std::optional<std::string>& corrected) {
    if (!corrected) return Verdict::unchecked;
    const std::string c = text::trimmed(*corrected);
    const std::string t = text::trimmed(fixture.text);
    if (fixture.isClean()) return text::canonicallyEqual(c, t) ? Verdict::kept : Verdict::touched;
    for (const auto& a : fixture.accepted)
        if (text::canonicallyEqual(c, text::trimmed(a))) return Verdict::exact;
    return text::canonicallyEqual(c, t) ? Verdict::missed : Verdict::other;
}

Score score(const std::vector<Verdict>& verdicts) {
    Score s;
    for (Verdict v : verdicts)
        ++s.counts[v];
    return s;
}

std::string applying(const std::vector<GrammarEdit>& edits, std::string_view sentence) {
    std::vector<GrammarEdit> sorted = edits;
    std::stable_sort(sorted.begin(), sorted.end(), [](const GrammarEdit& a, const GrammarEdit& b) {
        return a.range.location > b.range.location;
    });
    std::u16string units = text::toUtf16(sentence);
    for (const auto& e : sorted) {
        if (e.range.location < 0 || e.range.length < 0 || e.range.end() > static_cast<int64_t>(units.size()))
            continue;
        units.replace(static_cast<size_t>(e.range.location), static_cast<size_t>(e.range.length),
                      text::toUtf16(e.replacement));
    }
    return text::fromUtf16(units);
}

} // namespace corvel::GrammarAccuracy
