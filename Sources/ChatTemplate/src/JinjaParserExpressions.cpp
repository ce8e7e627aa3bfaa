// Expressions by precedence level, from conditional expressions down to literals, with
// postfix lookups, calls, filters and tests.
#include "JinjaParserState.hpp"

namespace corvel::lm::jinja {

// An expression, or an implicit tuple "a, b" where the context allows one.
ExprPtr Parser::parseTuple(bool allowImplicitTuple, bool withCondexpr) {
    int line = cur().line;
    ExprPtr first = parseExpression(withCondexpr);
    if (!allowImplicitTuple || !isOp(",")) return first;
    auto tuple = make(ExprKind::tupleLiteral, line);
    tuple->args.push_back(std::move(first));
    while (skipOp(",")) {
        if (cur().kind == Tok::varEnd || cur().kind == Tok::blockEnd) break;
        tuple->args.push_back(parseExpression(withCondexpr));
    }
    return sealed(std::move(tuple));
}

ExprPtr Parser::parseExpression(bool withCondexpr) {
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
        e = sealed(std::move(c));
    }
    return e;
}

ExprPtr Parser::parseOr() {
    ExprPtr left = parseAnd();
    while (isName("or")) {
        int line = next().line;
        auto e = make(ExprKind::logicalOr, line);
        e->args.push_back(std::move(left));
        e->args.push_back(parseAnd());
        left = sealed(std::move(e));
    }
    return left;
}

ExprPtr Parser::parseAnd() {
    ExprPtr left = parseNot();
    while (isName("and")) {
        int line = next().line;
        auto e = make(ExprKind::logicalAnd, line);
        e->args.push_back(std::move(left));
        e->args.push_back(parseNot());
        left = sealed(std::move(e));
    }
    return left;
}

ExprPtr Parser::parseNot() {
    if (isName("not")) {
        DepthGuard guard(*this);
        int line = next().line;
        auto e = make(ExprKind::unary, line);
        e->name = "not";
        e->args.push_back(parseNot());
        return sealed(std::move(e));
    }
    return parseCompare();
}

ExprPtr Parser::parseCompare() {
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
    return cmp ? sealed(std::move(cmp)) : std::move(first);
}

ExprPtr Parser::binary(ExprPtr left, const std::string& op, ExprPtr right, int line) {
    auto e = make(ExprKind::binary, line);
    e->name = op;
    e->args.push_back(std::move(left));
    e->args.push_back(std::move(right));
    return sealed(std::move(e));
}

ExprPtr Parser::parseMath1() {
    ExprPtr left = parseConcat();
    while (isOp("+") || isOp("-")) {
        Token op = next();
        left = binary(std::move(left), op.text, parseConcat(), op.line);
    }
    return left;
}

ExprPtr Parser::parseConcat() {
    ExprPtr left = parseMath2();
    while (isOp("~")) {
        Token op = next();
        left = binary(std::move(left), "~", parseMath2(), op.line);
    }
    return left;
}

ExprPtr Parser::parseMath2() {
    ExprPtr left = parsePow();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
        Token op = next();
        left = binary(std::move(left), op.text, parsePow(), op.line);
    }
    return left;
}

ExprPtr Parser::parsePow() {
    ExprPtr left = parseUnary(true);
    while (isOp("**")) {
        Token op = next();
        left = binary(std::move(left), "**", parseUnary(true), op.line);
    }
    return left;
}

ExprPtr Parser::parseUnary(bool withFilter) {
    DepthGuard guard(*this);
    ExprPtr node;
    if (isOp("-") || isOp("+")) {
        Token op = next();
        node = make(ExprKind::unary, op.line);
        node->name = op.text;
        node->args.push_back(parseUnary(false));
        node = sealed(std::move(node));
    } else {
        node = parsePrimary();
    }
    node = parsePostfix(std::move(node));
    if (withFilter) node = parseFilterExpr(std::move(node));
    return node;
}

ExprPtr Parser::parsePrimary() {
    const Token& t = cur();
    const int line = t.line;
    switch (t.kind) {
    case Tok::name:
        return parseNameOrConstant();
    case Tok::string: {
        // Adjacent string literals concatenate, as in Python.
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
        if (t.text == "(") return parseParenthesized();
        if (t.text == "[") return parseListLiteral();
        if (t.text == "{") return parseDictLiteral();
        break;
    default:
        break;
    }
    fail("unexpected " + describe(t));
}

ExprPtr Parser::parseNameOrConstant() {
    const int line = cur().line;
    const std::string n = next().text;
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

// "(expr)", "()" or a tuple "(a, b)".
ExprPtr Parser::parseParenthesized() {
    const int line = next().line;
    if (skipOp(")")) return make(ExprKind::tupleLiteral, line);
    ExprPtr inner = parseExpression();
    if (isOp(",")) {
        auto tuple = make(ExprKind::tupleLiteral, line);
        tuple->args.push_back(std::move(inner));
        while (skipOp(",")) {
            if (isOp(")")) break;
            tuple->args.push_back(parseExpression());
        }
        inner = sealed(std::move(tuple));
    }
    expectOp(")");
    return inner;
}

ExprPtr Parser::parseListLiteral() {
    auto list = make(ExprKind::listLiteral, next().line);
    while (!isOp("]")) {
        if (!list->args.empty()) expectOp(",");
        if (isOp("]")) break;
        list->args.push_back(parseExpression());
    }
    expectOp("]");
    return sealed(std::move(list));
}

ExprPtr Parser::parseDictLiteral() {
    auto dict = make(ExprKind::dictLiteral, next().line);
    while (!isOp("}")) {
        if (!dict->args.empty()) expectOp(",");
        if (isOp("}")) break;
        dict->args.push_back(parseExpression());
        expectOp(":");
        dict->args.push_back(parseExpression());
    }
    expectOp("}");
    return sealed(std::move(dict));
}

ExprPtr Parser::parsePostfix(ExprPtr node) {
    while (true) {
        if (isOp(".")) {
            int line = next().line;
            if (cur().kind == Tok::name) {
                auto e = make(ExprKind::getAttr, line);
                e->name = next().text;
                e->args.push_back(std::move(node));
                node = sealed(std::move(e));
            } else if (cur().kind == Tok::integer) {
                auto e = make(ExprKind::getItem, line);
                auto idx = make(ExprKind::literal, line);
                idx->value = Value::integer(next().intValue);
                e->args.push_back(std::move(node));
                e->args.push_back(std::move(idx));
                node = sealed(std::move(e));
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

ExprPtr Parser::parseSubscript(ExprPtr node) {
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
    return sealed(std::move(e));
}

void Parser::parseCallArgs(Expr& e) {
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

ExprPtr Parser::parseCall(ExprPtr callee) {
    auto e = make(ExprKind::call, cur().line);
    e->args.push_back(std::move(callee));
    parseCallArgs(*e);
    return sealed(std::move(e));
}

std::string Parser::parseDottedName() {
    std::string n = expectName();
    while (isOp(".") && peek().kind == Tok::name) {
        next();
        n += "." + next().text;
    }
    return n;
}

ExprPtr Parser::parseFilterChain(ExprPtr subject, bool leadingBar) {
    bool firstFilter = true;
    while ((leadingBar || !firstFilter) ? isOp("|") : true) {
        if (leadingBar || !firstFilter) next();
        firstFilter = false;
        auto f = make(ExprKind::filter, cur().line);
        f->name = parseDottedName();
        f->args.push_back(std::move(subject));
        if (isOp("(")) parseCallArgs(*f);
        subject = sealed(std::move(f));
    }
    return subject;
}

ExprPtr Parser::parseFilterExpr(ExprPtr node) {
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

ExprPtr Parser::parseTest(ExprPtr node) {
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
    return sealed(std::move(e));
}

} // namespace corvel::lm::jinja
