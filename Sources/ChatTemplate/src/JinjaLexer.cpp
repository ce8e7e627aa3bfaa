// Template lexer. Whitespace control is resolved here, so the parser only sees the text that
// is really printed.
#include "JinjaLexer.hpp"

#include "JinjaValue.hpp"
#include "ChatTemplate/ChatTemplate.hpp"
#include "Support/Text.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvel::lm::jinja {

namespace {

[[noreturn]] void fail(int line, const std::string& message) {
    throw TemplateError("chat template syntax error on line " + std::to_string(line) + ": " + message);
}

// Only \n, \r\n and \r are line breaks in template source; one trailing newline is dropped.
std::string normalizeNewlines(std::string_view source) {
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
size_t skipSpaceForward(std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t next = i;
        char32_t c = text::nextScalar(s, next);
        if (!isPySpace(c)) break;
        i = next;
    }
    return i;
}

std::string rstripped(std::string_view s) {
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

bool allSpace(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (!isPySpace(text::nextScalar(s, i))) return false;
    return true;
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

constexpr std::array<std::string_view, 27> kOperators = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*",
                                                         "/",  "%",  "~",  "<",  ">",  "=",  ".", ",", ":",
                                                         "|",  "(",  ")",  "[",  "]",  "{",  "}", ";", "!"};

class Lexer {
  public:
    Lexer(std::string_view source, const LexOptions& options)
        : src_(normalizeNewlines(source)), opt_(options) {}

    std::vector<Token> run() {
        size_t pos = 0;
        bool lineStarting = true;
        while (pos < src_.size()) {
            size_t open = findTagStart(pos);
            if (open == std::string::npos) {
                emitData(src_.substr(pos));
                break;
            }
            char kind = src_[open + 1]; // '{', '%' or '#'
            char sign = open + 2 < src_.size() ? src_[open + 2] : '\0';
            if (sign != '-' && sign != '+') sign = '\0';
            std::string text = src_.substr(pos, open - pos);
            if (sign == '-') {
                text = rstripped(text);
            } else if (sign != '+' && opt_.lstripBlocks && kind != '{') {
                size_t lineStart = text.rfind('\n');
                lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
                if ((lineStart > 0 || lineStarting) && lineStart < text.size() &&
                    allSpace(std::string_view(text).substr(lineStart)))
                    text.resize(lineStart);
            }
            emitData(text);
            line_ += countLines(pos, open);
            pos = open + 2 + (sign ? 1 : 0);
            if (kind == '#') {
                pos = lexCommentEnd(pos);
            } else if (kind == '%' && isRawStart(pos)) {
                pos = lexRaw(pos);
            } else {
                pos = lexTag(pos, kind == '{');
            }
            lineStarting = pos > 0 && src_[pos - 1] == '\n';
        }
        tokens_.push_back(Token{Tok::eof, "", line_});
        return std::move(tokens_);
    }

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

    void emitData(std::string text) {
        if (text.empty()) return;
        tokens_.push_back(Token{Tok::data, std::move(text), line_});
    }

    // After a closing delimiter: "-" eats all following white space, "+" nothing, and a plain
    // block or comment end eats one newline when trim_blocks is on.
    size_t afterTagEnd(size_t pos, char sign, bool isBlock) {
        size_t end = pos;
        if (sign == '-')
            end = skipSpaceForward(src_, pos);
        else if (sign == '\0' && isBlock && opt_.trimBlocks && pos < src_.size() && src_[pos] == '\n')
            end = pos + 1;
        line_ += countLines(pos, end);
        return end;
    }

    size_t lexCommentEnd(size_t pos) {
        size_t close = src_.find("#}", pos);
        if (close == std::string::npos) fail(line_, "missing end of comment tag");
        char sign =
            close > pos && (src_[close - 1] == '-' || src_[close - 1] == '+') ? src_[close - 1] : '\0';
        line_ += countLines(pos, close);
        return afterTagEnd(close + 2, sign, true);
    }

    bool isRawStart(size_t pos) const {
        size_t i = skipSpaceForward(src_, pos);
        if (src_.compare(i, 3, "raw") != 0) return false;
        i = skipSpaceForward(src_, i + 3);
        if (i < src_.size() && src_[i] == '-') ++i;
        return src_.compare(i, 2, "%}") == 0;
    }

    size_t lexRaw(size_t pos) {
        size_t i = skipSpaceForward(src_, pos) + 3;
        i = skipSpaceForward(src_, i);
        char sign = '\0';
        if (src_[i] == '-') {
            sign = '-';
            ++i;
        }
        line_ += countLines(pos, i + 2);
        size_t bodyStart = sign == '-' ? skipSpaceForward(src_, i + 2) : i + 2;
        line_ += countLines(i + 2, bodyStart);
        // Find "{%[-+]? endraw [-+]?%}".
        size_t search = bodyStart;
        while (true) {
            size_t open = src_.find("{%", search);
            if (open == std::string::npos) fail(line_, "missing end of raw directive");
            size_t j = open + 2;
            char openSign = (j < src_.size() && (src_[j] == '-' || src_[j] == '+')) ? src_[j] : '\0';
            if (openSign) ++j;
            j = skipSpaceForward(src_, j);
            if (src_.compare(j, 6, "endraw") != 0) {
                search = open + 2;
                continue;
            }
            j = skipSpaceForward(src_, j + 6);
            char closeSign = '\0';
            if (j < src_.size() && (src_[j] == '-' || src_[j] == '+')) closeSign = src_[j++];
            if (src_.compare(j, 2, "%}") != 0) {
                search = open + 2;
                continue;
            }
            std::string body = src_.substr(bodyStart, open - bodyStart);
            if (openSign == '-') {
                body = rstripped(body);
            } else if (openSign != '+' && opt_.lstripBlocks) {
                size_t lineStart = body.rfind('\n');
                lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
                if (lineStart > 0 && allSpace(std::string_view(body).substr(lineStart)))
                    body.resize(lineStart);
            }
            emitData(body);
            line_ += countLines(bodyStart, j + 2);
            return afterTagEnd(j + 2, closeSign, true);
        }
    }

    size_t lexTag(size_t pos, bool isVariable) {
        tokens_.push_back(Token{isVariable ? Tok::varBegin : Tok::blockBegin, "", line_});
        const char closer = isVariable ? '}' : '%';
        std::vector<char> brackets;
        size_t i = pos;
        while (true) {
            while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' ||
                                       src_[i] == '\r' || src_[i] == '\f' || src_[i] == '\v')) {
                if (src_[i] == '\n') ++line_;
                ++i;
            }
            if (i >= src_.size())
                fail(line_, isVariable ? "unexpected end of template, expected '}}'"
                                       : "unexpected end of template, expected '%}'");
            // The closing delimiter only counts while brackets are balanced, so {{ {'a': {}} }} works.
            if (brackets.empty()) {
                char sign = (src_[i] == '-' || src_[i] == '+') ? src_[i] : '\0';
                size_t at = i + (sign ? 1 : 0);
                if (at + 1 < src_.size() && src_[at] == closer && src_[at + 1] == '}' &&
                    !(sign == '+' && isVariable)) {
                    tokens_.push_back(Token{isVariable ? Tok::varEnd : Tok::blockEnd, "", line_});
                    return afterTagEnd(at + 2, sign, !isVariable);
                }
            }
            char c = src_[i];
            if (isNameStart(c)) {
                size_t start = i;
                while (i < src_.size() && isNameChar(src_[i]))
                    ++i;
                tokens_.push_back(Token{Tok::name, src_.substr(start, i - start), line_});
            } else if (isDigit(c)) {
                i = lexNumber(i);
            } else if (c == '\'' || c == '"') {
                i = lexString(i);
            } else {
                std::string_view rest = std::string_view(src_).substr(i);
                std::string_view op;
                for (auto candidate : kOperators)
                    if (rest.substr(0, candidate.size()) == candidate) {
                        op = candidate;
                        break;
                    }
                if (op.empty() || op == "!") {
                    size_t j = i;
                    char32_t bad = text::nextScalar(src_, j);
                    fail(line_, "unexpected character '" + text::fromScalar(bad) + "'");
                }
                if (op == "(" || op == "[" || op == "{") brackets.push_back(op[0]);
                if (op == ")" || op == "]" || op == "}") {
                    char want = op == ")" ? '(' : (op == "]" ? '[' : '{');
                    if (brackets.empty() || brackets.back() != want)
                        fail(line_, "unexpected '" + std::string(op) + "'");
                    brackets.pop_back();
                }
                tokens_.push_back(Token{Tok::op, std::string(op), line_});
                i += op.size();
            }
        }
    }

    size_t lexNumber(size_t i) {
        size_t start = i;
        auto digits = [&] {
            while (i < src_.size() &&
                   (isDigit(src_[i]) || (src_[i] == '_' && i + 1 < src_.size() && isDigit(src_[i + 1]))))
                ++i;
        };
        digits();
        bool isFloat = false;
        // A fraction needs a digit after the dot, so "a.0.1"-style lookups are not numbers.
        if (i + 1 < src_.size() && src_[i] == '.' && isDigit(src_[i + 1]) &&
            (start == 0 || src_[start - 1] != '.')) {
            isFloat = true;
            ++i;
            digits();
        }
        if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
            size_t j = i + 1;
            if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
            if (j < src_.size() && isDigit(src_[j])) {
                isFloat = true;
                i = j;
                digits();
            }
        }
        std::string literal;
        for (size_t k = start; k < i; ++k)
            if (src_[k] != '_') literal += src_[k];
        Token t{isFloat ? Tok::floating : Tok::integer, literal, line_};
        if (isFloat) {
            t.floatValue = std::strtod(literal.c_str(), nullptr);
        } else {
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(literal.c_str(), &end, 10);
            if (errno == ERANGE) fail(line_, "integer literal too large");
            t.intValue = v;
        }
        tokens_.push_back(std::move(t));
        return i;
    }

    size_t lexString(size_t i) {
        char quote = src_[i];
        int startLine = line_;
        ++i;
        std::string out;
        auto hex = [&](size_t count) -> char32_t {
            if (i + count > src_.size()) fail(line_, "truncated escape in string literal");
            char32_t v = 0;
            for (size_t k = 0; k < count; ++k) {
                char h = src_[i + k];
                int d = isDigit(h)               ? h - '0'
                        : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                        : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                 : -1;
                if (d < 0) fail(line_, "truncated escape in string literal");
                v = v * 16 + static_cast<char32_t>(d);
            }
            i += count;
            return v;
        };
        while (true) {
            if (i >= src_.size()) fail(startLine, "unterminated string literal");
            char c = src_[i];
            if (c == quote) {
                ++i;
                break;
            }
            if (c == '\n') ++line_;
            if (c != '\\') {
                out += c;
                ++i;
                continue;
            }
            if (i + 1 >= src_.size()) fail(startLine, "unterminated string literal");
            char e = src_[i + 1];
            i += 2;
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            case '\'':
                out += '\'';
                break;
            case '"':
                out += '"';
                break;
            case 'a':
                out += '\a';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'v':
                out += '\v';
                break;
            case '\n':
                ++line_;
                break; // a backslash-newline continues the line
            case 'x':
                out += text::fromScalar(hex(2));
                break;
            case 'u':
                out += text::fromScalar(hex(4));
                break;
            case 'U': {
                char32_t v = hex(8);
                if (v > 0x10FFFF) fail(line_, "invalid \\U escape in string literal");
                out += text::fromScalar(v);
                break;
            }
            case 'N':
                fail(line_, "named unicode escapes (\\N{...}) are not supported");
            default:
                if (e >= '0' && e <= '7') {
                    char32_t v = static_cast<char32_t>(e - '0');
                    for (int k = 0; k < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7'; ++k, ++i)
                        v = v * 8 + static_cast<char32_t>(src_[i] - '0');
                    out += text::fromScalar(v);
                } else {
                    out += '\\';
                    out += e;
                }
            }
        }
        tokens_.push_back(Token{Tok::string, std::move(out), startLine});
        return i;
    }

    std::string src_;
    LexOptions opt_;
    std::vector<Token> tokens_;
    int line_ = 1;
};

} // namespace

std::vector<Token> tokenize(std::string_view source, const LexOptions& options) {
    return Lexer(source, options).run();
}

} // namespace corvel::lm::jinja
