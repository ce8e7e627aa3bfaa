// PCRE2 wrapper for tokenizer patterns: Unicode properties on (UCP), JIT, bounded matching.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "TokenizerRegex.hpp"

#include "TokenizerJson.hpp"

#include <pcre2.h>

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

// Spells out \s (and \S outside classes) as White_Space so the pattern splits text the way
// it was written for. Escapes are copied as they are; a class starts at an unescaped "[".
std::string withUnicodeWhiteSpace(std::string_view pattern) {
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
    const std::string translated = withUnicodeWhiteSpace(pattern);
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
