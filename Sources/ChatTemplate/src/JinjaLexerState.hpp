// The template lexer's state and helpers, shared by the tag and data scanner (JinjaLexer.cpp)
// and the literal scanner (JinjaLexerLiterals.cpp). Private to the lexer.
#pragma once

#include "ChatTemplate/ChatTemplate.hpp"
#include "JinjaLexer.hpp"
#include "JinjaValue.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::jinja {

[[noreturn]] inline void fail(int line, const std::string& message) {
    throw TemplateError("chat template syntax error on line " + std::to_string(line) + ": " + message);
}

// Only \n, \r\n and \r are line breaks in template source; one trailing newline is dropped.
inline std::string normalizeNewlines(std::string_view source) {
    std::string out;
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
        } else {
            out += source[i];
        }
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Python's \s on str: Unicode white space.
inline size_t skipSpaceForward(std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t next = i;
        char32_t c = text::nextScalar(s, next);
        if (!isPySpace(c)) break;
        i = next;
    }
    return i;
}

inline std::string rstripped(std::string_view s) {
    std::vector<std::string> scalars = scalarsOf(s);
    size_t end = scalars.size();
    while (end > 0) {
        size_t i = 0;
        if (!isPySpace(text::nextScalar(scalars[end - 1], i))) break;
        --end;
    }
    std::string out;
    for (size_t i = 0; i < end; ++i)
        out += scalars[i];
    return out;
}

inline bool allSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (!isPySpace(text::nextScalar(s, i))) return false;
    return true;
}

inline bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}
inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr std::array<std::string_view, 27> kOperators = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*",
                                                         "/",  "%",  "~",  "<",  ">",  "=",  ".", ",", ":",
                                                         "|",  "(",  ")",  "[",  "]",  "{",  "}", ";", "!"};

class Lexer {
  public:
    Lexer(std::string_view source, const LexOptions& options)
        : src_(normalizeNewlines(source)), opt_(options) {}

    std::vector<Token> run();

  private:
    size_t findTagStart(size_t from) const {
        size_t i = from;
        while ((i = src_.find('{', i)) != std::string::npos) {
            if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#'))
                return i;
            ++i;
        }
        return std::string::npos;
    }

    int countLines(size_t from, size_t to) const {
        return static_cast<int>(std::count(src_.begin() + static_cast<std::ptrdiff_t>(from),
                                           src_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    }

    void emitData(std::string text);

    // After a closing delimiter: "-" eats all following white space, "+" nothing, and a plain
    // block or comment end eats one newline when trim_blocks is on.
    size_t afterTagEnd(size_t pos, char sign, bool isBlock);
    size_t lexCommentEnd(size_t pos);
    bool isRawStart(size_t pos) const;
    size_t lexRaw(size_t pos);
    size_t lexTag(size_t pos, bool isVariable);
    size_t lexNumber(size_t i);
    size_t lexString(size_t i);
    char32_t lexHexEscape(size_t& i, size_t count);
    void lexEscape(size_t& i, int startLine, std::string& out);

    std::string src_;
    LexOptions opt_;
    std::vector<Token> tokens_;
    int line_ = 1;
};

} // namespace corvel::lm::jinja
