// Pre-tokenizer types and their parsing from tokenizer.json.
#include "PreTokenizer.hpp"

#include "TokenizerJson.hpp"
#include "TokenizerPattern.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <utility>

namespace corvel::lm::detail {

namespace {

enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior behaviorFromString(std::string_view s, std::string_view file) {
    if (s == "Removed") return Behavior::removed;
    if (s == "Isolated") return Behavior::isolated;
    if (s == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (s == "MergedWithNext") return Behavior::mergedWithNext;
    if (s == "Contiguous") return Behavior::contiguous;
    formatFailure(file, "unsupported split behavior " + shownText(s));
}

struct Span {
    size_t begin, end;
    bool isMatch;
};

// Cuts `text` at `matches` and groups the spans the way `behavior` says; empty results vanish.
void splitByMatches(const PreToken& piece, const std::vector<std::pair<size_t, size_t>>& matches, bool invert,
                    Behavior behavior, std::vector<PreToken>& out) {
    const std::string& text = piece.text;
    std::vector<Span> spans;
    spans.reserve(matches.size() * 2 + 1);
    size_t last = 0;
    for (auto [b, e] : matches) {
        if (b > last) spans.push_back({last, b, invert});
        spans.push_back({b, e, !invert});
        last = e;
    }
    if (last < text.size()) spans.push_back({last, text.size(), invert});

    std::vector<std::pair<size_t, size_t>> kept;
    kept.reserve(spans.size());
    switch (behavior) {
    case Behavior::removed:
        for (const auto& s : spans)
            if (!s.isMatch) kept.emplace_back(s.begin, s.end);
        break;
    case Behavior::isolated:
        for (const auto& s : spans)
            kept.emplace_back(s.begin, s.end);
        break;
    case Behavior::mergedWithPrevious: {
        bool previousMatch = false;
        for (const auto& s : spans) {
            if (s.isMatch && !previousMatch && !kept.empty())
                kept.back().second = s.end;
            else
                kept.emplace_back(s.begin, s.end);
            previousMatch = s.isMatch;
        }
        break;
    }
    case Behavior::mergedWithNext: {
        bool nextMatch = false;
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            if (it->isMatch && !nextMatch && !kept.empty())
                kept.back().first = it->begin;
            else
                kept.emplace_back(it->begin, it->end);
            nextMatch = it->isMatch;
        }
        std::reverse(kept.begin(), kept.end());
        break;
    }
    case Behavior::contiguous: {
        bool previousMatch = false;
        bool first = true;
        for (const auto& s : spans) {
            if (!first && s.isMatch == previousMatch)
                kept.back().second = s.end;
            else
                kept.emplace_back(s.begin, s.end);
            previousMatch = s.isMatch;
            first = false;
        }
        break;
    }
    }
    for (auto [b, e] : kept)
        if (e > b) out.push_back({text.substr(b, e - b), piece.atInputStart && b == 0});
}

class SplitBase : public PreTokenizer {
  public:
    void split(std::vector<PreToken>& pieces) const override {
        std::vector<PreToken> out;
        out.reserve(pieces.size());
        std::vector<std::pair<size_t, size_t>> matches;
        for (const auto& piece : pieces) {
            matches.clear();
            findMatches(piece.text, matches);
            if (matches.empty() && !invert_ && behavior_ != Behavior::removed) {
                out.push_back(piece);
                continue;
            }
            splitByMatches(piece, matches, invert_, behavior_, out);
        }
        pieces = std::move(out);
    }

  protected:
    SplitBase(Behavior behavior, bool invert) : behavior_(behavior), invert_(invert) {}
    virtual void findMatches(std::string_view text,
                             std::vector<std::pair<size_t, size_t>>& matches) const = 0;

  private:
    Behavior behavior_;
    bool invert_;
};

class PatternSplit final : public SplitBase {
  public:
    PatternSplit(Pattern pattern, Behavior behavior, bool invert)
        : SplitBase(behavior, invert), pattern_(std::move(pattern)) {}

  private:
    void findMatches(std::string_view text, std::vector<std::pair<size_t, size_t>>& m) const override {
        pattern_.findAll(text, m);
    }
    Pattern pattern_;
};

// Runs of characters for which `test` holds.
class CharClassSplit final : public SplitBase {
  public:
    CharClassSplit(bool (*test)(char32_t), bool eachCharacter, Behavior behavior)
        : SplitBase(behavior, false), test_(test), eachCharacter_(eachCharacter) {}

  private:
    void findMatches(std::string_view text, std::vector<std::pair<size_t, size_t>>& m) const override {
        size_t i = 0;
        bool inRun = false;
        while (i < text.size()) {
            size_t start = i;
            bool hit = test_(text::nextScalar(text, i));
            if (hit && inRun && !eachCharacter_)
                m.back().second = i;
            else if (hit)
                m.emplace_back(start, i);
            inRun = hit;
        }
    }
    bool (*test_)(char32_t);
    bool eachCharacter_;
};

bool isWhite(char32_t c) {
    return text::isWhitespace(c);
}
bool isNumericChar(char32_t c) {
    return text::isNumeric(c);
}

// Byte-level splitting; the byte-to-character mapping itself happens in the model.
class ByteLevel final : public PreTokenizer {
  public:
    ByteLevel(bool addPrefixSpace, std::unique_ptr<PreTokenizer> regexSplit)
        : addPrefixSpace_(addPrefixSpace), regexSplit_(std::move(regexSplit)) {}
    void split(std::vector<PreToken>& pieces) const override {
        if (addPrefixSpace_)
            for (auto& p : pieces)
                if (p.text.empty() || p.text.front() != ' ') p.text.insert(0, 1, ' ');
        if (regexSplit_) regexSplit_->split(pieces);
    }

  private:
    bool addPrefixSpace_;
    std::unique_ptr<PreTokenizer> regexSplit_;
};

enum class PrependScheme { always, never, first };

class Metaspace final : public PreTokenizer {
  public:
    Metaspace(std::string replacement, PrependScheme scheme, bool split)
        : replacement_(std::move(replacement)), scheme_(scheme), split_(split) {}
    void split(std::vector<PreToken>& pieces) const override {
        std::vector<PreToken> out;
        std::vector<std::pair<size_t, size_t>> matches;
        for (auto& p : pieces) {
            p.text = text::replaceAll(std::move(p.text), " ", replacement_);
            bool prepend =
                scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && p.atInputStart);
            if (prepend && !text::startsWith(p.text, replacement_)) p.text.insert(0, replacement_);
            if (!split_) {
                out.push_back(std::move(p));
                continue;
            }
            matches.clear();
            size_t at = 0;
            while ((at = p.text.find(replacement_, at)) != std::string::npos) {
                matches.emplace_back(at, at + replacement_.size());
                at += replacement_.size();
            }
            splitByMatches(p, matches, false, Behavior::mergedWithNext, out);
        }
        pieces = std::move(out);
    }

  private:
    std::string replacement_;
    PrependScheme scheme_;
    bool split_;
};

class Sequence final : public PreTokenizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
    void split(std::vector<PreToken>& pieces) const override {
        for (const auto& step : steps_)
            step->split(pieces);
    }

  private:
    std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

constexpr std::string_view byteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

std::unique_ptr<PreTokenizer> parseOne(simdjson::dom::element e, std::string_view file, bool& byteLevel) {
    auto o = asObject(e, file, "pre_tokenizer");
    std::string_view type = typeOf(o, file, "pre_tokenizer");
    if (byteLevel) formatFailure(file, "pre-tokenizers after a ByteLevel pre-tokenizer are not supported");
    if (type == "Split") {
        auto pattern = Pattern::fromJson(required(o, "pattern", file, "Split pre-tokenizer"), file);
        auto behavior = behaviorFromString(requiredString(o, "behavior", file, "Split pre-tokenizer"), file);
        return std::make_unique<PatternSplit>(std::move(pattern), behavior,
                                              optionalBool(o, "invert", false, file, "Split pre-tokenizer"));
    }
    if (type == "ByteLevel") {
        byteLevel = true;
        std::unique_ptr<PreTokenizer> regexSplit;
        if (optionalBool(o, "use_regex", true, file, "ByteLevel pre-tokenizer")) {
            regexSplit = std::make_unique<PatternSplit>(Pattern::regex(byteLevelPattern, file),
                                                        Behavior::isolated, false);
        }
        return std::make_unique<ByteLevel>(
            optionalBool(o, "add_prefix_space", true, file, "ByteLevel pre-tokenizer"),
            std::move(regexSplit));
    }
    if (type == "Metaspace") {
        std::string replacement(
            optionalString(o, "replacement", file, "Metaspace pre-tokenizer").value_or("\xE2\x96\x81"));
        if (text::scalarCount(replacement) != 1)
            formatFailure(file, "Metaspace replacement must be one character");
        PrependScheme scheme = PrependScheme::always;
        if (auto s = optionalString(o, "prepend_scheme", file, "Metaspace pre-tokenizer")) {
            if (*s == "always")
                scheme = PrependScheme::always;
            else if (*s == "never")
                scheme = PrependScheme::never;
            else if (*s == "first")
                scheme = PrependScheme::first;
            else
                formatFailure(file, "unsupported Metaspace prepend_scheme " + shownText(*s));
        } else if (!optionalBool(o, "add_prefix_space", true, file, "Metaspace pre-tokenizer")) {
            scheme = PrependScheme::never;
        }
        return std::make_unique<Metaspace>(std::move(replacement), scheme,
                                           optionalBool(o, "split", true, file, "Metaspace pre-tokenizer"));
    }
    if (type == "WhitespaceSplit") return std::make_unique<CharClassSplit>(isWhite, false, Behavior::removed);
    if (type == "Whitespace") {
        return std::make_unique<PatternSplit>(Pattern::regex(R"(\w+|[^\w\s]+)", file), Behavior::removed,
                                              true);
    }
    if (type == "Digits")
        return std::make_unique<CharClassSplit>(
            isNumericChar, optionalBool(o, "individual_digits", false, file, "Digits"),
            optionalBool(o, "individual_digits", false, file, "Digits") ? Behavior::isolated
                                                                        : Behavior::contiguous);
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PreTokenizer>> steps;
        for (auto step :
             asArray(required(o, "pretokenizers", file, "Sequence pre-tokenizer"), file, "pretokenizers"))
            steps.push_back(parseOne(step, file, byteLevel));
        return std::make_unique<Sequence>(std::move(steps));
    }
    formatFailure(file, "unsupported pre-tokenizer type " + shownText(type));
}

} // namespace

ParsedPreTokenizer parsePreTokenizer(simdjson::dom::element e, std::string_view file) {
    ParsedPreTokenizer parsed;
    if (e.is_null()) return parsed;
    parsed.preTokenizer = parseOne(e, file, parsed.byteLevel);
    return parsed;
}

} // namespace corvel::lm::detail
