// Number and string literals inside tags, with Python's escapes.
#include "JinjaLexerState.hpp"

#include <cerrno>
#include <cstdlib>

namespace corvel::lm::jinja {

size_t Lexer::lexNumber(size_t i) {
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
        auto v = parseBigInt(literal);
        if (!v) fail(line_, "integer literal beyond 128 bits");
        t.intValue = *v;
    }
    tokens_.push_back(std::move(t));
    return i;
}

size_t Lexer::lexString(size_t i) {
    const char quote = src_[i];
    const int startLine = line_;
    ++i;
    std::string out;
    while (true) {
        if (i >= src_.size()) fail(startLine, "unterminated string literal");
        const char c = src_[i];
        if (c == quote) {
            ++i;
            break;
        }
        if (c == '\\') {
            lexEscape(i, startLine, out);
            continue;
        }
        if (c == '\n') ++line_;
        out += c;
        ++i;
    }
    tokens_.push_back(Token{Tok::string, std::move(out), startLine});
    return i;
}

// One backslash escape at `i`, as Python reads it in a string literal; unknown escapes stay
// as written.
void Lexer::lexEscape(size_t& i, int startLine, std::string& out) {
    if (i + 1 >= src_.size()) fail(startLine, "unterminated string literal");
    const char e = src_[i + 1];
    i += 2;
    switch (e) {
    case 'n':
        out += '\n';
        return;
    case 't':
        out += '\t';
        return;
    case 'r':
        out += '\r';
        return;
    case '\\':
    case '\'':
    case '"':
        out += e;
        return;
    case 'a':
        out += '\a';
        return;
    case 'b':
        out += '\b';
        return;
    case 'f':
        out += '\f';
        return;
    case 'v':
        out += '\v';
        return;
    case '\n':
        ++line_; // a backslash-newline continues the line
        return;
    case 'x':
        out += text::fromScalar(lexHexEscape(i, 2));
        return;
    case 'u':
        out += text::fromScalar(lexHexEscape(i, 4));
        return;
    case 'U': {
        const char32_t v = lexHexEscape(i, 8);
        if (v > 0x10FFFF) fail(line_, "invalid \\U escape in string literal");
        out += text::fromScalar(v);
        return;
    }
    case 'N':
        fail(line_, "named unicode escapes (\\N{...}) are not supported");
    default:
        break;
    }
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

char32_t Lexer::lexHexEscape(size_t& i, size_t count) {
    if (i + count > src_.size()) fail(line_, "truncated escape in string literal");
    char32_t v = 0;
    for (size_t k = 0; k < count; ++k) {
        const char h = src_[i + k];
        const int d = isDigit(h)               ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                               : -1;
        if (d < 0) fail(line_, "truncated escape in string literal");
        v = v * 16 + static_cast<char32_t>(d);
    }
    i += count;
    return v;
}

} // namespace corvel::lm::jinja
