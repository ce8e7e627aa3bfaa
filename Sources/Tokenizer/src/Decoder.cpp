// Decoder types and their parsing from tokenizer.json.
#include "Decoder.hpp"

#include "Bpe.hpp"
#include "TokenizerJson.hpp"
#include "TokenizerPattern.hpp"

#include "Support/Text.hpp"

#include <optional>

namespace corvel::lm::detail {

namespace {

class ByteLevelDecoder final : public Decoder {
  public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::string bytes;
        for (auto& t : tokens)
            tokenBytes(t), bytes += t;
        tokens.assign(1, std::move(bytes));
    }
    // A token with characters outside the byte-level alphabet (an added token, say) keeps its
    // own UTF-8.
    void tokenBytes(std::string& token) const override {
        std::string bytes;
        if (ByteLevelAlphabet::shared().decode(token, bytes)) token = std::move(bytes);
    }
};

std::optional<uint8_t> byteTokenValue(std::string_view t) {
    if (t.size() != 6 || !text::startsWith(t, "<0x") || t.back() != '>') return std::nullopt;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int hi = hex(t[3]), lo = hex(t[4]);
    if (hi < 0 || lo < 0) return std::nullopt;
    return static_cast<uint8_t>(hi * 16 + lo);
}

class ByteFallbackDecoder final : public Decoder {
  public:
    // Runs of "<0xNN>" tokens become their bytes when those form valid UTF-8, else one U+FFFD
    // per byte token.
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::vector<std::string> out;
        out.reserve(tokens.size());
        std::string run;
        size_t runTokens = 0;
        auto flush = [&] {
            if (runTokens == 0) return;
            if (text::isValidUtf8(run))
                out.push_back(run);
            else
                for (size_t i = 0; i < runTokens; ++i)
                    out.emplace_back("\xEF\xBF\xBD");
            run.clear();
            runTokens = 0;
        };
        for (auto& t : tokens) {
            if (auto b = byteTokenValue(t)) {
                run.push_back(static_cast<char>(*b));
                ++runTokens;
                continue;
            }
            flush();
            out.push_back(std::move(t));
        }
        flush();
        tokens = std::move(out);
    }
    void tokenBytes(std::string& token) const override {
        if (auto b = byteTokenValue(token)) token.assign(1, static_cast<char>(*b));
    }
};

class ReplaceDecoder final : public Decoder {
  public:
    ReplaceDecoder(Pattern pattern, std::string content)
        : pattern_(std::move(pattern)), content_(std::move(content)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens)
            tokenBytes(t);
    }
    void tokenBytes(std::string& token) const override {
        // Earlier byte-level steps may have left bytes that are not UTF-8; patterns need UTF-8.
        if (!text::isValidUtf8(token)) return;
        token = pattern_.replaceAll(token, content_);
    }

  private:
    Pattern pattern_;
    std::string content_;
};

class FuseDecoder final : public Decoder {
  public:
    void decodeChain(std::vector<std::string>& tokens) const override {
        std::string all;
        for (auto& t : tokens)
            all += t;
        tokens.assign(1, std::move(all));
    }
    void tokenBytes(std::string&) const override {}
};

class StripDecoder final : public Decoder {
  public:
    StripDecoder(std::string content, size_t start, size_t stop)
        : content_(std::move(content)), start_(start), stop_(stop) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (auto& t : tokens) {
            size_t begin = 0, end = t.size();
            for (size_t i = 0; i < start_ && t.compare(begin, content_.size(), content_) == 0 && begin < end;
                 ++i)
                begin += content_.size();
            for (size_t i = 0; i < stop_ && end >= begin + content_.size() &&
                               t.compare(end - content_.size(), content_.size(), content_) == 0;
                 ++i)
                end -= content_.size();
            t = t.substr(begin, end - begin);
        }
    }
    // Strip trims the edges of whole texts; inside a text a token keeps its characters.
    void tokenBytes(std::string&) const override {}

  private:
    std::string content_;
    size_t start_, stop_;
};

class MetaspaceDecoder final : public Decoder {
  public:
    MetaspaceDecoder(std::string replacement, bool stripFirst)
        : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
    // The first token loses every marker, not only a leading one (the reference behaves so).
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (size_t i = 0; i < tokens.size(); ++i)
            tokens[i] =
                text::replaceAll(std::move(tokens[i]), replacement_, i == 0 && stripFirst_ ? "" : " ");
    }
    void tokenBytes(std::string& token) const override {
        token = text::replaceAll(std::move(token), replacement_, " ");
    }

  private:
    std::string replacement_;
    bool stripFirst_;
};

class SequenceDecoder final : public Decoder {
  public:
    explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
    void decodeChain(std::vector<std::string>& tokens) const override {
        for (const auto& s : steps_)
            s->decodeChain(tokens);
    }
    void tokenBytes(std::string& token) const override {
        for (const auto& s : steps_)
            s->tokenBytes(token);
    }

  private:
    std::vector<std::unique_ptr<Decoder>> steps_;
};

size_t smallCount(simdjson::dom::object o, std::string_view key, std::string_view file) {
    auto e = field(o, key);
    if (!e) return 0;
    int64_t v = asInt(*e, file, "Strip decoder " + std::string(key));
    if (v < 0 || v > 1024) formatFailure(file, "Strip decoder " + std::string(key) + " is out of range");
    return static_cast<size_t>(v);
}

} // namespace

std::unique_ptr<Decoder> parseDecoder(simdjson::dom::element e, std::string_view file) {
    if (e.is_null()) return nullptr;
    auto o = asObject(e, file, "decoder");
    std::string_view type = typeOf(o, file, "decoder");
    if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (type == "Fuse") return std::make_unique<FuseDecoder>();
    if (type == "Replace")
        return std::make_unique<ReplaceDecoder>(
            Pattern::fromJson(required(o, "pattern", file, "Replace decoder"), file),
            std::string(requiredString(o, "content", file, "Replace decoder")));
    if (type == "Strip") {
        std::string content(requiredString(o, "content", file, "Strip decoder"));
        if (content.empty()) formatFailure(file, "Strip decoder content is empty");
        return std::make_unique<StripDecoder>(std::move(content), smallCount(o, "start", file),
                                              smallCount(o, "stop", file));
    }
    if (type == "Metaspace") {
        std::string replacement(
            optionalString(o, "replacement", file, "Metaspace decoder").value_or("\xE2\x96\x81"));
        bool stripFirst = true;
        if (auto s = optionalString(o, "prepend_scheme", file, "Metaspace decoder"))
            stripFirst = *s != "never";
        else
            stripFirst = optionalBool(o, "add_prefix_space", true, file, "Metaspace decoder");
        return std::make_unique<MetaspaceDecoder>(std::move(replacement), stripFirst);
    }
    if (type == "Sequence") {
        std::vector<std::unique_ptr<Decoder>> steps;
        for (auto step : asArray(required(o, "decoders", file, "Sequence decoder"), file, "decoders"))
            if (auto d = parseDecoder(step, file)) steps.push_back(std::move(d));
        return std::make_unique<SequenceDecoder>(std::move(steps));
    }
    formatFailure(file, "unsupported decoder type " + shownText(type));
}

} // namespace corvel::lm::detail
