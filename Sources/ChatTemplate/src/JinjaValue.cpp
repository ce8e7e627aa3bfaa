// Python value semantics for the template interpreter: the printed forms must match what the
// reference renderer produces byte for byte, since they end up in the model's prompt.
#include "JinjaValue.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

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

Value Value::sequence(std::vector<Value> items, SeqKind kind) {
    auto l = std::make_shared<ListObj>();
    l->items = std::move(items);
    l->kind = kind;
    return Value(Storage(std::move(l)));
}

Value Value::newDict(DictKind kind) {
    auto d = std::make_shared<DictObj>();
    d->kind = kind;
    return Value(Storage(std::move(d)));
}

Value Value::callable(std::string name, std::function<Value(Interpreter&, CallArgs&)> fn) {
    return Value(Storage(std::make_shared<const Callable>(Callable{std::move(name), std::move(fn)})));
}

int64_t Value::asInt() const {
    if (isBool()) return asBool() ? 1 : 0;
    return std::get<int64_t>(v_);
}

double Value::asDouble() const {
    if (isFloat()) return std::get<double>(v_);
    return static_cast<double>(asInt());
}

bool Value::truthy() const {
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, None>)
                return false;
            else if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, int64_t>)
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

std::string toStr(const Value& v) {
    if (v.isString()) return v.str();
    if (v.isUndefined()) return "";
    if (v.isNone()) return "None";
    if (v.isBool()) return v.asBool() ? "True" : "False";
    if (v.isInt()) return std::to_string(v.asInt());
    if (v.isFloat()) return pyFloatRepr(v.asDouble());
    return toRepr(v);
}

std::string toRepr(const Value& v) {
    if (v.isString()) return pyStringRepr(v.str());
    if (v.isList()) {
        const auto& l = v.listObj();
        if (l.kind == SeqKind::generator) return "<generator object>";
        std::string out = l.tuple() ? "(" : "[";
        for (size_t i = 0; i < l.items.size(); ++i) {
            if (i) out += ", ";
            out += toRepr(l.items[i]);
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
            out += toRepr(d.items[i].first) + ": " + toRepr(d.items[i].second);
        }
        out += d.kind == DictKind::nameSpace ? "}>" : "}";
        return out;
    }
    if (v.isCallable()) return "<function " + v.callableObj().name + ">";
    return toStr(v);
}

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
    if (k.isInt()) return std::to_string(k.asInt());
    if (k.isFloat()) return pyFloatRepr(k.asDouble());
    if (k.isNone()) return "null";
    throw EvalError("keys must be str, int, float, bool or None, not " + k.typeName());
}

static void jsonValue(std::string& out, const Value& v, const JsonOptions& o, int depth) {
    if (depth > 200) throw EvalError("tojson: value nested too deeply");
    auto newline = [&](int level) {
        out += '\n';
        for (int i = 0; i < level; ++i)
            out += o.indent;
    };
    if (v.isString()) {
        jsonString(out, v.str(), o.ensureAscii);
    } else if (v.isNone()) {
        out += "null";
    } else if (v.isBool()) {
        out += v.asBool() ? "true" : "false";
    } else if (v.isInt()) {
        out += std::to_string(v.asInt());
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

bool equals(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.isFloat() || b.isFloat()) return a.asDouble() == b.asDouble();
        return a.asInt() == b.asInt();
    }
    if (a.isString() && b.isString()) return a.str() == b.str();
    if (a.isUndefined() || b.isUndefined()) return a.isUndefined() && b.isUndefined();
    if (a.isNone() || b.isNone()) return a.isNone() && b.isNone();
    if (a.isList() && b.isList()) {
        if (&a.listObj() == &b.listObj()) return true;
        if (a.listObj().kind != b.listObj().kind || a.isGenerator()) return false;
        const auto& x = a.items();
        const auto& y = b.items();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!equals(x[i], y[i])) return false;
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
            if (!other || !equals(v, *other)) return false;
        }
        return true;
    }
    if (a.isCallable() && b.isCallable()) return &a.callableObj() == &b.callableObj();
    return false;
}

int compare(const Value& a, const Value& b) {
    if (a.isNumber() && b.isNumber()) {
        if (a.isFloat() || b.isFloat()) {
            double x = a.asDouble(), y = b.asDouble();
            return x < y ? -1 : (x > y ? 1 : 0);
        }
        int64_t x = a.asInt(), y = b.asInt();
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // UTF-8 byte order is code point order, which is how Python orders strings.
    if (a.isString() && b.isString()) {
        int c = a.str().compare(b.str());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (a.isIndexable() && b.isIndexable() && a.isTuple() == b.isTuple()) {
        const auto& x = a.items();
        const auto& y = b.items();
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            if (equals(x[i], y[i])) continue;
            return compare(x[i], y[i]);
        }
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    if (a.isUndefined()) throw EvalError(a.undefinedHint());
    if (b.isUndefined()) throw EvalError(b.undefinedHint());
    throw EvalError("'<' not supported between instances of '" + a.typeName() + "' and '" + b.typeName() +
                    "'");
}

std::string hashKey(const Value& v) {
    if (v.isString()) return "s" + v.str();
    if (v.isBool() || v.isInt()) return "i" + std::to_string(v.asInt());
    if (v.isFloat()) {
        double d = v.asDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
            return "i" + std::to_string(static_cast<int64_t>(d));
        return "f" + pyFloatRepr(d);
    }
    if (v.isNone()) return "n";
    if (v.isTuple()) {
        std::string k = "t(";
        for (const auto& item : v.items())
            k += hashKey(item) + "\x1f";
        return k + ")";
    }
    throw EvalError("unhashable type: '" + v.typeName() + "'");
}

} // namespace corvel::lm::jinja
