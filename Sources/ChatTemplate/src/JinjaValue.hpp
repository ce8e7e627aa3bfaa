// Values of the template language, with the Python semantics chat templates were written
// against: truthiness, equality, ordering, str()/repr() and json.dumps().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace corvel::lm::jinja {

// A failure while rendering; the interpreter adds the template line.
class EvalError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Value;
class Interpreter;

// Python sequences and iterables the templates can see. Filters such as map and selectattr
// return one-shot generators (always truthy, no length, exhausted by one pass), and dict
// methods return views; templates observe those differences, so they are kept.
enum class SeqKind { list, tuple, generator, itemsView, keysView, valuesView };

struct ListObj {
    std::vector<Value> items;
    SeqKind kind = SeqKind::list;
    // A generator whose producing filter failed: the failure surfaces when it is consumed,
    // as it does with the reference's lazy filters.
    std::string deferredError;
    bool tuple() const { return kind == SeqKind::tuple; }
    bool indexable() const { return kind == SeqKind::list || kind == SeqKind::tuple; }
};

enum class DictKind { plain, nameSpace, loop };

struct DictObj {
    std::vector<std::pair<Value, Value>> items; // insertion order, like Python dicts
    std::unordered_map<std::string, size_t> index;
    DictKind kind = DictKind::plain;

    const Value* find(const Value& key) const;
    const Value* find(std::string_view key) const;
    void set(const Value& key, Value value);
    size_t size() const { return items.size(); }
};

struct CallArgs {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
};

struct Callable {
    std::string name;
    std::function<Value(Interpreter&, CallArgs&)> fn;
};

struct Undefined {
    std::string hint; // what was looked up, for the error when it is used
};
struct None {};

class Value {
  public:
    using Str = std::shared_ptr<const std::string>;
    using Storage = std::variant<Undefined, None, bool, int64_t, double, Str, std::shared_ptr<ListObj>,
                                 std::shared_ptr<DictObj>, std::shared_ptr<const Callable>>;

    Value() : v_(Undefined{"value is undefined"}) {}
    static Value undefined(std::string hint) { return Value(Storage(Undefined{std::move(hint)})); }
    static Value none() { return Value(Storage(None{})); }
    static Value boolean(bool b) { return Value(Storage(b)); }
    static Value integer(int64_t i) { return Value(Storage(i)); }
    static Value number(double d) { return Value(Storage(d)); }
    static Value string(std::string s) {
        return Value(Storage(std::make_shared<const std::string>(std::move(s))));
    }
    static Value list(std::vector<Value> items, bool tuple = false);
    static Value sequence(std::vector<Value> items, SeqKind kind);
    static Value dict(std::shared_ptr<DictObj> d) { return Value(Storage(std::move(d))); }
    static Value newDict(DictKind kind = DictKind::plain);
    static Value callable(std::string name, std::function<Value(Interpreter&, CallArgs&)> fn);

    bool isUndefined() const { return std::holds_alternative<Undefined>(v_); }
    bool isNone() const { return std::holds_alternative<None>(v_); }
    bool isBool() const { return std::holds_alternative<bool>(v_); }
    bool isInt() const { return std::holds_alternative<int64_t>(v_); }
    bool isFloat() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInt() || isFloat() || isBool(); }
    bool isString() const { return std::holds_alternative<Str>(v_); }
    bool isList() const { return std::holds_alternative<std::shared_ptr<ListObj>>(v_); }
    bool isTuple() const { return isList() && listObj().tuple(); }
    // A real list or tuple: has a length, supports indexing, slicing and repetition.
    bool isIndexable() const { return isList() && listObj().indexable(); }
    bool isGenerator() const { return isList() && listObj().kind == SeqKind::generator; }
    bool isDict() const { return std::holds_alternative<std::shared_ptr<DictObj>>(v_); }
    bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(v_); }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const;   // ints and bools
    double asDouble() const; // any number
    const std::string& str() const { return *std::get<Str>(v_); }
    ListObj& listObj() const { return *std::get<std::shared_ptr<ListObj>>(v_); }
    const std::vector<Value>& items() const { return listObj().items; }
    DictObj& dictObj() const { return *std::get<std::shared_ptr<DictObj>>(v_); }
    const Callable& callableObj() const { return *std::get<std::shared_ptr<const Callable>>(v_); }
    const std::string& undefinedHint() const { return std::get<Undefined>(v_).hint; }

    bool truthy() const;
    // Python's type name as Jinja shows it in errors ("str", "dict object", ...).
    std::string typeName() const;

    const Storage& storage() const { return v_; }

  private:
    explicit Value(Storage v) : v_(std::move(v)) {}
    Storage v_;
};

// str(v): what {{ v }} prints. Undefined prints as nothing.
std::string toStr(const Value& v);
// repr(v), as inside printed lists and dicts.
std::string toRepr(const Value& v);
std::string pyFloatRepr(double d);
std::string pyStringRepr(std::string_view s);

struct JsonOptions {
    std::string indent; // used only when hasIndent
    bool hasIndent = false;
    std::string itemSeparator = ", ";
    std::string keySeparator = ": ";
    bool sortKeys = false;
    bool ensureAscii = false; // escape every non-ASCII scalar as \uXXXX
};
// json.dumps(v, ...), by default with ensure_ascii=False.
std::string toJson(const Value& v, const JsonOptions& options);

// Python ==, which never fails.
bool equals(const Value& a, const Value& b);
// Python <-style ordering: negative, 0, positive; throws EvalError for unorderable types.
int compare(const Value& a, const Value& b);
// The key a value has in a dict; throws EvalError for unhashable values.
std::string hashKey(const Value& v);

// Text helpers with Python's string semantics (indices are Unicode scalars).
bool isPySpace(char32_t c);
std::vector<std::string> scalarsOf(std::string_view s); // one UTF-8 string per scalar
std::vector<std::string> pySplitLines(std::string_view s);

} // namespace corvel::lm::jinja
