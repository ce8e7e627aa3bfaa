// Recursive-descent parser with Jinja's operator precedence: the template's structure of text,
// output and block tags. Nesting is bounded so that a hostile template cannot exhaust the stack.
#include "JinjaParser.hpp"

#include "JinjaParserState.hpp"

namespace corvel::lm::jinja {

// Parses until one of `endTags` opens a block tag; leaves the tokens after that tag name.
Body Parser::parseBody(std::initializer_list<std::string_view> endTags, std::string& foundEnd) {
    DepthGuard guard(*this);
    BodyGuard bodyGuard(*this);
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

NodePtr Parser::parseStatement() {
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

TemplateAst parseTemplate(std::string_view source, int maxNestingDepth) {
    return Parser(tokenize(source), maxNestingDepth).parse();
}

} // namespace corvel::lm::jinja
