// Normalizer types and their parsing from tokenizer.json.
#include "Normalizer.hpp"

#include "TokenizerJson.hpp"
#include "TokenizerPattern.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <vector>

namespace corvel::lm::detail {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

enum class Form { nfc, nfd, nfkc, nfkd };

class UnicodeForm final : public Normalizer {
  public:
    explicit UnicodeForm(Form form) : form_(form) {}
    void normalize(std::string& s) const override {
        if (isAscii(s)) return; // ASCII is invariant under every normal form
        switch (form_) {
        case Form::nfc:
            s = text::nfc(s);
            break;
        case Form::nfd:
            s = text::nfd(s);
            break;
        case Form::nfkc:
            s = text::nfkc(s);
            break;
        case Form::nfkd:
            s = text::nfkd(s);
            break;
        }
    }

  private:
    Form form_;
};

class Lowercase final : public Normalizer {
  public:
    void normalize(std::string& s) const override {
        if (isAscii(s)) {
            for (char& c : s)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            return;
        }
        s = text::lowercased(s);
    }
};

class Replace final : public Normalizer {
  public:
    Replace(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void normalize(std::string& s) const override { s = pattern_.replaceAll(s, content_); }

  private:
    Pattern pattern_;
    std::string content_;
};

class Prepend final : public Normalizer {
  public:
    explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
    void normalize(std::string& s) const override {
        if (!s.empty()) s.insert(0, prefix_);
    }

  private:
    std::string prefix_;
};

class Strip final : public Normalizer {
  public:
    Strip(bool left, bool right) : left_(left), right_(right) {}
    void normalize(std::string& s) const override {
        size_t begin = 0, end = s.size();
        if (left_) {
            while (begin < end) {
                size_t i = begin;
                if (!text::isWhitespace(text::nextScalar(s, i))) break;
                begin = i;
            }
        }
        if (right_) {
            while (end > begin) {
                size_t start = end - 1;
                while (start > begin && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80)
                    --start;
                size_t i = start;
                if (!text::isWhitespace(text::nextScalar(s, i))) break;
                end = start;
            }
        }
        s = s.substr(begin, end - begin);
    }

  private:
    bool left_, right_;
};

class Sequence final : public Normalizer {
  public:
    explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
    void normalize(std::string& s) const override {
        for (const auto& step : steps_)
            step->normalize(s);
    }

  private:
    std::vector<std::unique_ptr<Normalizer>> steps_;
};

} // namespace

std::unique_ptr<Normalizer> parseNormalizer(simdjson::dom::element e, std::string_view file) {
    if (e.is_null()) return nullptr;
    auto o = asObject(e, file, "normalizer");
    std::string_view type = typeOf(o, file, "normalizer");
    if (type == "NFC") return std::make_unique<UnicodeForm>(Form::nfc);
    if (type == "NFD") return std::make_unique<UnicodeForm>(Form::nfd);
    if (type == "NFKC") return std::make_unique<UnicodeForm>(Form::nfkc);
    if (type == "NFKD") return std::make_unique<UnicodeForm>(Form::nfkd);
    if (type == "Lowercase") return std::make_unique<Lowercase>();
    if (type == "Replace")
        return std::make_unique<Replace>(
            Pattern::fromJson(required(o, "pattern", file, "Replace normalizer"), file),
            std::string(requiredString(o, "content", file, "Replace normalizer")));
    if (type == "Prepend")
        return std::make_unique<Prepend>(
            std::string(requiredString(o, "prepend", file, "Prepend normalizer")));
    if (type == "Strip")
        return std::make_unique<Strip>(optionalBool(o, "strip_left", false, file, "Strip normalizer"),
                                       optionalBool(o, "strip_right", false, file, "Strip normalizer"));
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Normalizer>> steps;
        for (auto step :
             asArray(required(o, "normalizers", file, "Sequence normalizer"), file, "normalizers"))
            if (auto n = parseNormalizer(step, file)) steps.push_back(std::move(n));
        return std::make_unique<Sequence>(std::move(steps));
    }
    formatFailure(file, "unsupported normalizer type " + shownText(type));
}

} // namespace corvel::lm::detail
