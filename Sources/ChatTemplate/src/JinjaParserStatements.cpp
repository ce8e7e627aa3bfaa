// Block tags: if, for, set, macro, call, filter and with.
#include "JinjaParserState.hpp"

namespace corvel::lm::jinja {

NodePtr Parser::parseIf(int line) {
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

void Parser::parseTargets(Node& n) {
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

NodePtr Parser::parseFor(int line) {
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

NodePtr Parser::parseSet(int line) {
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

void Parser::parseParams(std::vector<Param>& params) {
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

NodePtr Parser::parseMacro(int line) {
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

NodePtr Parser::parseCallBlock(int line) {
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

NodePtr Parser::parseFilterBlock(int line) {
    auto n = makeNode(NodeKind::filterBlock, line);
    n->filter = parseFilterChain(nullptr, /*leadingBar=*/false);
    expectBlockEnd();
    std::string end;
    n->body = parseBody({"endfilter"}, end);
    expectBlockEnd();
    return n;
}

NodePtr Parser::parseWith(int line) {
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

} // namespace corvel::lm::jinja
