// Executes a parsed template against a context of values, within the sandbox limits.
#pragma once

#include "JinjaAst.hpp"
#include "JinjaValue.hpp"
#include "ChatTemplate/ChatTemplate.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvel::lm::jinja {

// raise_exception(msg) from the template; its message is the template's own.
class RaisedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Scope {
    std::unordered_map<std::string, Value> vars;
    std::shared_ptr<Scope> parent;
    const Value* lookup(const std::string& name) const;
};

class Interpreter {
  public:
    explicit Interpreter(const TemplateLimits& limits);

    // Throws TemplateError (with the line) for any failure.
    std::string render(const TemplateAst& ast, const DictObj& context);

    // --- used by the built-in filters, tests and methods ---
    const TemplateLimits& limits() const { return limits_; }
    void charge(uint64_t units);
    Value makeString(std::string s);
    Value makeList(std::vector<Value> items, bool tuple = false);
    Value makeSequence(std::vector<Value> items, SeqKind kind);
    Value call(const Value& callee, CallArgs& args);
    Value applyFilter(const std::string& name, const Value& subject, CallArgs& args);
    bool applyTest(const std::string& name, const Value& subject, CallArgs& args);
    // Jinja's attribute and item lookup: missing parts give Undefined, using Undefined fails.
    Value getAttr(const Value& obj, const std::string& name);
    Value getItem(const Value& obj, const Value& key);
    // The items a for loop or a filter iterates over.
    std::vector<Value> iterate(const Value& v);

  private:
    enum class Flow { normal, breakLoop, continueLoop };
    struct DepthGuard;

    Flow exec(const Body& body);
    Flow execNode(const Node& n);
    void execFor(const Node& n);
    void execSet(const Node& n, Value v);
    Value defineMacro(const Node& n);
    Value eval(const Expr& e);
    Value evalFilterChain(const Expr& e, const Value* subject);
    Value evalBinary(const std::string& op, const Value& a, const Value& b);
    Value evalCompare(const Expr& e);
    Value evalSlice(const Value& obj, const Value& start, const Value& stop, const Value& step);
    void collectArgs(const Expr& e, size_t firstArg, CallArgs& out);
    void write(std::string_view s);
    std::string capture(const Body& body);
    void setVar(const std::string& name, Value v);

    TemplateLimits limits_;
    std::string* out_ = nullptr;
    std::shared_ptr<Scope> scope_;
    uint64_t work_ = 0;
    uint64_t iterations_ = 0;
    int callDepth_ = 0;
    int evalDepth_ = 0; // nested eval/exec frames, bounded to protect the stack
    int line_ = 0;
};

// Built-ins (JinjaBuiltins.cpp).
Value callFilter(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args);
bool callTest(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args);
// Python's "format % args" for the conversions templates use (s, r, d, i, f, x, %).
std::string printfFormat(const std::string& format, const Value& args);
// A bound method such as "abc".upper, or Undefined when the type has no such method.
Value boundMethod(const Value& receiver, const std::string& name);
void addGlobals(DictObj& globals);

// Argument reading for built-ins: the named argument, else the positional one, else `def`.
Value argument(const CallArgs& args, size_t position, std::string_view name, const Value& def = Value());
void checkArguments(const CallArgs& args, std::string_view function, size_t maxPositional,
                    std::initializer_list<std::string_view> names);

} // namespace corvel::lm::jinja
