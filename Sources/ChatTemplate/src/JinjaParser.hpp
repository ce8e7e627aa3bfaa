// Builds the syntax tree of a template from its tokens.
#pragma once

#include "JinjaAst.hpp"
#include "JinjaLexer.hpp"

#include <string_view>

namespace corvel::lm::jinja {

// Throws TemplateError naming the line for anything that does not parse or is not supported.
TemplateAst parseTemplate(std::string_view source, int maxNestingDepth);

} // namespace corvel::lm::jinja
