// Values of the template language, with the Python semantics chat templates were written
// against: truthiness, equality, ordering, str()/repr() and json.dumps().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// Template integers: Python's are unbounded; ours are exact to 128 bits, and arithmetic that
// would leave that range fails instead of rounding (a 20-digit id prints as the reference does).
using BigInt = __int128;
std::string intToString(BigInt v);
// Decimal digits with an optional sign; nullopt when malformed or beyond 128 bits.
std::optional<BigInt> parseBigInt(std::string_view digits, int base = 10);

class Interpreter;
struct ListObj;
struct DictObj;
struct CallArgs;
struct Callable;

// Python sequences and iterables the templates can see. Filters such as map and selectattr
// return one-shot generators (always truthy, no length, exhausted by one pass), and dict
// methods return views; templates observe those differences, so they are kept.
enum class SeqKind { list, tuple, generator, itemsView, keysView, valuesView };

enum class DictKind { plain, nameSpace, loop };

// Containers hold Values, so Value is complete before them (a pair of an incomplete type
// does not compile everywhere).
struct Undefined {
    std::string hint; // what was looked up, for the error when it is used
};
struct None {};

class Value {
  public:
    using Str = std::shared_ptr<const std::string>;
    using Storage = std::variant<Undefined, None, bool, BigInt, double, Str, std::shared_ptr<ListObj>,
                                 std::shared_ptr<DictObj>, std::shared_ptr<const Callable>>;

    Value() : v_(Undefined{"value is undefined"}) {}
    static Value undefined(std::string hint) { return Value(Storage(Undefined{std::move(hint)})); }
    static Value none() { return Value(Storage(None{})); }
    static Value boolean(bool b) { return Value(Storage(b)); }
    static Value integer(BigInt i) { return Value(Storage(i)); }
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
    bool isInt() const { return std::holds_alternative<BigInt>(v_); }
    bool isFloat() const { return std::holds_alternative<double>(v_); }
    bool isNumber() const { return isInt() || isFloat() || isBool(); }
    bool isString() const { return std::holds_alternative<Str>(v_); }
    bool isList() const { return std::holds_alternative<std::shared_ptr<ListObj>>(v_); }
    bool isTuple() const;
    // A real list or tuple: has a length, supports indexing, slicing and repetition.
    bool isIndexable() const;
    bool isGenerator() const;
    bool isDict() const { return std::holds_alternative<std::shared_ptr<DictObj>>(v_); }
    bool isCallable() const { return std::holds_alternative<std::shared_ptr<const Callable>>(v_); }

    bool asBool() const { return std::get<bool>(v_); }
    int64_t asInt() const;   // ints and bools; EvalError beyond 64 bits (sizes, indices, counts)
    BigInt asBigInt() const; // ints and bools, exact
    double asDouble() const; // any number
    const std::string& str() const { return *std::get<Str>(v_); }
    ListObj& listObj() const { return *std::get<std::shared_ptr<ListObj>>(v_); }
    const std::vector<Value>& items() const;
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

struct ListObj {
    std::vector<Value> items;
    SeqKind kind = SeqKind::list;
    // A generator whose producing filter failed: the failure surfaces when it is consumed,
    // as it does with the reference's lazy filters.
    std::string deferredError;
    bool tuple() const { return kind == SeqKind::tuple; }
    bool indexable() const { return kind == SeqKind::list || kind == SeqKind::tuple; }
};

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

inline bool Value::isTuple() const {
    return isList() && listObj().tuple();
}
inline bool Value::isIndexable() const {
    return isList() && listObj().indexable();
}
inline bool Value::isGenerator() const {
    return isList() && listObj().kind == SeqKind::generator;
}
inline const std::vector<Value>& Value::items() const {
    return listObj().items;
}

// Charges the render running on this thread for work proportional to the size of the values
// an operation touches (defined by the interpreter; nothing happens outside a render). Throws
// EvalError once the render's budget is spent.
void chargeWork(uint64_t units);

// While an arena is alive, every list and dict made on its thread is registered with it.
// Tearing it down (at the end of a render) empties them all before any is freed: reference
// cycles a template makes (a list appended to itself) are freed too, and freeing values nested
// arbitrarily deep by a loop does not recurse.
class ValueArena {
  public:
    ValueArena();
    ~ValueArena();
    ValueArena(const ValueArena&) = delete;
    ValueArena& operator=(const ValueArena&) = delete;
    void teardown();

  private:
    friend class Value;
    // Entries of containers already freed are dropped whenever a list doubles, so the arena
    // stays proportional to the containers alive, not to all a render ever made.
    template <class T>
    static void remember(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& object);

    ValueArena* previous_;
    std::vector<std::weak_ptr<ListObj>> lists_;
    std::vector<std::weak_ptr<DictObj>> dicts_;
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

// Python ==; fails only for values nested too deeply or when the render's budget is spent.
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
