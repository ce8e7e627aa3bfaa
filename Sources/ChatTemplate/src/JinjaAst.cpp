// Tear-down of syntax trees without recursion: a refused template can hold a tree far deeper
// than the stack allows to walk.
#include "JinjaAst.hpp"

namespace corvel::lm::jinja {

namespace {

void detach(Expr& e, std::vector<ExprPtr>& pending) {
    for (auto& a : e.args)
        if (a) pending.push_back(std::move(a));
    for (auto& [key, a] : e.kwargs)
        if (a) pending.push_back(std::move(a));
    e.args.clear();
    e.kwargs.clear();
}

void detach(Body& body, std::vector<NodePtr>& pending) {
    for (auto& n : body)
        if (n) pending.push_back(std::move(n));
    body.clear();
}

void detach(Node& n, std::vector<NodePtr>& pending) {
    detach(n.body, pending);
    detach(n.elseBody, pending);
    for (auto& b : n.bodies)
        detach(b, pending);
    n.bodies.clear();
}

} // namespace

Expr::~Expr() {
    if (args.empty() && kwargs.empty()) return;
    std::vector<ExprPtr> pending;
    detach(*this, pending);
    while (!pending.empty()) {
        ExprPtr e = std::move(pending.back());
        pending.pop_back();
        detach(*e, pending); // so that destroying `e` itself goes no deeper
    }
}

Node::~Node() {
    std::vector<NodePtr> pending;
    detach(*this, pending);
    while (!pending.empty()) {
        NodePtr n = std::move(pending.back());
        pending.pop_back();
        detach(*n, pending);
    }
}

} // namespace corvel::lm::jinja
