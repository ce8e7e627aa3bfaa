// Python value semantics for the template interpreter: the printed forms must match what the
// reference renderer produces byte for byte, since they end up in the model's prompt.
#include "JinjaValue.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvel::lm::jinja {

const Value* DictObj::find(const Value& key) const {
    if (key.isList() && !key.isTuple()) return nullptr; // unhashable or never a key
    if (key.isCallable()) return nullptr;
    if (key.isDict() || key.isUndefined()) return nullptr;
    auto it = index.find(hashKey(key));
    return it == index.end() ? nullptr : &items[it->second].second;
}

const Value* DictObj::find(std::string_view key) const {
    std::string k = "s";
    k.append(key);
    auto it = index.find(k);
    return it == index.end() ? nullptr : &items[it->second].second;
}

void DictObj::set(const Value& key, Value value) {
    std::string k = hashKey(key);
    auto it = index.find(k);
    if (it != index.end()) {
        items[it->second].second = std::move(value);
        return;
    }
    index.emplace(std::move(k), items.size());
    items.emplace_back(key, std::move(value));
}

Value Value::list(std::vector<Value> items, bool tuple) {
    return sequence(std::move(items), tuple ? SeqKind::tuple : SeqKind::list);
}

namespace {
thread_local ValueArena* tArena = nullptr;
// Beyond this, printing, comparing and hashing a value fail instead of recursing further.
constexpr int kMaxValueDepth = 200;

void checkDepth(int depth) {
    if (depth > kMaxValueDepth) throw EvalError("value nested too deeply");
}

uint64_t stringWork(const std::string& s) {
    return s.size() / 16 + 1;
}
} // namespace

ValueArena::ValueArena() : previous_(tArena) {
    tArena = this;
}

ValueArena::~ValueArena() {
    teardown();
    tArena = previous_;
}

void ValueArena::teardown() {
    // First take every edge out of every container still alive, then drop them: each
    // container is then freed with nothing left inside it, so no destructor recurses, and
    // containers that hold themselves are freed too.
    std::vector<Value> edges;
    for (auto& weak : lists_) {
        if (auto l = weak.lock()) {
            for (auto& v : l->items)
                edges.push_back(std::move(v));
            l->items.clear();
        }
    }
    for (auto& weak : dicts_) {
        if (auto d = weak.lock()) {
            for (auto& [k, v] : d->items) {
                edges.push_back(std::move(k));
                edges.push_back(std::move(v));
            }
            d->items.clear();
            d->index.clear();
        }
    }
    lists_.clear();
    dicts_.clear();
}

template <class T>
void ValueArena::remember(std::vector<std::weak_ptr<T>>& list, const std::shared_ptr<T>& object) {
    if (list.size() >= 1024 && list.size() == list.capacity()) {
        std::erase_if(list, [](const std::weak_ptr<T>& w) { return w.expired(); });
        list.reserve(list.size() * 2 + 1024);
    }
    list.push_back(object);
}

// Containers are allocated apart from their control blocks, so that one the arena still has
// an entry for gives its memory back as soon as it is freed.
Value Value::sequence(std::vector<Value> items, SeqKind kind) {
    std::shared_ptr<ListObj> l(new ListObj());
    l->items = std::move(items);
    l->kind = kind;
    if (tArena) ValueArena::remember(tArena->lists_, l);
    return Value(Storage(std::move(l)));
}

Value Value::newDict(DictKind kind) {
    std::shared_ptr<DictObj> d(new DictObj());
    d->kind = kind;
    if (tArena) ValueArena::remember(tArena->dicts_, d);
    return Value(Storage(std::move(d)));
}

Value Value::callable(std::string name, std::function<Value(Interpreter&, CallArgs&)> fn) {
    return Value(Storage(std::make_shared<const Callable>(Callable{std::move(name), std::move(fn)})));
}

BigInt Value::asBigInt() const {
    if (isBool()) return asBool() ? 1 : 0;
    return std::get<BigInt>(v_);
}

int64_t Value::asInt() const {
    const BigInt v = asBigInt();
    if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max())
        throw EvalError("integer too large to use here");
    return static_cast<int64_t>(v);
}

std::string intToString(BigInt v) {
    const bool negative = v < 0;
    // Work with the magnitude as unsigned so that the most negative value has one too.
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                   : static_cast<unsigned __int128>(v);
    char buf[48];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(m % 10));
        m /= 10;
    } while (m != 0);
    if (negative) *--p = '-';
    return std::string(p, end);
}

std::optional<BigInt> parseBigInt(std::string_view s, int base) {
    bool negative = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    BigInt v = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        const int d = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'z' ? c - 'a' + 10
                      : c >= 'A' && c <= 'Z' ? c - 'A' + 10
                                             : 99;
        if (d >= base) return std::nullopt;
        // Accumulate negatively, so the most negative value parses too.
        if (__builtin_mul_overflow(v, static_cast<BigInt>(base), &v) ||
            __builtin_sub_overflow(v, static_cast<BigInt>(d), &v))
            return std::nullopt;
    }
    if (!negative) {
        if (v == std::numeric_limits<BigInt>::min()) return std::nullopt;
        v = -v;
    }
    return v;
}

double Value::asDouble() const {
    if (isFloat()) return std::get<double>(v_);
    return static_cast<double>(asBigInt());
}

bool Value::truthy() const {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>)
                return false;
            else if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, BigInt>)
                return x != 0;
            else if constexpr (std::is_same_v<T, double>)
                return x != 0.0;
            else if constexpr (std::is_same_v<T, Str>)
                return !x->empty();
            else if constexpr (std::is_same_v<T, std::shared_ptr<ListObj>>)
                return x->kind == SeqKind::generator || !x->items.empty();
            else if constexpr (std::is_same_v<T, std::shared_ptr<DictObj>>)
                return x->kind != DictKind::plain || !x->items.empty();
            else
                return true;
        },
        v_);
}

std::string Value::typeName() const {
    if (isUndefined()) return "Undefined";
    if (isNone()) return "NoneType";
    if (isBool()) return "bool";
    if (isInt()) return "int";
    if (isFloat()) return "float";
    if (isString()) return "str";
    if (isList()) {
        switch (listObj().kind) {
        case SeqKind::tuple:
            return "tuple";
        case SeqKind::generator:
            return "generator";
        case SeqKind::itemsView:
            return "dict_items";
        case SeqKind::keysView:
            return "dict_keys";
        case SeqKind::valuesView:
            return "dict_values";
        default:
            return "list";
        }
    }
    if (isDict()) {
        switch (dictObj().kind) {
        case DictKind::nameSpace:
            return "Namespace";
        case DictKind::loop:
            return "LoopContext";
        default:
            return "dict";
        }
    }
    return "function";
}

std::string pyFloatRepr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then Python's layout: positional for exponents in
    // [-4, 16), scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    size_t e = sci.find('e');
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        } else {
            size_t intDigits = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= intDigits) {
                out += digits + std::string(intDigits - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return out;
}

bool isPySpace(char32_t c) {
    return (c >= 0x1c && c <= 0x1f) || text::isWhitespace(c);
}

std::vector<std::string> scalarsOf(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        text::nextScalar(s, i);
        out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

std::vector<std::string> pySplitLines(std::string_view s) {
    std::vector<std::string> lines;
    std::string current;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::nextScalar(s, i);
        bool isBreak = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) ||
                       c == 0x85 || c == 0x2028 || c == 0x2029;
        if (isBreak) {
            if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
            lines.push_back(std::move(current));
            current.clear();
        } else {
            current.append(s.substr(start, i - start));
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::string pyStringRepr(std::string_view s) {
    bool hasSingle = s.find('\'') != std::string_view::npos;
    bool hasDouble = s.find('"') != std::string_view::npos;
    char quote = (hasSingle && !hasDouble) ? '"' : '\'';
    std::string out(1, quote);
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::nextScalar(s, i);
        char buf[16];
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c < 0xe000)) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            out.append(s.substr(start, i - start));
        }
    }
    out += quote;
    return out;
}

namespace {
std::string reprAt(const Value& v, int depth);
} // namespace

std::string toStr(const Value& v) {
    if (v.isString()) {
        chargeWork(stringWork(v.str()));
        return v.str();
    }
    if (v.isUndefined()) return "";
    if (v.isNone()) return "None";
    if (v.isBool()) return v.asBool() ? "True" : "False";
    if (v.isInt()) return intToString(v.asBigInt());
    if (v.isFloat()) return pyFloatRepr(v.asDouble());
    return toRepr(v);
}

std::string toRepr(const Value& v) {
    return reprAt(v, 0);
}

namespace {
std::string reprAt(const Value& v, int depth) {
    checkDepth(depth);
    chargeWork(1);
    if (v.isString()) {
        chargeWork(stringWork(v.str()));
        return pyStringRepr(v.str());
    }
    if (v.isList()) {
        const auto& l = v.listObj();
        if (l.kind == SeqKind::generator) return "<generator object>";
        std::string out = l.tuple() ? "(" : "[";
        for (size_t i = 0; i < l.items.size(); ++i) {
            if (i) out += ", ";
            out += reprAt(l.items[i], depth + 1);
        }
        if (l.tuple() && l.items.size() == 1) out += ",";
        out += l.tuple() ? ")" : "]";
        if (!l.indexable()) out = v.typeName() + "(" + out + ")";
        return out;
    }
    if (v.isDict()) {
        const auto& d = v.dictObj();
        std::string out = d.kind == DictKind::nameSpace ? "<Namespace {" : "{";
        for (size_t i = 0; i < d.items.size(); ++i) {
            if (i) out += ", ";
            out += reprAt(d.items[i].first, depth + 1) + ": " + reprAt(d.items[i].second, depth + 1);
        }
        out += d.kind == DictKind::nameSpace ? "}>" : "}";
        return out;
    }
    if (v.isCallable()) return "<function " + v.callableObj().name + ">";
    return toStr(v);
}
} // namespace

static void jsonString(std::string& out, std::string_view s, bool ensureAscii) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (ensureAscii && (c >= 0x80 || c == 0x7f)) {
            size_t next = i;
            char32_t scalar = text::nextScalar(s, next);
            char buf[16];
            if (scalar >= 0x10000) {
                char32_t v = scalar - 0x10000;
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xd800 + (v >> 10)),
                              static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(scalar));
            }
            out += buf;
            i = next - 1;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

static std::string jsonKey(const Value& k) {
    if (k.isString()) return k.str();
    if (k.isBool()) return k.asBool() ? "true" : "false";
    if (k.isInt()) return intToString(k.asBigInt());
    if (k.isFloat()) return pyFloatRepr(k.asDouble());
    if (k.isNone()) return "null";
    throw EvalError("keys must be str, int, float, bool or None, not " + k.typeName());
}

static void jsonValue(std::string& out, const Value& v, const JsonOptions& o, int depth) {
    if (depth > kMaxValueDepth) throw EvalError("tojson: value nested too deeply");
    chargeWork(1);
    auto newline = [&](int level) {
        out += '\n';
        for (int i = 0; i < level; ++i)
            out += o.indent;
    };
    if (v.isString()) {
        chargeWork(stringWork(v.str()));
        jsonString(out, v.str(), o.ensureAscii);
    } else if (v.isNone()) {
        out += "null";
    } else if (v.isBool()) {
        out += v.asBool() ? "true" : "false";
    } else if (v.isInt()) {
        out += intToString(v.asBigInt());
    } else if (v.isFloat()) {
        double d = v.asDouble();
        out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d < 0 ? "-Infinity" : "Infinity") : pyFloatRepr(d);
    } else if (v.isIndexable()) {
        const auto& items = v.items();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i) out += o.itemSeparator;
            if (o.hasIndent) newline(depth + 1);
            jsonValue(out, items[i], o, depth + 1);
        }
        if (o.hasIndent) newline(depth);
        out += ']';
    } else if (v.isDict() && v.dictObj().kind == DictKind::plain) {
        const auto& d = v.dictObj();
        if (d.items.empty()) {
            out += "{}";
            return;
        }
        std::vector<const std::pair<Value, Value>*> entries;
        for (const auto& e : d.items)
            entries.push_back(&e);
        if (o.sortKeys) {
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto* a, const auto* b) { return compare(a->first, b->first) < 0; });
        }
        out += '{';
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) out += o.itemSeparator;
            if (o.hasIndent) newline(depth + 1);
            jsonString(out, jsonKey(entries[i]->first), o.ensureAscii);
            out += o.keySeparator;
            jsonValue(out, entries[i]->second, o, depth + 1);
        }
        if (o.hasIndent) newline(depth);
        out += '}';
    } else {
        throw EvalError("Object of type " + v.typeName() + " is not JSON serializable");
    }
}

std::string toJson(const Value& v, const JsonOptions& options) {
    std::string out;
    jsonValue(out, v, options, 0);
    return out;
}

namespace {
bool equalsAt(const Value& a, const Value& b, int depth);
int compareAt(const Value& a, const Value& b, int depth);
std::string hashKeyAt(const Value& v, int depth);

// Numbers compare by exact value, as in Python: 12345678901234567890 is not equal to the
// nearest double. -1, 0 or 1; NaN compares unordered (2).
int compareNumbers(const Value& a, const Value& b) {
    auto order = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (!a.isFloat() && !b.isFloat()) return order(a.asBigInt(), b.asBigInt());
    if (a.isFloat() && b.isFloat()) {
        double x = a.asDouble(), y = b.asDouble();
        return std::isnan(x) || std::isnan(y) ? 2 : order(x, y);
    }
    const bool intFirst = !a.isFloat();
    const BigInt i = (intFirst ? a : b).asBigInt();
    const double d = (intFirst ? b : a).asDouble();
    int c; // int against float
    if (std::isnan(d))
        return 2;
    else if (d >= 0x1p127)
        c = -1;
    else if (d < -0x1p127)
        c = 1;
    else {
        const double whole = std::floor(d);
        c = order(i, static_cast<BigInt>(whole));
        if (c == 0 && d != whole) c = -1; // i == floor(d) < d
    }
    return intFirst ? c : -c;
}
} // namespace

bool equals(const Value& a, const Value& b) {
    return equalsAt(a, b, 0);
}

int compare(const Value& a, const Value& b) {
    return compareAt(a, b, 0);
}

std::string hashKey(const Value& v) {
    return hashKeyAt(v, 0);
}

namespace {
bool equalsAt(const Value& a, const Value& b, int depth) {
    checkDepth(depth);
    chargeWork(1);
    if (a.isNumber() && b.isNumber()) return compareNumbers(a, b) == 0;
    if (a.isString() && b.isString()) {
        if (a.str().size() != b.str().size()) return false;
        chargeWork(stringWork(a.str()));
        return a.str() == b.str();
    }
    if (a.isUndefined() || b.isUndefined()) return a.isUndefined() && b.isUndefined();
    if (a.isNone() || b.isNone()) return a.isNone() && b.isNone();
    if (a.isList() && b.isList()) {
        if (&a.listObj() == &b.listObj()) return true;
        if (a.listObj().kind != b.listObj().kind || a.isGenerator()) return false;
        const auto& x = a.items();
        const auto& y = b.items();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!equalsAt(x[i], y[i], depth + 1)) return false;
        return true;
    }
    if (a.isDict() && b.isDict()) {
        const auto& x = a.dictObj();
        const auto& y = b.dictObj();
        if (&x == &y) return true;
        if (x.kind != DictKind::plain || y.kind != DictKind::plain) return false;
        if (x.size() != y.size()) return false;
        for (const auto& [k, v] : x.items) {
            const Value* other = y.find(k);
            if (!other || !equalsAt(v, *other, depth + 1)) return false;
        }
        return true;
    }
    if (a.isCallable() && b.isCallable()) return &a.callableObj() == &b.callableObj();
    return false;
}

int compareAt(const Value& a, const Value& b, int depth) {
    checkDepth(depth);
    chargeWork(1);
    if (a.isNumber() && b.isNumber()) {
        const int c = compareNumbers(a, b);
        return c == 2 ? 0 : c; // NaN against anything: unordered, treated as equal here
    }
    // UTF-8 byte order is code point order, which is how Python orders strings.
    if (a.isString() && b.isString()) {
        chargeWork(stringWork(a.str().size() < b.str().size() ? a.str() : b.str()));
        int c = a.str().compare(b.str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.isIndexable() && b.isIndexable() && a.isTuple() == b.isTuple()) {
        const auto& x = a.items();
        const auto& y = b.items();
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (equalsAt(x[i], y[i], depth + 1)) continue;
            return compareAt(x[i], y[i], depth + 1);
        }
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    if (a.isUndefined()) throw EvalError(a.undefinedHint());
    if (b.isUndefined()) throw EvalError(b.undefinedHint());
    throw EvalError("'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() +
                    "'");
}

std::string hashKeyAt(const Value& v, int depth) {
    checkDepth(depth);
    chargeWork(1);
    if (v.isString()) {
        chargeWork(stringWork(v.str()));
        return "s" + v.str();
    }
    if (v.isBool() || v.isInt()) return "i" + intToString(v.asBigInt());
    if (v.isFloat()) {
        // A whole float is the same key as the equal integer, as in Python.
        double d = v.asDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1.7e38)
            return "i" + intToString(static_cast<BigInt>(d));
        return "f" + pyFloatRepr(d);
    }
    if (v.isNone()) return "n";
    if (v.isTuple()) {
        std::string k = "t(";
        for (const auto& item : v.items())
            k += hashKeyAt(item, depth + 1) + "\x1f";
        return k + ")";
    }
    throw EvalError("unhashable type: '" + v.typeName() + "'");
}
} // namespace

} // namespace corvel::lm::jinja
