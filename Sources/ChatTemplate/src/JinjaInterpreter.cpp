// Tree-walking evaluator. Every loop iteration, evaluation step and produced byte is charged
// against the sandbox limits, so a hostile template fails fast instead of running away.
#include "JinjaInterpreter.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace corvel::lm::jinja {

const Value* Scope::lookup(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent.get()) {
        auto it = s->vars.find(name);
        if (it != s->vars.end()) return &it->second;
    }
    return nullptr;
}

Interpreter::Interpreter(const TemplateLimits& limits) : limits_(limits) {}

// Source nesting is bounded by the parser, but macro calls multiply it; this bounds the product.
struct Interpreter::DepthGuard {
    static constexpr int kMaxEvalDepth = 2000;
    int& depth;
    explicit DepthGuard(int& d) : depth(d) {
        if (++depth > kMaxEvalDepth) {
            --depth;
            throw EvalError("template evaluation nested too deeply");
        }
    }
    ~DepthGuard() { --depth; }
};

void Interpreter::charge(uint64_t units) {
    work_ += units;
    if (work_ > limits_.maxWork) throw EvalError("template exceeded its evaluation budget");
}

Value Interpreter::makeString(std::string s) {
    if (s.size() > limits_.maxOutputBytes) throw EvalError("string value exceeds the size limit");
    charge(s.size() / 16 + 1);
    return Value::string(std::move(s));
}

Value Interpreter::makeList(std::vector<Value> items, bool tuple) {
    return makeSequence(std::move(items), tuple ? SeqKind::tuple : SeqKind::list);
}

Value Interpreter::makeSequence(std::vector<Value> items, SeqKind kind) {
    if (items.size() > limits_.maxCollectionSize) throw EvalError("list exceeds the size limit");
    charge(items.size() + 1);
    return Value::sequence(std::move(items), kind);
}

void Interpreter::write(std::string_view s) {
    if (out_->size() + s.size() > limits_.maxOutputBytes) throw EvalError("output exceeds the size limit");
    charge(s.size() / 16 + 1);
    out_->append(s);
}

std::string Interpreter::capture(const Body& body) {
    std::string buffer;
    std::string* saved = out_;
    out_ = &buffer;
    try {
        exec(body);
    } catch (...) {
        out_ = saved;
        throw;
    }
    out_ = saved;
    return buffer;
}

std::string Interpreter::render(const TemplateAst& ast, const DictObj& context) {
    auto globals = std::make_shared<Scope>();
    DictObj builtins;
    addGlobals(builtins);
    for (const auto& [k, v] : builtins.items)
        globals->vars[k.str()] = v;
    for (const auto& [k, v] : context.items)
        if (k.isString()) globals->vars[k.str()] = v;
    scope_ = std::make_shared<Scope>();
    scope_->parent = globals;
    std::string output;
    out_ = &output;
    try {
        exec(ast.body);
    } catch (const RaisedError& e) {
        throw TemplateError(e.what());
    } catch (const EvalError& e) {
        throw TemplateError("chat template error on line " + std::to_string(line_) + ": " + e.what());
    } catch (const std::bad_alloc&) {
        throw TemplateError("chat template error on line " + std::to_string(line_) + ": out of memory");
    }
    scope_.reset();
    return output;
}

void Interpreter::setVar(const std::string& name, Value v) {
    scope_->vars[name] = std::move(v);
}

Interpreter::Flow Interpreter::exec(const Body& body) {
    for (const auto& node : body) {
        Flow f = execNode(*node);
        if (f != Flow::normal) return f;
    }
    return Flow::normal;
}

namespace {
struct ScopeGuard {
    std::shared_ptr<Scope>& slot;
    std::shared_ptr<Scope> saved;
    ScopeGuard(std::shared_ptr<Scope>& s, std::shared_ptr<Scope> parent) : slot(s), saved(s) {
        auto child = std::make_shared<Scope>();
        child->parent = std::move(parent);
        slot = std::move(child);
    }
    ~ScopeGuard() { slot = saved; }
};
} // namespace

Interpreter::Flow Interpreter::execNode(const Node& n) {
    DepthGuard depth(evalDepth_);
    line_ = n.line;
    charge(1);
    switch (n.kind) {
    case NodeKind::text:
        write(n.text);
        return Flow::normal;
    case NodeKind::output: {
        Value v = eval(*n.expr);
        if (v.isString())
            write(v.str());
        else
            write(toStr(v));
        return Flow::normal;
    }
    case NodeKind::ifChain:
        for (size_t i = 0; i < n.conditions.size(); ++i) {
            if (eval(*n.conditions[i]).truthy()) return exec(n.bodies[i]);
        }
        return exec(n.elseBody);
    case NodeKind::forLoop:
        execFor(n);
        return Flow::normal;
    case NodeKind::set:
        execSet(n, eval(*n.expr));
        return Flow::normal;
    case NodeKind::setBlock: {
        Value v = makeString(capture(n.body));
        if (n.filter) v = evalFilterChain(*n.filter, &v);
        setVar(n.text, std::move(v));
        return Flow::normal;
    }
    case NodeKind::macro:
        setVar(n.text, defineMacro(n));
        return Flow::normal;
    case NodeKind::callBlock: {
        // The block body becomes `caller`, visible to the macro it is passed to.
        Value callerMacro = defineMacro(n);
        const Expr& callExpr = *n.expr;
        Value callee = eval(*callExpr.args[0]);
        CallArgs args;
        collectArgs(callExpr, 1, args);
        args.named.emplace_back("caller", callerMacro);
        line_ = n.line;
        Value result = call(callee, args);
        write(toStr(result));
        return Flow::normal;
    }
    case NodeKind::filterBlock: {
        Value text = makeString(capture(n.body));
        line_ = n.line;
        write(toStr(evalFilterChain(*n.filter, &text)));
        return Flow::normal;
    }
    case NodeKind::with: {
        std::vector<std::pair<std::string, Value>> values;
        for (const auto& [name, expr] : n.assignments)
            values.emplace_back(name, eval(*expr));
        ScopeGuard guard(scope_, scope_);
        for (auto& [name, v] : values)
            setVar(name, std::move(v));
        return exec(n.body);
    }
    case NodeKind::loopBreak:
        return Flow::breakLoop;
    case NodeKind::loopContinue:
        return Flow::continueLoop;
    }
    return Flow::normal;
}

void Interpreter::execSet(const Node& n, Value v) {
    if (!n.attribute.empty()) {
        const Value* owner = scope_->lookup(n.text);
        if (!owner || !owner->isDict() || owner->dictObj().kind != DictKind::nameSpace)
            throw EvalError("cannot assign attribute on non-namespace object");
        owner->dictObj().set(Value::string(n.attribute), std::move(v));
        return;
    }
    if (!n.targetIsTuple) {
        setVar(n.targets[0], std::move(v));
        return;
    }
    std::vector<Value> parts = iterate(v);
    if (parts.size() != n.targets.size())
        throw EvalError(parts.size() > n.targets.size() ? "too many values to unpack"
                                                        : "not enough values to unpack");
    for (size_t i = 0; i < parts.size(); ++i)
        setVar(n.targets[i], parts[i]);
}

void Interpreter::execFor(const Node& n) {
    std::vector<Value> items = iterate(eval(*n.expr));
    auto bindTargets = [&](const Value& item) {
        if (!n.targetIsTuple) {
            setVar(n.targets[0], item);
            return;
        }
        std::vector<Value> parts = iterate(item);
        if (parts.size() != n.targets.size())
            throw EvalError(parts.size() > n.targets.size() ? "too many values to unpack"
                                                            : "not enough values to unpack");
        for (size_t i = 0; i < parts.size(); ++i)
            setVar(n.targets[i], parts[i]);
    };
    if (n.filter) {
        std::vector<Value> kept;
        for (auto& item : items) {
            charge(1);
            ScopeGuard guard(scope_, scope_);
            bindTargets(item);
            if (eval(*n.filter).truthy()) kept.push_back(std::move(item));
        }
        items = std::move(kept);
    }
    if (items.empty()) {
        exec(n.elseBody);
        return;
    }
    const int64_t length = static_cast<int64_t>(items.size());
    // One loop object per loop, updated in place each iteration (as Jinja's loop context is).
    static const char* const kFields[] = {"index",    "index0", "revindex", "revindex0", "first",
                                          "last",     "length", "depth",    "depth0",    "previtem",
                                          "nextitem", "cycle",  "changed"};
    Value loop = Value::newDict(DictKind::loop);
    auto position = std::make_shared<int64_t>(0);
    for (const char* field : kFields)
        loop.dictObj().set(Value::string(field), Value());
    loop.dictObj().items[11].second =
        Value::callable("loop.cycle", [position](Interpreter&, CallArgs& a) -> Value {
            if (a.positional.empty()) throw EvalError("no items for cycling given");
            return a.positional[static_cast<size_t>(*position) % a.positional.size()];
        });
    auto lastSeen = std::make_shared<std::optional<Value>>();
    loop.dictObj().items[12].second =
        Value::callable("loop.changed", [lastSeen](Interpreter&, CallArgs& a) -> Value {
            Value current = Value::list(a.positional);
            if (*lastSeen && equals(**lastSeen, current)) return Value::boolean(false);
            *lastSeen = current;
            return Value::boolean(true);
        });
    auto& fields = loop.dictObj().items;
    for (int64_t i = 0; i < length; ++i) {
        if (++iterations_ > limits_.maxLoopIterations)
            throw EvalError("for loop exceeded the limit of " + std::to_string(limits_.maxLoopIterations) +
                            " iterations");
        line_ = n.line;
        charge(1);
        ScopeGuard guard(scope_, scope_);
        *position = i;
        fields[0].second = Value::integer(i + 1);
        fields[1].second = Value::integer(i);
        fields[2].second = Value::integer(length - i);
        fields[3].second = Value::integer(length - i - 1);
        fields[4].second = Value::boolean(i == 0);
        fields[5].second = Value::boolean(i == length - 1);
        fields[6].second = Value::integer(length);
        fields[7].second = Value::integer(1);
        fields[8].second = Value::integer(0);
        fields[9].second =
            i > 0 ? items[static_cast<size_t>(i - 1)] : Value::undefined("there is no previous item");
        fields[10].second =
            i + 1 < length ? items[static_cast<size_t>(i + 1)] : Value::undefined("there is no next item");
        setVar("loop", loop);
        bindTargets(items[static_cast<size_t>(i)]);
        Flow f = exec(n.body);
        if (f == Flow::breakLoop) break;
    }
}

Value Interpreter::defineMacro(const Node& n) {
    std::weak_ptr<Scope> definingScope = scope_;
    const Node* node = &n;
    std::string name = n.kind == NodeKind::macro ? n.text : "caller";
    return Value::callable(name, [node, definingScope, name](Interpreter& in, CallArgs& args) -> Value {
        auto parent = definingScope.lock();
        if (!parent) throw EvalError("macro '" + name + "' called after its scope ended");
        if (++in.callDepth_ > in.limits_.maxCallDepth) {
            --in.callDepth_;
            throw EvalError("macro calls nested deeper than " + std::to_string(in.limits_.maxCallDepth));
        }
        struct DepthRelease {
            int& d;
            ~DepthRelease() { --d; }
        } release{in.callDepth_};
        ScopeGuard guard(in.scope_, parent);
        const auto& params = node->params;
        std::vector<Value> extra;
        for (size_t i = 0; i < args.positional.size(); ++i) {
            if (i < params.size())
                in.setVar(params[i].name, args.positional[i]);
            else
                extra.push_back(args.positional[i]);
        }
        Value kwargs = Value::newDict();
        for (auto& [key, v] : args.named) {
            auto it =
                std::find_if(params.begin(), params.end(), [&](const Param& p) { return p.name == key; });
            if (it != params.end()) {
                if (static_cast<size_t>(it - params.begin()) < args.positional.size())
                    throw EvalError("macro '" + name + "' got multiple values for argument '" + key + "'");
                in.setVar(key, v);
            } else if (key == "caller") {
                in.setVar("caller", v);
            } else {
                kwargs.dictObj().set(Value::string(key), v);
            }
        }
        for (const auto& p : params) {
            if (in.scope_->vars.count(p.name)) continue;
            in.setVar(p.name, p.defaultValue
                                  ? in.eval(*p.defaultValue)
                                  : Value::undefined("parameter '" + p.name + "' was not provided"));
        }
        in.setVar("varargs", in.makeList(std::move(extra), true));
        in.setVar("kwargs", kwargs);
        int savedLine = in.line_;
        std::string text = in.capture(node->body);
        in.line_ = savedLine;
        return in.makeString(std::move(text));
    });
}

void Interpreter::collectArgs(const Expr& e, size_t firstArg, CallArgs& out) {
    for (size_t i = firstArg; i < e.args.size(); ++i)
        out.positional.push_back(eval(*e.args[i]));
    for (const auto& [name, expr] : e.kwargs)
        out.named.emplace_back(name, eval(*expr));
}

Value Interpreter::call(const Value& callee, CallArgs& args) {
    if (callee.isUndefined()) throw EvalError(callee.undefinedHint());
    if (!callee.isCallable()) throw EvalError("'" + callee.typeName() + "' object is not callable");
    charge(1);
    return callee.callableObj().fn(*this, args);
}

Value Interpreter::applyFilter(const std::string& name, const Value& subject, CallArgs& args) {
    charge(1);
    return callFilter(*this, name, subject, args);
}

bool Interpreter::applyTest(const std::string& name, const Value& subject, CallArgs& args) {
    charge(1);
    return callTest(*this, name, subject, args);
}

std::vector<Value> Interpreter::iterate(const Value& v) {
    if (v.isList()) {
        charge(v.items().size());
        if (v.isGenerator()) { // one pass exhausts it
            if (!v.listObj().deferredError.empty()) throw EvalError(v.listObj().deferredError);
            std::vector<Value> taken;
            taken.swap(v.listObj().items);
            return taken;
        }
        return v.items();
    }
    if (v.isDict()) {
        std::vector<Value> keys;
        for (const auto& [k, val] : v.dictObj().items)
            keys.push_back(k);
        charge(keys.size());
        return keys;
    }
    if (v.isString()) {
        std::vector<Value> chars;
        for (auto& c : scalarsOf(v.str()))
            chars.push_back(Value::string(std::move(c)));
        charge(chars.size());
        return chars;
    }
    if (v.isUndefined()) return {};
    throw EvalError("'" + v.typeName() + "' object is not iterable");
}

static std::string undefinedAttr(const Value& obj, const std::string& name) {
    return "'" + obj.typeName() + " object' has no attribute '" + name + "'";
}

Value Interpreter::getAttr(const Value& obj, const std::string& name) {
    if (obj.isUndefined()) throw EvalError(obj.undefinedHint());
    if (obj.isDict()) {
        const DictObj& d = obj.dictObj();
        if (d.kind == DictKind::plain) {
            Value method = boundMethod(obj, name);
            if (!method.isUndefined()) return method;
        }
        if (const Value* v = d.find(std::string_view(name))) return *v;
        return Value::undefined(undefinedAttr(obj, name));
    }
    Value method = boundMethod(obj, name);
    if (!method.isUndefined()) return method;
    return Value::undefined(undefinedAttr(obj, name));
}

static bool normalizeIndex(int64_t& index, size_t size) {
    if (index < 0) index += static_cast<int64_t>(size);
    return index >= 0 && static_cast<uint64_t>(index) < size;
}

Value Interpreter::getItem(const Value& obj, const Value& key) {
    if (obj.isUndefined()) throw EvalError(obj.undefinedHint());
    if (obj.isDict()) {
        if (const Value* v = obj.dictObj().find(key)) return *v;
        if (key.isString()) return getAttr(obj, key.str());
        return Value::undefined("'" + obj.typeName() + " object' has no element " + toRepr(key));
    }
    if (obj.isList() && !obj.isIndexable())
        throw EvalError("'" + obj.typeName() + "' object is not subscriptable");
    if ((obj.isList() || obj.isString()) && (key.isInt() || key.isBool())) {
        int64_t index = key.asInt();
        if (obj.isList()) {
            const auto& items = obj.items();
            if (normalizeIndex(index, items.size())) return items[static_cast<size_t>(index)];
        } else {
            std::vector<std::string> chars = scalarsOf(obj.str());
            charge(chars.size() / 16);
            if (normalizeIndex(index, chars.size())) return Value::string(chars[static_cast<size_t>(index)]);
        }
        return Value::undefined("'" + obj.typeName() + " object' has no element " +
                                std::to_string(key.asInt()));
    }
    if (key.isString()) return getAttr(obj, key.str());
    return Value::undefined("'" + obj.typeName() + " object' has no element " + toRepr(key));
}

Value Interpreter::evalSlice(const Value& obj, const Value& startV, const Value& stopV, const Value& stepV) {
    if (obj.isUndefined()) throw EvalError(obj.undefinedHint());
    auto asIndex = [](const Value& v, const char* what) -> std::optional<int64_t> {
        if (v.isUndefined() || v.isNone()) return std::nullopt;
        if (!v.isInt() && !v.isBool())
            throw EvalError(std::string("slice ") + what + " must be an integer or None");
        return v.asInt();
    };
    std::optional<int64_t> start = asIndex(startV, "start"), stop = asIndex(stopV, "stop"),
                           stepOpt = asIndex(stepV, "step");
    int64_t step = stepOpt.value_or(1);
    if (step == 0) throw EvalError("slice step cannot be zero");
    std::vector<Value> source;
    std::vector<std::string> chars;
    size_t size = 0;
    if (obj.isIndexable())
        size = obj.items().size();
    else if (obj.isString())
        size = (chars = scalarsOf(obj.str())).size();
    else
        throw EvalError("'" + obj.typeName() + "' object is not subscriptable");
    const int64_t len = static_cast<int64_t>(size);
    // Python's slice index adjustment.
    auto adjust = [&](std::optional<int64_t> v, int64_t def) {
        if (!v) return def;
        int64_t x = *v;
        if (x < 0) {
            x += len;
            if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= len) {
            x = step < 0 ? len - 1 : len;
        }
        return x;
    };
    int64_t b = adjust(start, step < 0 ? len - 1 : 0);
    int64_t e = adjust(stop, step < 0 ? -1 : len);
    std::vector<size_t> picks;
    if (step > 0)
        for (int64_t i = b; i < e; i += step)
            picks.push_back(static_cast<size_t>(i));
    else
        for (int64_t i = b; i > e; i += step)
            picks.push_back(static_cast<size_t>(i));
    charge(picks.size());
    if (obj.isString()) {
        std::string out;
        for (size_t i : picks)
            out += chars[i];
        return makeString(std::move(out));
    }
    std::vector<Value> out;
    out.reserve(picks.size());
    for (size_t i : picks)
        out.push_back(obj.items()[i]);
    return makeList(std::move(out), obj.isTuple());
}

Value Interpreter::evalFilterChain(const Expr& e, const Value* subject) {
    Value input = e.args[0] ? (e.args[0]->kind == ExprKind::filter ? evalFilterChain(*e.args[0], subject)
                                                                   : eval(*e.args[0]))
                            : *subject;
    CallArgs args;
    collectArgs(e, 1, args);
    line_ = e.line;
    return applyFilter(e.name, input, args);
}

namespace {

[[noreturn]] void undefinedOperand(const Value& v) {
    throw EvalError(v.undefinedHint());
}

void checkOverflow(bool overflow) {
    if (overflow) throw EvalError("integer overflow");
}

double floorMod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

} // namespace

Value Interpreter::evalBinary(const std::string& op, const Value& a, const Value& b) {
    if (op == "~") {
        std::string s = toStr(a);
        s += toStr(b);
        return makeString(std::move(s));
    }
    if (a.isUndefined()) undefinedOperand(a);
    if (b.isUndefined()) undefinedOperand(b);
    auto unsupported = [&]() -> Value {
        throw EvalError("unsupported operand type(s) for " + op + ": '" + a.typeName() + "' and '" +
                        b.typeName() + "'");
    };
    if (op == "+") {
        if (a.isString() && b.isString()) return makeString(a.str() + b.str());
        if (a.isIndexable() && b.isIndexable() && a.isTuple() == b.isTuple()) {
            std::vector<Value> items = a.items();
            items.insert(items.end(), b.items().begin(), b.items().end());
            return makeList(std::move(items), a.isTuple());
        }
    }
    if (op == "*") {
        const Value* seq =
            (a.isString() || a.isIndexable()) ? &a : ((b.isString() || b.isIndexable()) ? &b : nullptr);
        const Value* count = seq == &a ? &b : &a;
        if (seq && (count->isInt() || count->isBool())) {
            int64_t n = std::max<int64_t>(0, count->asInt());
            if (seq->isString()) {
                if (n > 0 && seq->str().size() > limits_.maxOutputBytes / static_cast<uint64_t>(n))
                    throw EvalError("string value exceeds the size limit");
                std::string s;
                for (int64_t i = 0; i < n; ++i)
                    s += seq->str();
                return makeString(std::move(s));
            }
            if (n > 0 && seq->items().size() > limits_.maxCollectionSize / static_cast<uint64_t>(n))
                throw EvalError("list exceeds the size limit");
            std::vector<Value> items;
            for (int64_t i = 0; i < n; ++i)
                items.insert(items.end(), seq->items().begin(), seq->items().end());
            return makeList(std::move(items), seq->isTuple());
        }
    }
    if (op == "%" && a.isString()) return makeString(printfFormat(a.str(), b));
    if (!a.isNumber() || !b.isNumber()) return unsupported();
    const bool useFloat = a.isFloat() || b.isFloat();
    if (op == "/") {
        if (b.asDouble() == 0) throw EvalError("division by zero");
        return Value::number(a.asDouble() / b.asDouble());
    }
    if (useFloat) {
        double x = a.asDouble(), y = b.asDouble();
        if (op == "+") return Value::number(x + y);
        if (op == "-") return Value::number(x - y);
        if (op == "*") return Value::number(x * y);
        if (op == "//") {
            if (y == 0) throw EvalError("float floor division by zero");
            return Value::number(std::floor(x / y));
        }
        if (op == "%") {
            if (y == 0) throw EvalError("float modulo");
            return Value::number(floorMod(x, y));
        }
        if (op == "**") {
            if (x == 0 && y < 0) throw EvalError("0.0 cannot be raised to a negative power");
            return Value::number(std::pow(x, y));
        }
        return unsupported();
    }
    int64_t x = a.asInt(), y = b.asInt(), r = 0;
    if (op == "+" || op == "-" || op == "*") {
        checkOverflow(op == "+"   ? __builtin_add_overflow(x, y, &r)
                      : op == "-" ? __builtin_sub_overflow(x, y, &r)
                                  : __builtin_mul_overflow(x, y, &r));
        return Value::integer(r);
    }
    if (op == "//" || op == "%") {
        if (y == 0) throw EvalError("integer division or modulo by zero");
        if (x == std::numeric_limits<int64_t>::min() && y == -1) throw EvalError("integer overflow");
        int64_t q = x / y, m = x % y;
        if (m != 0 && ((m < 0) != (y < 0))) {
            --q;
            m += y;
        }
        return Value::integer(op == "//" ? q : m);
    }
    if (op == "**") {
        if (y < 0) {
            if (x == 0) throw EvalError("0.0 cannot be raised to a negative power");
            return Value::number(std::pow(static_cast<double>(x), static_cast<double>(y)));
        }
        int64_t result = 1, base = x;
        while (y > 0) {
            if (y & 1) checkOverflow(__builtin_mul_overflow(result, base, &result));
            y >>= 1;
            if (y > 0) checkOverflow(__builtin_mul_overflow(base, base, &base));
        }
        return Value::integer(result);
    }
    return unsupported();
}

static bool contains(Interpreter& in, const Value& container, const Value& item) {
    if (container.isString()) {
        if (!item.isString())
            throw EvalError("'in <string>' requires string as left operand, not " + item.typeName());
        return container.str().find(item.str()) != std::string::npos;
    }
    if (container.isList()) {
        for (const auto& v : in.iterate(container))
            if (equals(v, item)) return true;
        return false;
    }
    if (container.isDict()) {
        if (item.isList() && item.listObj().kind == SeqKind::list) throw EvalError("unhashable type: 'list'");
        if (item.isDict()) throw EvalError("unhashable type: 'dict'");
        return container.dictObj().find(item) != nullptr;
    }
    if (container.isUndefined()) return false;
    throw EvalError("argument of type '" + container.typeName() + "' is not iterable");
}

Value Interpreter::evalCompare(const Expr& e) {
    Value left = eval(*e.args[0]);
    for (size_t i = 0; i < e.ops.size(); ++i) {
        Value right = eval(*e.args[i + 1]);
        line_ = e.line;
        const std::string& op = e.ops[i];
        bool ok;
        if (op == "==")
            ok = equals(left, right);
        else if (op == "!=")
            ok = !equals(left, right);
        else if (op == "in")
            ok = contains(*this, right, left);
        else if (op == "notin")
            ok = !contains(*this, right, left);
        else {
            int c = compare(left, right);
            ok = op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0;
        }
        if (!ok) return Value::boolean(false);
        left = std::move(right);
    }
    return Value::boolean(true);
}

Value Interpreter::eval(const Expr& e) {
    DepthGuard depth(evalDepth_);
    line_ = e.line;
    charge(1);
    switch (e.kind) {
    case ExprKind::literal:
        return e.value;
    case ExprKind::name: {
        if (const Value* v = scope_->lookup(e.name)) return *v;
        return Value::undefined("'" + e.name + "' is undefined");
    }
    case ExprKind::getAttr: {
        Value obj = eval(*e.args[0]);
        line_ = e.line;
        return getAttr(obj, e.name);
    }
    case ExprKind::getItem: {
        Value obj = eval(*e.args[0]);
        Value key = eval(*e.args[1]);
        line_ = e.line;
        return getItem(obj, key);
    }
    case ExprKind::slice: {
        Value obj = eval(*e.args[0]);
        Value parts[3];
        for (int i = 0; i < 3; ++i)
            if (e.args[static_cast<size_t>(i) + 1]) parts[i] = eval(*e.args[static_cast<size_t>(i) + 1]);
        line_ = e.line;
        return evalSlice(obj, parts[0], parts[1], parts[2]);
    }
    case ExprKind::call: {
        Value callee = eval(*e.args[0]);
        CallArgs args;
        collectArgs(e, 1, args);
        line_ = e.line;
        return call(callee, args);
    }
    case ExprKind::filter:
        return evalFilterChain(e, nullptr);
    case ExprKind::test: {
        Value subject = eval(*e.args[0]);
        CallArgs args;
        collectArgs(e, 1, args);
        line_ = e.line;
        bool r = applyTest(e.name, subject, args);
        return Value::boolean(e.negated ? !r : r);
    }
    case ExprKind::unary: {
        Value v = eval(*e.args[0]);
        line_ = e.line;
        if (e.name == "not") return Value::boolean(!v.truthy());
        if (v.isUndefined()) undefinedOperand(v);
        if (!v.isNumber())
            throw EvalError("bad operand type for unary " + e.name + ": '" + v.typeName() + "'");
        if (e.name == "+") return v.isBool() ? Value::integer(v.asInt()) : v;
        if (v.isFloat()) return Value::number(-v.asDouble());
        if (v.asInt() == std::numeric_limits<int64_t>::min()) throw EvalError("integer overflow");
        return Value::integer(-v.asInt());
    }
    case ExprKind::binary: {
        Value a = eval(*e.args[0]);
        Value b = eval(*e.args[1]);
        line_ = e.line;
        return evalBinary(e.name, a, b);
    }
    case ExprKind::compare:
        return evalCompare(e);
    case ExprKind::logicalAnd: {
        Value a = eval(*e.args[0]);
        return a.truthy() ? eval(*e.args[1]) : a;
    }
    case ExprKind::logicalOr: {
        Value a = eval(*e.args[0]);
        return a.truthy() ? a : eval(*e.args[1]);
    }
    case ExprKind::conditional: {
        if (eval(*e.args[1]).truthy()) return eval(*e.args[0]);
        if (e.args[2]) return eval(*e.args[2]);
        return Value::undefined(
            "the inline if-expression evaluated to false and no else section was defined");
    }
    case ExprKind::listLiteral:
    case ExprKind::tupleLiteral: {
        std::vector<Value> items;
        items.reserve(e.args.size());
        for (const auto& a : e.args)
            items.push_back(eval(*a));
        return makeList(std::move(items), e.kind == ExprKind::tupleLiteral);
    }
    case ExprKind::dictLiteral: {
        Value d = Value::newDict();
        for (size_t i = 0; i + 1 < e.args.size(); i += 2) {
            Value k = eval(*e.args[i]);
            Value v = eval(*e.args[i + 1]);
            d.dictObj().set(k, std::move(v));
        }
        return d;
    }
    }
    throw EvalError("unsupported expression");
}

} // namespace corvel::lm::jinja
