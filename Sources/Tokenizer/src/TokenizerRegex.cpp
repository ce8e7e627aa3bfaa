// PCRE2 wrapper for tokenizer patterns: Unicode properties on (UCP), JIT, bounded matching.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "TokenizerRegex.hpp"

#include "TokenizerJson.hpp"

#include "Support/Text.hpp"

#include <pcre2.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>

namespace corvel::lm::detail {

namespace {

// Patterns come from downloaded files: a pathological one must fail, not hang.
constexpr uint32_t matchLimit = 10'000'000;
constexpr size_t jitStackStart = 32 * 1024;
constexpr size_t jitStackMax = 4 * 1024 * 1024;

struct ThreadMatchState {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;
    ThreadMatchState() {
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(jitStackStart, jitStackMax, nullptr);
        pcre2_set_match_limit(context, matchLimit);
        pcre2_set_depth_limit(context, matchLimit);
        if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~ThreadMatchState() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(context);
    }
};

ThreadMatchState& threadMatchState() {
    thread_local ThreadMatchState state;
    return state;
}

std::string pcreMessage(int code) {
    PCRE2_UCHAR buffer[256];
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n > 0 ? std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n))
                 : "error " + std::to_string(code);
}

size_t nextCharEnd(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

// Unicode White_Space. PCRE2's \s also takes U+180E, which Unicode dropped from white space
// and which the patterns' authors' engines treat as an ordinary character.
constexpr std::string_view whiteSpaceMembers =
    R"(\t\n\x{0B}\f\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// PCRE2's Unicode tables can be older than the data the patterns' authors' engines use (and
// than ICU's): characters assigned since are unassigned to PCRE2, so \p{L}, \p{N}, \p{S}...
// miss them. For every general category, the characters ICU knows and PCRE2 does not, as
// class members ("\x{1FA77}-\x{1FA7C}..."), to add next to the property.
class NewerCharacters {
  public:
    static const NewerCharacters& shared() {
        static const NewerCharacters instance;
        return instance;
    }
    // Members for a category name as PCRE2 spells it ("L", "Lu", "L&", "N"...): empty when
    // the name is not a general category or nothing is newer.
    const std::string& membersOf(std::string_view name) const {
        static const std::string none;
        auto it = members_.find(std::string(name));
        return it == members_.end() ? none : it->second;
    }

  private:
    NewerCharacters() {
        std::array<char, 32> version{};
        pcre2_config(PCRE2_CONFIG_UNICODE_VERSION, version.data());
        int major = 0, minor = 0;
        std::sscanf(version.data(), "%d.%d", &major, &minor);
        const std::pair<int, int> pcreVersion{major, minor};
        if (text::unicodeDataVersion() <= pcreVersion) return;
        std::map<std::string, std::vector<std::pair<char32_t, char32_t>>> ranges;
        auto add = [&](const std::string& name, char32_t c) {
            auto& r = ranges[name];
            if (!r.empty() && r.back().second + 1 == c)
                r.back().second = c;
            else
                r.emplace_back(c, c);
        };
        // Assigned characters live in planes 0-3 and 14; private use and surrogates never change.
        for (char32_t c = 0; c <= 0xE01EF; ++c) {
            if (c == 0x40000) c = 0xE0000;
            if (text::unicodeAge(c) <= pcreVersion) continue;
            const std::string category(text::generalCategory(c));
            if (category == "Cn") continue;
            add(category, c);
            add(category.substr(0, 1), c);
            if (category == "Lu" || category == "Ll" || category == "Lt") add("L&", c);
        }
        for (const auto& [name, list] : ranges) {
            std::string& out = members_[name];
            char buffer[40];
            for (auto [first, last] : list) {
                if (first == last)
                    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(first));
                else
                    std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                                  static_cast<unsigned>(last));
                out += buffer;
            }
        }
        if (members_.count("L&")) members_["LC"] = members_["L&"];
    }
    std::map<std::string, std::string> members_;
};

// "\p{Name}" or "\pN" at `pattern[i]` (just after the backslash, on the "p"/"P"): the name and
// the length of the escape after the backslash; nullopt for forms left alone ("\p{^L}").
std::optional<std::pair<std::string_view, size_t>> propertyAt(std::string_view pattern, size_t i) {
    if (i + 1 >= pattern.size()) return std::nullopt;
    if (pattern[i + 1] != '{') return std::pair{pattern.substr(i + 1, 1), size_t{2}};
    const size_t close = pattern.find('}', i + 2);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view name = pattern.substr(i + 2, close - i - 2);
    if (name.empty() || name[0] == '^') return std::nullopt;
    return std::pair{name, close - i + 1};
}

// Rewrites a pattern for PCRE2 so that it splits text the way it was written for: \s (and \S
// outside classes) as Unicode White_Space, and \p{...} of a general category with the
// characters assigned since PCRE2's Unicode version (\P{...} outside classes likewise; inside a
// class it stays as it is). Escapes are copied as they are; a class starts at an unescaped "[".
std::string withUnicodeData(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 64);
    bool inClass = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            char e = pattern[i + 1];
            ++i;
            if (e == 's') {
                out += inClass ? std::string(whiteSpaceMembers) : "[" + std::string(whiteSpaceMembers) + "]";
            } else if (e == 'S' && !inClass) {
                out += "[^" + std::string(whiteSpaceMembers) + "]";
            } else if (auto property =
                           (e == 'p' || (e == 'P' && !inClass)) ? propertyAt(pattern, i) : std::nullopt;
                       property && !NewerCharacters::shared().membersOf(property->first).empty()) {
                const std::string& newer = NewerCharacters::shared().membersOf(property->first);
                const std::string own = "\\p" + std::string(pattern.substr(i + 1, property->second - 1));
                if (inClass)
                    out += own + newer;
                else
                    out += (e == 'p' ? "[" : "[^") + own + newer + "]";
                i += property->second - 1;
            } else {
                out += '\\';
                out += e;
            }
            continue;
        }
        out += c;
        if (!inClass && c == '[') {
            inClass = true;
            // A "]" right after "[" or "[^" is a member, not the end of the class.
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        } else if (inClass && c == ']') {
            inClass = false;
        }
    }
    return out;
}

} // namespace

struct TokenizerRegex::Code {
    pcre2_code* code = nullptr;
    std::string file;
    ~Code() { pcre2_code_free(code); }
};

TokenizerRegex::TokenizerRegex(std::string_view pattern, std::string_view file)
    : code_(std::make_unique<Code>()) {
    code_->file = std::string(file);
    int error = 0;
    PCRE2_SIZE offset = 0;
    const std::string translated = withUnicodeData(pattern);
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (!code_->code)
        formatFailure(file, "pattern " + shownText(pattern) + " does not compile: " + pcreMessage(error) +
                                " at offset " + std::to_string(offset));
    // Without JIT (unsupported platform) the interpreter still gives the same matches.
    pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE);
}

TokenizerRegex::~TokenizerRegex() = default;

void TokenizerRegex::findAll(std::string_view text, std::vector<std::pair<size_t, size_t>>& matches) const {
    auto& state = threadMatchState();
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
    if (!data) throw std::bad_alloc();
    size_t start = 0;
    while (start < text.size()) {
        int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                             PCRE2_NO_UTF_CHECK, data, state.context);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            pcre2_match_data_free(data);
            formatFailure(code_->file, "a pattern failed while matching text: " + pcreMessage(rc));
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        size_t b = ovector[0], e = ovector[1];
        if (e > b) {
            matches.emplace_back(b, e);
            start = e;
        } else {
            start = nextCharEnd(text, b); // an empty match: move on by one character
        }
    }
    pcre2_match_data_free(data);
}

} // namespace corvel::lm::detail
