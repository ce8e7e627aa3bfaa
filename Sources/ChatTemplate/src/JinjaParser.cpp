// Recursive-descent parser with Jinja's operator precedence. Nesting is bounded so that a
// hostile template cannot exhaust the stack.
#include "JinjaParser.hpp"

#include "ChatTemplate/ChatTemplate.hpp"

#include <initializer_list>

namespace corvel::lm::jinja {

namespace {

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
    struct DepthGuard {
        Parser& p;
        explicit DepthGuard(Parser& parser) : p(parser) {
            if (++p.depth_ > p.maxDepth_) p.fail("template nested too deeply");
        }
        ~DepthGuard() { --p.depth_; }
    };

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
    Body parseBody(std::initializer_list<std::string_view> endTags, std::string& foundEnd) {
        DepthGuard guard(*this);
        Body body;
        while (true) {
            const Token& t = cur();
            if (t.kind == Tok::eof) {
                if (endTags.size() == 0) return body;
                std::string expected;
                for (auto tag : endTags)
                    expected += (expected.empty() ? "'" : " or '") + std::string(tag) + "'";
                fail("unexpected end of template, expected " + expected);
            }
            if (t.kind == Tok::data) {
                auto n = makeNode(NodeKind::text, t.line);
                n->text = t.text;
                body.push_back(std::move(n));
                next();
            } else if (t.kind == Tok::varBegin) {
                int line = t.line;
                next();
                auto n = makeNode(NodeKind::output, line);
                n->expr = parseTuple(true);
                if (cur().kind != Tok::varEnd)
                    fail("expected end of print statement '}}', got " + describe(cur()));
                next();
                body.push_back(std::move(n));
            } else if (t.kind == Tok::blockBegin) {
                next();
                if (cur().kind != Tok::name) fail("expected a tag name, got " + describe(cur()));
                const std::string& tag = cur().text;
                for (auto end : endTags) {
                    if (tag == end) {
                        foundEnd = tag;
                        next();
                        return body;
                    }
                }
                if (endTags.size() > 0 && (tag.rfind("end", 0) == 0 || tag == "elif" || tag == "else")) {
                    std::string expected;
                    for (auto end : endTags)
                        expected += (expected.empty() ? "'" : " or '") + std::string(end) + "'";
                    fail("unexpected '" + tag + "' tag, expected " + expected);
                }
                body.push_back(parseStatement());
            } else {
                fail("unexpected " + describe(t));
            }
        }
    }

    NodePtr parseStatement() {
        const Token tagTok = next();
        const std::string& tag = tagTok.text;
        int line = tagTok.line;
        if (tag == "if") return parseIf(line);
        if (tag == "for") return parseFor(line);
        if (tag == "set") return parseSet(line);
        if (tag == "macro") return parseMacro(line);
        if (tag == "call") return parseCallBlock(line);
        if (tag == "filter") return parseFilterBlock(line);
        if (tag == "with") return parseWith(line);
        if (tag == "break" || tag == "continue") {
            if (loopDepth_ == 0) failAt(line, "'" + tag + "' outside of a loop");
            expectBlockEnd();
            return makeNode(tag == "break" ? NodeKind::loopBreak : NodeKind::loopContinue, line);
        }
        if (tag == "generation") {
            // Marks assistant text for training masks; rendering is unaffected.
            expectBlockEnd();
            auto n = makeNode(NodeKind::with, line);
            std::string end;
            n->body = parseBody({"endgeneration"}, end);
            expectBlockEnd();
            return n;
        }
        if (tag == "include" || tag == "import" || tag == "from" || tag == "extends" || tag == "block")
            failAt(line, "'" + tag + "' is not supported: chat templates cannot load other templates");
        if (tag.rfind("end", 0) == 0 || tag == "elif" || tag == "else")
            failAt(line, "unexpected '" + tag + "' tag");
        failAt(line, "unknown tag '" + tag + "'");
    }

    NodePtr parseIf(int line) {
        auto n = makeNode(NodeKind::ifChain, line);
        while (true) {
            n->conditions.push_back(parseTuple(false));
            expectBlockEnd();
            std::string end;
            n->bodies.push_back(parseBody({"elif", "else", "endif"}, end));
            if (end == "elif") continue;
            if (end == "else") {
                expectBlockEnd();
                n->elseBody = parseBody({"endif"}, end);
            }
            expectBlockEnd();
            return n;
        }
    }

    void parseTargets(Node& n) {
        bool paren = skipOp("(");
        n.targets.push_back(expectName());
        while (skipOp(",")) {
            n.targetIsTuple = true;
            if (cur().kind != Tok::name) break;
            n.targets.push_back(expectName());
        }
        if (paren) {
            expectOp(")");
            n.targetIsTuple = true;
        }
    }

    NodePtr parseFor(int line) {
        auto n = makeNode(NodeKind::forLoop, line);
        parseTargets(*n);
        if (!skipName("in")) fail("expected 'in' in for loop, got " + describe(cur()));
        n->expr = parseTuple(false, /*withCondexpr=*/false);
        if (skipName("if")) n->filter = parseTuple(false);
        if (isName("recursive")) fail("recursive for loops are not supported");
        expectBlockEnd();
        std::string end;
        ++loopDepth_;
        n->body = parseBody({"else", "endfor"}, end);
        --loopDepth_;
        if (end == "else") {
            expectBlockEnd();
            n->elseBody = parseBody({"endfor"}, end);
        }
        expectBlockEnd();
        return n;
    }

    NodePtr parseSet(int line) {
        auto n = makeNode(NodeKind::set, line);
        if (cur().kind == Tok::name && peek().kind == Tok::op && peek().text == "." &&
            peek(2).kind == Tok::name) {
            n->text = next().text;
            next();
            n->attribute = next().text;
        } else {
            parseTargets(*n);
        }
        if (skipOp("=")) {
            n->expr = parseTuple(true);
            expectBlockEnd();
            return n;
        }
        if (!n->attribute.empty() || n->targets.size() != 1) fail("expected '=' in set");
        n->kind = NodeKind::setBlock;
        n->text = n->targets[0];
        if (isOp("|")) n->filter = parseFilterChain(nullptr);
        expectBlockEnd();
        std::string end;
        n->body = parseBody({"endset"}, end);
        expectBlockEnd();
        return n;
    }

    void parseParams(std::vector<Param>& params) {
        expectOp("(");
        while (!isOp(")")) {
            if (!params.empty()) expectOp(",");
            if (isOp(")")) break;
            Param p;
            p.name = expectName();
            if (skipOp("=")) p.defaultValue = parseExpression();
            params.push_back(std::move(p));
        }
        expectOp(")");
    }

    NodePtr parseMacro(int line) {
        auto n = makeNode(NodeKind::macro, line);
        n->text = expectName();
        parseParams(n->params);
        expectBlockEnd();
        std::string end;
        int savedLoops = loopDepth_;
        loopDepth_ = 0;
        n->body = parseBody({"endmacro"}, end);
        loopDepth_ = savedLoops;
        if (cur().kind == Tok::name && cur().text == n->text) next();
        expectBlockEnd();
        return n;
    }

    NodePtr parseCallBlock(int line) {
        auto n = makeNode(NodeKind::callBlock, line);
        if (isOp("(")) parseParams(n->params);
        n->expr = parseExpression();
        if (n->expr->kind != ExprKind::call) failAt(line, "expected a macro call in call block");
        expectBlockEnd();
        std::string end;
        int savedLoops = loopDepth_;
        loopDepth_ = 0;
        n->body = parseBody({"endcall"}, end);
        loopDepth_ = savedLoops;
        expectBlockEnd();
        return n;
    }

    NodePtr parseFilterBlock(int line) {
        auto n = makeNode(NodeKind::filterBlock, line);
        n->filter = parseFilterChain(nullptr, /*leadingBar=*/false);
        expectBlockEnd();
        std::string end;
        n->body = parseBody({"endfilter"}, end);
        expectBlockEnd();
        return n;
    }

    NodePtr parseWith(int line) {
        auto n = makeNode(NodeKind::with, line);
        while (cur().kind != Tok::blockEnd) {
            if (!n->assignments.empty()) expectOp(",");
            std::string name = expectName();
            expectOp("=");
            n->assignments.emplace_back(name, parseExpression());
        }
        expectBlockEnd();
        std::string end;
        n->body = parseBody({"endwith"}, end);
        expectBlockEnd();
        return n;
    }

    // --- expressions --------------------------------------------------------------------------

    // An expression, or an implicit tuple "a, b" where the context allows one.
    ExprPtr parseTuple(bool allowImplicitTuple, bool withCondexpr = true) {
        int line = cur().line;
        ExprPtr first = parseExpression(withCondexpr);
        if (!allowImplicitTuple || !isOp(",")) return first;
        auto tuple = make(ExprKind::tupleLiteral, line);
        tuple->args.push_back(std::move(first));
        while (skipOp(",")) {
            if (cur().kind == Tok::varEnd || cur().kind == Tok::blockEnd) break;
            tuple->args.push_back(parseExpression(withCondexpr));
        }
        return tuple;
    }

    ExprPtr parseExpression(bool withCondexpr = true) {
        DepthGuard guard(*this);
        int line = cur().line;
        ExprPtr e = parseOr();
        if (!withCondexpr) return e;
        while (skipName("if")) {
            auto c = make(ExprKind::conditional, line);
            ExprPtr cond = parseOr();
            ExprPtr otherwise;
            if (skipName("else")) otherwise = parseExpression();
            c->args.push_back(std::move(e));
            c->args.push_back(std::move(cond));
            c->args.push_back(std::move(otherwise));
            e = std::move(c);
        }
        return e;
    }

    ExprPtr parseOr() {
        ExprPtr left = parseAnd();
        while (isName("or")) {
            int line = next().line;
            auto e = make(ExprKind::logicalOr, line);
            e->args.push_back(std::move(left));
            e->args.push_back(parseAnd());
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parseAnd() {
        ExprPtr left = parseNot();
        while (isName("and")) {
            int line = next().line;
            auto e = make(ExprKind::logicalAnd, line);
            e->args.push_back(std::move(left));
            e->args.push_back(parseNot());
            left = std::move(e);
        }
        return left;
    }

    ExprPtr parseNot() {
        if (isName("not")) {
            DepthGuard guard(*this);
            int line = next().line;
            auto e = make(ExprKind::unary, line);
            e->name = "not";
            e->args.push_back(parseNot());
            return e;
        }
        return parseCompare();
    }

    ExprPtr parseCompare() {
        int line = cur().line;
        ExprPtr first = parseMath1();
        ExprPtr cmp;
        while (true) {
            std::string op;
            if (cur().kind == Tok::op && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                          cur().text == ">" || cur().text == "<=" || cur().text == ">=")) {
                op = next().text;
            } else if (isName("in")) {
                next();
                op = "in";
            } else if (isName("not") && peek().kind == Tok::name && peek().text == "in") {
                next();
                next();
                op = "notin";
            } else {
                break;
            }
            if (!cmp) {
                cmp = make(ExprKind::compare, line);
                cmp->args.push_back(std::move(first));
            }
            cmp->ops.push_back(op);
            cmp->args.push_back(parseMath1());
        }
        return cmp ? std::move(cmp) : std::move(first);
    }

    ExprPtr binary(ExprPtr left, const std::string& op, ExprPtr right, int line) {
        auto e = make(ExprKind::binary, line);
        e->name = op;
        e->args.push_back(std::move(left));
        e->args.push_back(std::move(right));
        return e;
    }

    ExprPtr parseMath1() {
        ExprPtr left = parseConcat();
        while (isOp("+") || isOp("-")) {
            Token op = next();
            left = binary(std::move(left), op.text, parseConcat(), op.line);
        }
        return left;
    }

    ExprPtr parseConcat() {
        ExprPtr left = parseMath2();
        while (isOp("~")) {
            Token op = next();
            left = binary(std::move(left), "~", parseMath2(), op.line);
        }
        return left;
    }

    ExprPtr parseMath2() {
        ExprPtr left = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            Token op = next();
            left = binary(std::move(left), op.text, parsePow(), op.line);
        }
        return left;
    }

    ExprPtr parsePow() {
        ExprPtr left = parseUnary(true);
        while (isOp("**")) {
            Token op = next();
            left = binary(std::move(left), "**", parseUnary(true), op.line);
        }
        return left;
    }

    ExprPtr parseUnary(bool withFilter) {
        DepthGuard guard(*this);
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            Token op = next();
            node = make(ExprKind::unary, op.line);
            node->name = op.text;
            node->args.push_back(parseUnary(false));
        } else {
            node = parsePrimary();
        }
        node = parsePostfix(std::move(node));
        if (withFilter) node = parseFilterExpr(std::move(node));
        return node;
    }

    ExprPtr parsePrimary() {
        const Token& t = cur();
        int line = t.line;
        switch (t.kind) {
        case Tok::name: {
            std::string n = next().text;
            auto e = make(ExprKind::literal, line);
            if (n == "true" || n == "True")
                e->value = Value::boolean(true);
            else if (n == "false" || n == "False")
                e->value = Value::boolean(false);
            else if (n == "none" || n == "None")
                e->value = Value::none();
            else {
                e->kind = ExprKind::name;
                e->name = n;
            }
            return e;
        }
        case Tok::string: {
            std::string s;
            while (cur().kind == Tok::string)
                s += next().text;
            auto e = make(ExprKind::literal, line);
            e->value = Value::string(std::move(s));
            return e;
        }
        case Tok::integer: {
            auto e = make(ExprKind::literal, line);
            e->value = Value::integer(next().intValue);
            return e;
        }
        case Tok::floating: {
            auto e = make(ExprKind::literal, line);
            e->value = Value::number(next().floatValue);
            return e;
        }
        case Tok::op:
            if (t.text == "(") {
                next();
                if (skipOp(")")) return make(ExprKind::tupleLiteral, line);
                ExprPtr inner = parseExpression();
                if (isOp(",")) {
                    auto tuple = make(ExprKind::tupleLiteral, line);
                    tuple->args.push_back(std::move(inner));
                    while (skipOp(",")) {
                        if (isOp(")")) break;
                        tuple->args.push_back(parseExpression());
                    }
                    inner = std::move(tuple);
                }
                expectOp(")");
                return inner;
            }
            if (t.text == "[") {
                next();
                auto list = make(ExprKind::listLiteral, line);
                while (!isOp("]")) {
                    if (!list->args.empty()) expectOp(",");
                    if (isOp("]")) break;
                    list->args.push_back(parseExpression());
                }
                expectOp("]");
                return list;
            }
            if (t.text == "{") {
                next();
                auto dict = make(ExprKind::dictLiteral, line);
                while (!isOp("}")) {
                    if (!dict->args.empty()) expectOp(",");
                    if (isOp("}")) break;
                    dict->args.push_back(parseExpression());
                    expectOp(":");
                    dict->args.push_back(parseExpression());
                }
                expectOp("}");
                return dict;
            }
            break;
        default:
            break;
        }
        fail("unexpected " + describe(t));
    }

    ExprPtr parsePostfix(ExprPtr node) {
        while (true) {
            if (isOp(".")) {
                int line = next().line;
                if (cur().kind == Tok::name) {
                    auto e = make(ExprKind::getAttr, line);
                    e->name = next().text;
                    e->args.push_back(std::move(node));
                    node = std::move(e);
                } else if (cur().kind == Tok::integer) {
                    auto e = make(ExprKind::getItem, line);
                    auto idx = make(ExprKind::literal, line);
                    idx->value = Value::integer(next().intValue);
                    e->args.push_back(std::move(node));
                    e->args.push_back(std::move(idx));
                    node = std::move(e);
                } else {
                    fail("expected an attribute name after '.', got " + describe(cur()));
                }
            } else if (isOp("[")) {
                node = parseSubscript(std::move(node));
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    ExprPtr parseSubscript(ExprPtr node) {
        int line = next().line;
        ExprPtr parts[3];
        bool isSlice = false;
        if (!isOp(":")) parts[0] = parseExpression();
        if (skipOp(":")) {
            isSlice = true;
            if (!isOp(":") && !isOp("]")) parts[1] = parseExpression();
            if (skipOp(":") && !isOp("]")) parts[2] = parseExpression();
        } else if (isOp(",")) {
            fail("tuple subscripts are not supported");
        }
        expectOp("]");
        auto e = make(isSlice ? ExprKind::slice : ExprKind::getItem, line);
        e->args.push_back(std::move(node));
        e->args.push_back(std::move(parts[0]));
        if (isSlice) {
            e->args.push_back(std::move(parts[1]));
            e->args.push_back(std::move(parts[2]));
        }
        return e;
    }

    void parseCallArgs(Expr& e) {
        expectOp("(");
        bool first = true;
        while (!isOp(")")) {
            if (!first) expectOp(",");
            first = false;
            if (isOp(")")) break;
            if (isOp("*") || isOp("**")) fail("argument unpacking with '*' is not supported");
            if (cur().kind == Tok::name && peek().kind == Tok::op && peek().text == "=") {
                std::string key = next().text;
                next();
                e.kwargs.emplace_back(key, parseExpression());
            } else {
                if (!e.kwargs.empty()) fail("positional argument after keyword argument");
                e.args.push_back(parseExpression());
            }
        }
        expectOp(")");
    }

    ExprPtr parseCall(ExprPtr callee) {
        auto e = make(ExprKind::call, cur().line);
        e->args.push_back(std::move(callee));
        parseCallArgs(*e);
        return e;
    }

    std::string parseDottedName() {
        std::string n = expectName();
        while (isOp(".") && peek().kind == Tok::name) {
            next();
            n += "." + next().text;
        }
        return n;
    }

    ExprPtr parseFilterChain(ExprPtr subject, bool leadingBar = true) {
        bool firstFilter = true;
        while ((leadingBar || !firstFilter) ? isOp("|") : true) {
            if (leadingBar || !firstFilter) next();
            firstFilter = false;
            auto f = make(ExprKind::filter, cur().line);
            f->name = parseDottedName();
            f->args.push_back(std::move(subject));
            if (isOp("(")) parseCallArgs(*f);
            subject = std::move(f);
        }
        return subject;
    }

    ExprPtr parseFilterExpr(ExprPtr node) {
        while (true) {
            if (isOp("|")) {
                node = parseFilterChain(std::move(node));
            } else if (isName("is")) {
                node = parseTest(std::move(node));
            } else if (isOp("(")) {
                node = parseCall(std::move(node));
            } else {
                return node;
            }
        }
    }

    ExprPtr parseTest(ExprPtr node) {
        int line = next().line; // "is"
        auto e = make(ExprKind::test, line);
        e->negated = skipName("not");
        e->name = parseDottedName();
        e->args.push_back(std::move(node));
        if (isOp("(")) {
            parseCallArgs(*e);
        } else if ((cur().kind == Tok::name || cur().kind == Tok::string || cur().kind == Tok::integer ||
                    cur().kind == Tok::floating || isOp("[") || isOp("{")) &&
                   !isName("else") && !isName("or") && !isName("and")) {
            if (isName("is")) fail("cannot chain multiple tests with 'is'");
            e->args.push_back(parsePostfix(parsePrimary()));
        }
        return e;
    }

    std::vector<Token> toks_;
    size_t pos_ = 0;
    int depth_ = 0;
    int maxDepth_;
    int loopDepth_ = 0;
};

} // namespace

TemplateAst parseTemplate(std::string_view source, int maxNestingDepth) {
    return Parser(tokenize(source), maxNestingDepth).parse();
}

} // namespace corvel::lm::jinja
