// Syntax tree of a parsed template: expressions and statements.
#pragma once

#include "JinjaValue.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvel::lm::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind {
    literal, // value
    name,    // name
    getAttr, // args[0].name
    getItem, // args[0][args[1]]
    slice,   // args[0][args[1]:args[2]:args[3]] (null parts allowed)
    call,    // args[0](args[1..], kwargs)
    filter,  // name(args[0], args[1..], kwargs); args[0] is null inside filter blocks
    test,    // args[0] is name(args[1..]); negated for "is not"
    unary,   // name is "-", "+" or "not"
    binary,  // args[0] name args[1]; name is an arithmetic operator or "~"
    compare, // args[0] ops[0] args[1] ops[1] args[2] ...
    logicalAnd,
    logicalOr,
    conditional, // args[0] if args[1] else args[2] (args[2] may be null)
    listLiteral,
    tupleLiteral,
    dictLiteral, // args alternate key, value
};

struct Expr {
    ExprKind kind;
    int line = 0;
    Value value;
    std::string name;
    std::vector<ExprPtr> args;
    std::vector<std::pair<std::string, ExprPtr>> kwargs;
    std::vector<std::string> ops;
    bool negated = false;
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

enum class NodeKind {
    text,        // text
    output,      // {{ expr }}
    ifChain,     // conditions[i] -> bodies[i]; elseBody
    forLoop,     // for targets in expr [if filter] body else elseBody
    set,         // targets (or attrTarget.attr) = expr
    setBlock,    // {% set target %}body{% endset %}, optional filters applied to the text
    macro,       // name(params) body
    callBlock,   // {% call(params) expr %}body{% endcall %}
    filterBlock, // {% filter f %}body{% endfilter %}
    with,        // {% with a = 1 %}body{% endwith %}
    loopBreak,
    loopContinue,
};

struct Param {
    std::string name;
    ExprPtr defaultValue; // may be null
};

struct Node {
    NodeKind kind;
    int line = 0;
    std::string text;      // text, or the name of a macro / set target / attribute owner
    std::string attribute; // set ns.attribute = ...
    std::vector<std::string> targets;
    bool targetIsTuple = false;
    ExprPtr expr;   // output, set value, for iterable, call expression
    ExprPtr filter; // for-loop condition; filter chain of set/filter blocks
    std::vector<ExprPtr> conditions;
    std::vector<Body> bodies;
    Body body;
    Body elseBody;
    std::vector<Param> params;
    std::vector<std::pair<std::string, ExprPtr>> assignments; // with
};

struct TemplateAst {
    Body body;
};

} // namespace corvel::lm::jinja
