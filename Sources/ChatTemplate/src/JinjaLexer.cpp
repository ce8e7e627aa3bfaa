// Template lexer: text, comments, raw blocks and tags. Whitespace control is resolved here, so
// the parser only sees the text that is really printed.
#include "JinjaLexerState.hpp"

namespace corvel::lm::jinja {

std::vector<Token> Lexer::run() {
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

void Lexer::emitData(std::string text) {
    if (text.empty()) return;
    tokens_.push_back(Token{Tok::data, std::move(text), line_});
}

// After a closing delimiter: "-" eats all following white space, "+" nothing, and a plain
// block or comment end eats one newline when trim_blocks is on.
size_t Lexer::afterTagEnd(size_t pos, char sign, bool isBlock) {
    size_t end = pos;
    if (sign == '-')
        end = skipSpaceForward(src_, pos);
    else if (sign == '\0' && isBlock && opt_.trimBlocks && pos < src_.size() && src_[pos] == '\n')
        end = pos + 1;
    line_ += countLines(pos, end);
    return end;
}

size_t Lexer::lexCommentEnd(size_t pos) {
    size_t close = src_.find("#}", pos);
    if (close == std::string::npos) fail(line_, "missing end of comment tag");
    char sign = close > pos && (src_[close - 1] == '-' || src_[close - 1] == '+') ? src_[close - 1] : '\0';
    line_ += countLines(pos, close);
    return afterTagEnd(close + 2, sign, true);
}

bool Lexer::isRawStart(size_t pos) const {
    size_t i = skipSpaceForward(src_, pos);
    if (src_.compare(i, 3, "raw") != 0) return false;
    i = skipSpaceForward(src_, i + 3);
    if (i < src_.size() && src_[i] == '-') ++i;
    return src_.compare(i, 2, "%}") == 0;
}

size_t Lexer::lexRaw(size_t pos) {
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
            if (lineStart > 0 && allSpace(std::string_view(body).substr(lineStart))) body.resize(lineStart);
        }
        emitData(body);
        line_ += countLines(bodyStart, j + 2);
        return afterTagEnd(j + 2, closeSign, true);
    }
}

size_t Lexer::lexTag(size_t pos, bool isVariable) {
    tokens_.push_back(Token{isVariable ? Tok::varBegin : Tok::blockBegin, "", line_});
    const char closer = isVariable ? '}' : '%';
    std::vector<char> brackets;
    size_t i = pos;
    while (true) {
        while (i < src_.size() && (src_[i] == ' ' || src_[i] == '\t' || src_[i] == '\n' || src_[i] == '\r' ||
                                   src_[i] == '\f' || src_[i] == '\v')) {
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

std::vector<Token> tokenize(std::string_view source, const LexOptions& options) {
    return Lexer(source, options).run();
}

} // namespace corvel::lm::jinja
