// Splits a template into text and tag tokens, applying whitespace control the way chat
// templates are rendered (trim_blocks and lstrip_blocks on, "-" and "+" markers honoured).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::jinja {

enum class Tok { data, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, floating, op, eof };

struct Token {
    Tok kind;
    std::string text; // data, name, operator, or the decoded string literal
    int line = 1;
    int64_t intValue = 0;
    double floatValue = 0;
};

struct LexOptions {
    bool trimBlocks = true;
    bool lstripBlocks = true;
};

// Throws TemplateError for an unterminated tag, comment or string, or a stray character.
std::vector<Token> tokenize(std::string_view source, const LexOptions& options = {});

} // namespace corvel::lm::jinja
