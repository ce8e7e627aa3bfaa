// The template parser's state and its parts, one file per construct family: template
// structure (JinjaParser.cpp), statements (JinjaParserStatements.cpp) and expressions
// (JinjaParserExpressions.cpp). Private to the parser.
#pragma once

#include "ChatTemplate/ChatTemplate.hpp"
#include "JinjaAst.hpp"
#include "JinjaLexer.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::lm::jinja {

class Parser {
  public:
    Parser(std::vector<Token> tokens, int maxDepth) : toks_(std::move(tokens)), maxDepth_(maxDepth) {}

    TemplateAst parse() {
        TemplateAst ast;
        std::string endTag;
        ast.body = parseBody({}, endTag);
        return ast;
    }

  private:
    // Bounds the parser's own recursion.
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > p.maxDepth_) p.fail("template nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };
    // Bounds the nesting of blocks, which the renderer recurses through.
    struct BodyGuard {
        Parser& p;
        explicit BodyGuard(Parser& parser) : p(parser) { ++p.bodyDepth_; }
        ~BodyGuard() { --p.bodyDepth_; }
    };

    // A finished expression node records its height. Chains such as 1+1+1... or x|f|f|f...
    // are parsed by loops, not recursion, yet give trees the renderer and the destructor walk
    // recursively; so the height of every tree, together with the blocks around it, is bounded.
    ExprPtr sealed(ExprPtr e) {
        int below = 0;
        for (const auto& a : e->args)
            if (a) below = std::max(below, a->height);
        for (const auto& [key, a] : e->kwargs)
            if (a) below = std::max(below, a->height);
        e->height = below + 1;
        if (bodyDepth_ + e->height > maxDepth_) failAt(e->line, "template nested too deeply");
        return e;
    }

    [[noreturn]] void fail(const std::string& message) const { failAt(cur().line, message); }
    [[noreturn]] static void failAt(int line, const std::string& message) {
        throw TemplateError("chat template syntax error on line " + std::to_string(line) + ": " + message);
    }

    const Token& cur() const { return toks_[pos_]; }
    const Token& peek(size_t ahead = 1) const { return toks_[std::min(pos_ + ahead, toks_.size() - 1)]; }
    Token next() {
        Token t = toks_[pos_];
        if (pos_ + 1 < toks_.size()) ++pos_;
        return t;
    }
    bool isOp(std::string_view op) const { return cur().kind == Tok::op && cur().text == op; }
    bool isName(std::string_view n) const { return cur().kind == Tok::name && cur().text == n; }
    bool skipOp(std::string_view op) {
        if (!isOp(op)) return false;
        next();
        return true;
    }
    bool skipName(std::string_view n) {
        if (!isName(n)) return false;
        next();
        return true;
    }
    static std::string describe(const Token& t) {
        switch (t.kind) {
        case Tok::eof:
            return "end of template";
        case Tok::blockEnd:
            return "'%}'";
        case Tok::varEnd:
            return "'}}'";
        case Tok::string:
            return "string literal";
        case Tok::integer:
        case Tok::floating:
            return "number '" + t.text + "'";
        default:
            return "'" + t.text + "'";
        }
    }
    void expectOp(std::string_view op) {
        if (!skipOp(op)) fail("expected '" + std::string(op) + "', got " + describe(cur()));
    }
    std::string expectName() {
        if (cur().kind != Tok::name) fail("expected a name, got " + describe(cur()));
        return next().text;
    }
    void expectBlockEnd() {
        if (cur().kind != Tok::blockEnd) fail("expected end of tag '%}', got " + describe(cur()));
        next();
    }

    ExprPtr make(ExprKind kind, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line;
        return e;
    }
    NodePtr makeNode(NodeKind kind, int line) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->line = line;
        return n;
    }

    // --- statements ---------------------------------------------------------------------------

    // Parses until one of `endTags` opens a block tag; leaves the tokens after that tag name.
    Body parseBody(std::initializer_list<std::string_view> endTags, std::string& foundEnd);
    NodePtr parseStatement();
    NodePtr parseIf(int line);
    void parseTargets(Node& n);
    NodePtr parseFor(int line);
    NodePtr parseSet(int line);
    void parseParams(std::vector<Param>& params);
    NodePtr parseMacro(int line);
    NodePtr parseCallBlock(int line);
    NodePtr parseFilterBlock(int line);
    NodePtr parseWith(int line);

    // --- expressions --------------------------------------------------------------------------

    // An expression, or an implicit tuple "a, b" where the context allows one.
    ExprPtr parseTuple(bool allowImplicitTuple, bool withCondexpr = true);
    ExprPtr parseExpression(bool withCondexpr = true);
    ExprPtr parseOr();
    ExprPtr parseAnd();
    ExprPtr parseNot();
    ExprPtr parseCompare();
    ExprPtr binary(ExprPtr left, const std::string& op, ExprPtr right, int line);
    ExprPtr parseMath1();
    ExprPtr parseConcat();
    ExprPtr parseMath2();
    ExprPtr parsePow();
    ExprPtr parseUnary(bool withFilter);
    ExprPtr parsePrimary();
    ExprPtr parseNameOrConstant();
    ExprPtr parseParenthesized();
    ExprPtr parseListLiteral();
    ExprPtr parseDictLiteral();
    ExprPtr parsePostfix(ExprPtr node);
    ExprPtr parseSubscript(ExprPtr node);
    void parseCallArgs(Expr& e);
    ExprPtr parseCall(ExprPtr callee);
    std::string parseDottedName();
    ExprPtr parseFilterChain(ExprPtr subject, bool leadingBar = true);
    ExprPtr parseFilterExpr(ExprPtr node);
    ExprPtr parseTest(ExprPtr node);
    std::vector<Token> toks_;
    size_t pos_ = 0;
    int depth_ = 0;
    int bodyDepth_ = 0;
    int maxDepth_;
    int loopDepth_ = 0;
};

} // namespace corvel::lm::jinja
