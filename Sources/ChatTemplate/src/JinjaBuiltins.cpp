// The filters, tests, methods and global functions that chat templates use, with the results
// of their reference implementations (Python's str methods, Jinja's built-in filters).
#include "JinjaInterpreter.hpp"

#include "Support/Text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

namespace corvel::lm::jinja {

Value argument(const CallArgs& args, size_t position, std::string_view name, const Value& def) {
    for (const auto& [key, v] : args.named)
        if (key == name) return v;
    if (position < args.positional.size()) return args.positional[position];
    return def;
}

void checkArguments(const CallArgs& args, std::string_view function, size_t maxPositional,
                    std::initializer_list<std::string_view> names) {
    if (args.positional.size() > maxPositional)
        throw EvalError(std::string(function) + "() takes at most " + std::to_string(maxPositional) +
                        " positional arguments (" + std::to_string(args.positional.size()) + " given)");
    for (const auto& [key, v] : args.named) {
        if (std::find(names.begin(), names.end(), key) == names.end())
            throw EvalError(std::string(function) + "() got an unexpected keyword argument '" + key + "'");
    }
}

namespace {

// Range sizes above this fail, as in the reference sandbox.
constexpr int64_t kMaxRange = 100000;

const std::string& requireString(const Value& v, std::string_view what) {
    if (!v.isString()) throw EvalError(std::string(what) + " must be a string, not " + v.typeName());
    return v.str();
}

int64_t requireInt(const Value& v, std::string_view what) {
    if (v.isUndefined()) throw EvalError(v.undefinedHint());
    if (!v.isInt() && !v.isBool())
        throw EvalError(std::string(what) + " must be an integer, not " + v.typeName());
    return v.asInt();
}

char32_t firstScalar(std::string_view s) {
    size_t i = 0;
    return text::nextScalar(s, i);
}

// --- string helpers with Python semantics -------------------------------------------------

std::string pyStrip(std::string_view s, const Value& chars, bool left, bool right) {
    std::vector<std::string> scalars = scalarsOf(s);
    std::unordered_set<std::string> strip;
    bool whitespace = chars.isNone() || chars.isUndefined();
    if (!whitespace)
        for (auto& c : scalarsOf(requireString(chars, "strip argument")))
            strip.insert(c);
    auto stripped = [&](const std::string& c) {
        return whitespace ? isPySpace(firstScalar(c)) : strip.count(c) > 0;
    };
    size_t b = 0, e = scalars.size();
    if (left)
        while (b < e && stripped(scalars[b]))
            ++b;
    if (right)
        while (e > b && stripped(scalars[e - 1]))
            --e;
    std::string out;
    for (size_t i = b; i < e; ++i)
        out += scalars[i];
    return out;
}

std::vector<std::string> pySplit(std::string_view s, const Value& sep, int64_t maxSplit) {
    std::vector<std::string> parts;
    if (sep.isNone() || sep.isUndefined()) {
        // Runs of white space separate; leading and trailing white space gives no empty parts.
        size_t i = 0;
        auto skipSpace = [&] {
            while (i < s.size()) {
                size_t j = i;
                if (!isPySpace(text::nextScalar(s, j))) break;
                i = j;
            }
        };
        skipSpace();
        while (i < s.size()) {
            if (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit) {
                // The rest, with trailing white space removed.
                parts.push_back(pyStrip(s.substr(i), Value::none(), false, true));
                return parts;
            }
            size_t start = i;
            while (i < s.size()) {
                size_t j = i;
                if (isPySpace(text::nextScalar(s, j))) break;
                i = j;
            }
            parts.emplace_back(s.substr(start, i - start));
            skipSpace();
        }
        return parts;
    }
    const std::string& d = requireString(sep, "separator");
    if (d.empty()) throw EvalError("empty separator");
    size_t start = 0;
    while (true) {
        if (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit) break;
        size_t at = s.find(d, start);
        if (at == std::string_view::npos) break;
        parts.emplace_back(s.substr(start, at - start));
        start = at + d.size();
    }
    parts.emplace_back(s.substr(start));
    return parts;
}

std::string pyReplace(Interpreter& in, const std::string& s, const std::string& from, const std::string& to,
                      int64_t count) {
    std::string out;
    int64_t done = 0;
    auto grow = [&](size_t extra) {
        if (out.size() + extra > in.limits().maxOutputBytes)
            throw EvalError("string value exceeds the size limit");
    };
    if (from.empty()) {
        // Python inserts the replacement before every scalar and at the end.
        for (auto& c : scalarsOf(s)) {
            if (count < 0 || done < count) {
                grow(to.size());
                out += to;
                ++done;
            }
            out += c;
        }
        if (count < 0 || done < count) {
            grow(to.size());
            out += to;
        }
        return out;
    }
    size_t start = 0;
    while (count < 0 || done < count) {
        size_t at = s.find(from, start);
        if (at == std::string::npos) break;
        grow(at - start + to.size());
        out.append(s, start, at - start);
        out += to;
        start = at + from.size();
        ++done;
    }
    out.append(s, start, std::string::npos);
    return out;
}

// Maps each scalar to upper case when `startsWord(previous scalar, previous was a letter)`
// holds for it, else to lower case; the first scalar sees previous 0.
template <class StartsWord> std::string caseMapEach(std::string_view s, StartsWord startsWord) {
    std::string out;
    bool prevLetter = false;
    char32_t prev = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = text::nextScalar(s, i);
        std::string_view one = s.substr(start, i - start);
        out += startsWord(prev, prevLetter) ? text::uppercased(one) : text::lowercased(one);
        prevLetter = text::isLetter(c);
        prev = c;
    }
    return out;
}

// str.title(): a letter after a letter is lowered, any other letter raised.
std::string pyTitle(std::string_view s) {
    return caseMapEach(s, [](char32_t, bool prevLetter) { return !prevLetter; });
}

// Jinja's title filter: words begin after '-', white space, or an opening bracket.
std::string jinjaTitle(std::string_view s) {
    return caseMapEach(s, [](char32_t prev, bool) {
        return prev == 0 || prev == '-' || prev == '(' || prev == '{' || prev == '[' || prev == '<' ||
               isPySpace(prev);
    });
}

std::string pyCapitalize(std::string_view s) {
    if (s.empty()) return "";
    size_t i = 0;
    text::nextScalar(s, i);
    return text::uppercased(s.substr(0, i)) + text::lowercased(s.substr(i));
}

std::optional<int64_t> parsePyInt(std::string_view s, int base) {
    std::string t = pyStrip(s, Value::none(), true, true);
    std::string digits;
    bool negative = false;
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (base == 16 && t.compare(i, 2, "0x") == 0) i += 2;
    bool lastUnderscore = true;
    for (; i < t.size(); ++i) {
        if (t[i] == '_') {
            if (lastUnderscore) return std::nullopt;
            lastUnderscore = true;
            continue;
        }
        digits += t[i];
        lastUnderscore = false;
    }
    if (digits.empty() || lastUnderscore) return std::nullopt;
    int64_t v = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
    return negative ? -v : v;
}

std::optional<double> parsePyFloat(std::string_view s) {
    std::string t = pyStrip(s, Value::none(), true, true);
    std::string cleaned;
    for (char c : t)
        if (c != '_') cleaned += c;
    std::string lower = text::lowercased(cleaned);
    std::string_view body = lower;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == "inf" || body == "infinity") return negative ? -INFINITY : INFINITY;
    if (body == "nan") return NAN;
    if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.'))
        return std::nullopt;
    double v = 0;
    auto res = std::from_chars(body.data(), body.data() + body.size(), v);
    if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -v : v;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

size_t length(const Value& v) {
    if (v.isString()) return text::scalarCount(v.str());
    if (v.isList() && !v.isGenerator()) return v.items().size();
    if (v.isDict() && v.dictObj().kind == DictKind::plain) return v.dictObj().size();
    if (v.isUndefined()) return 0;
    throw EvalError("object of type '" + v.typeName() + "' has no len()");
}

// Jinja's attribute getter for filters: "a.b.0" walks items and attributes.
Value lookupPath(Interpreter& in, const Value& item, const Value& attribute) {
    if (attribute.isInt()) return in.getItem(item, attribute);
    std::string path = toStr(attribute);
    Value current = item;
    for (const auto& part : text::split(path, '.')) {
        bool numeric = !part.empty() &&
                       std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        current = numeric ? in.getItem(current, Value::integer(std::stoll(part)))
                          : in.getItem(current, Value::string(part));
    }
    return current;
}

// The sort key of the sort/unique/min/max/dictsort filters.
Value sortKey(Interpreter& in, const Value& item, const Value& attribute, bool caseSensitive) {
    Value v = attribute.isUndefined() || attribute.isNone() ? item : lookupPath(in, item, attribute);
    if (!caseSensitive && v.isString()) return Value::string(text::lowercased(v.str()));
    return v;
}

std::vector<Value> sortedItems(Interpreter& in, std::vector<Value> items, const Value& attribute,
                               bool caseSensitive, bool reverse) {
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& item : items)
        keyed.emplace_back(sortKey(in, item, attribute, caseSensitive), std::move(item));
    in.charge(keyed.size() * 4);
    std::stable_sort(keyed.begin(), keyed.end(), [reverse](const auto& a, const auto& b) {
        int c = compare(a.first, b.first);
        return reverse ? c > 0 : c < 0;
    });
    std::vector<Value> out;
    for (auto& [k, v] : keyed)
        out.push_back(std::move(v));
    return out;
}

bool flag(const Value& v) {
    return v.truthy();
}

// str.islower()/isupper(): at least one cased character, and no cased character of the other case.
bool pyIsCase(std::string_view s, bool upper) {
    bool cased = false;
    size_t i = 0;
    while (i < s.size()) {
        char32_t c = text::nextScalar(s, i);
        if (text::isUppercase(c)) {
            if (!upper) return false;
            cased = true;
        } else if (text::isLowercase(c)) {
            if (upper) return false;
            cased = true;
        }
    }
    return cased;
}

// select/reject/selectattr/rejectattr share this: the test named by the first argument (at
// `testIndex`), or truthiness when there is none.
Value selectOrReject(Interpreter& in, const Value& subject, CallArgs& args, bool select, bool byAttribute) {
    // Like the reference, a falsy input yields nothing without being looked at.
    if (!subject.truthy()) return in.makeSequence({}, SeqKind::generator);
    std::vector<Value> items = in.iterate(subject);
    Value attribute;
    size_t testIndex = 0;
    if (byAttribute) {
        if (args.positional.empty()) throw EvalError("missing attribute name");
        attribute = args.positional[0];
        testIndex = 1;
    }
    std::optional<std::string> test;
    CallArgs testArgs;
    if (args.positional.size() > testIndex) {
        test = requireString(args.positional[testIndex], "test name");
        testArgs.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(testIndex) + 1,
                                   args.positional.end());
        testArgs.named = args.named;
    }
    std::vector<Value> out;
    for (const auto& item : items) {
        Value probe = byAttribute ? lookupPath(in, item, attribute) : item;
        bool pass;
        if (test) {
            CallArgs a = testArgs;
            pass = in.applyTest(*test, probe, a);
        } else {
            pass = probe.truthy();
        }
        if (pass == select) out.push_back(item);
    }
    return in.makeSequence(std::move(out), SeqKind::generator);
}

JsonOptions jsonOptions(const CallArgs& args) {
    checkArguments(args, "tojson", 1, {"indent", "separators", "sort_keys", "ensure_ascii"});
    JsonOptions o;
    Value indent = argument(args, 0, "indent", Value::none());
    if (indent.isInt() || indent.isBool()) {
        o.hasIndent = true;
        o.indent = std::string(static_cast<size_t>(std::clamp<int64_t>(indent.asInt(), 0, 64)), ' ');
    } else if (indent.isString()) {
        o.hasIndent = true;
        o.indent = indent.str();
    } else if (!indent.isNone() && !indent.isUndefined()) {
        throw EvalError("tojson indent must be an integer or a string");
    }
    if (o.hasIndent) o.itemSeparator = ",";
    Value seps = argument(args, 99, "separators", Value::none());
    if (seps.isList()) {
        if (seps.items().size() != 2 || !seps.items()[0].isString() || !seps.items()[1].isString())
            throw EvalError("tojson separators must be two strings");
        o.itemSeparator = seps.items()[0].str();
        o.keySeparator = seps.items()[1].str();
    }
    o.sortKeys = argument(args, 99, "sort_keys", Value::boolean(false)).truthy();
    o.ensureAscii = argument(args, 99, "ensure_ascii", Value::boolean(false)).truthy();
    return o;
}

Value roundValue(const Value& v, int64_t precision, const std::string& method) {
    if (!v.isNumber()) throw EvalError("round filter needs a number, not " + v.typeName());
    if (method != "common" && method != "ceil" && method != "floor")
        throw EvalError("method must be common, ceil or floor");
    double x = v.asDouble();
    if (method == "common") {
        if (!v.isFloat() && precision >= 0) return Value::integer(v.asInt());
        if (!std::isfinite(x)) return Value::number(x);
        if (precision == 0) return Value::number(std::nearbyint(x));
        // Correctly rounded decimal digits, as Python's round() gives.
        char buf[512];
        int p = static_cast<int>(std::clamp<int64_t>(precision, -300, 300));
        if (p < 0) {
            double scale = std::pow(10.0, -p);
            return Value::number(std::nearbyint(x / scale) * scale);
        }
        auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, p);
        if (res.ec != std::errc()) return Value::number(x);
        return Value::number(std::strtod(std::string(buf, res.ptr).c_str(), nullptr));
    }
    double scale = std::pow(10.0, static_cast<double>(precision));
    double r = method == "ceil" ? std::ceil(x * scale) : std::floor(x * scale);
    return Value::number(r / scale);
}

Value minMax(Interpreter& in, const Value& subject, CallArgs& args, bool wantMax) {
    checkArguments(args, wantMax ? "max" : "min", 2, {"case_sensitive", "attribute"});
    std::vector<Value> items = in.iterate(subject);
    if (items.empty())
        return Value::undefined(std::string("no ") + (wantMax ? "largest" : "smallest") +
                                " item, sequence was empty");
    bool caseSensitive = flag(argument(args, 0, "case_sensitive", Value::boolean(false)));
    Value attribute = argument(args, 1, "attribute", Value::none());
    size_t best = 0;
    Value bestKey = sortKey(in, items[0], attribute, caseSensitive);
    for (size_t i = 1; i < items.size(); ++i) {
        Value k = sortKey(in, items[i], attribute, caseSensitive);
        int c = compare(k, bestKey);
        if (wantMax ? c > 0 : c < 0) {
            best = i;
            bestKey = k;
        }
    }
    return items[best];
}

} // namespace

namespace {
Value callFilterNow(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args);
} // namespace

Value callFilter(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args) {
    static const std::unordered_set<std::string> lazy = {"map",        "select", "reject", "selectattr",
                                                         "rejectattr", "unique", "items",  "batch"};
    if (!lazy.count(name)) return callFilterNow(in, name, subject, args);
    try {
        return callFilterNow(in, name, subject, args);
    } catch (const EvalError& e) {
        Value deferred = Value::sequence({}, SeqKind::generator);
        deferred.listObj().deferredError = e.what();
        return deferred;
    }
}

namespace {
Value callFilterNow(Interpreter& in, const std::string& name, const Value& subject, CallArgs& args) {
    const Value& s = subject;
    auto strArg = [&](size_t pos, std::string_view key, const char* def) {
        Value v = argument(args, pos, key, Value::string(def));
        return toStr(v);
    };
    if (name == "trim") {
        checkArguments(args, name, 1, {"chars"});
        return in.makeString(pyStrip(toStr(s), argument(args, 0, "chars", Value::none()), true, true));
    }
    if (name == "length" || name == "count") {
        checkArguments(args, name, 0, {});
        return Value::integer(static_cast<int64_t>(length(s)));
    }
    if (name == "tojson") return in.makeString(toJson(s, jsonOptions(args)));
    if (name == "upper") return in.makeString(text::uppercased(toStr(s)));
    if (name == "lower") return in.makeString(text::lowercased(toStr(s)));
    if (name == "capitalize") return in.makeString(pyCapitalize(toStr(s)));
    if (name == "title") return in.makeString(jinjaTitle(toStr(s)));
    if (name == "string") return s.isString() ? s : in.makeString(toStr(s));
    if (name == "safe") return s;
    if (name == "e" || name == "escape") return in.makeString(htmlEscape(toStr(s)));
    if (name == "default" || name == "d") {
        checkArguments(args, name, 2, {"default_value", "boolean"});
        Value def = argument(args, 0, "default_value", Value::string(""));
        bool boolean = flag(argument(args, 1, "boolean", Value::boolean(false)));
        if (s.isUndefined() || (boolean && !s.truthy())) return def;
        return s;
    }
    if (name == "first") {
        if (s.isList()) {
            if (!s.listObj().deferredError.empty()) throw EvalError(s.listObj().deferredError);
            auto& items = s.listObj().items;
            if (items.empty()) return Value::undefined("no first item, sequence was empty");
            Value first = items.front();
            if (s.isGenerator()) items.erase(items.begin()); // next() consumes it
            return first;
        }
        std::vector<Value> items = in.iterate(s);
        return items.empty() ? Value::undefined("no first item, sequence was empty") : items[0];
    }
    if (name == "last") {
        if (s.isGenerator()) throw EvalError("'generator' object is not reversible");
        if (s.isList())
            return s.items().empty() ? Value::undefined("no last item, sequence was empty")
                                     : s.items().back();
        std::vector<Value> items = in.iterate(s);
        return items.empty() ? Value::undefined("no last item, sequence was empty") : items.back();
    }
    if (name == "join") {
        checkArguments(args, name, 2, {"d", "attribute"});
        std::string sep = strArg(0, "d", "");
        Value attribute = argument(args, 1, "attribute", Value::none());
        std::string out;
        bool first = true;
        for (const auto& item : in.iterate(s)) {
            if (!first) out += sep;
            first = false;
            out += toStr(attribute.isNone() ? item : lookupPath(in, item, attribute));
            if (out.size() > in.limits().maxOutputBytes)
                throw EvalError("string value exceeds the size limit");
        }
        return in.makeString(std::move(out));
    }
    if (name == "list") return in.makeList(in.iterate(s));
    if (name == "items") {
        if (s.isUndefined()) return in.makeSequence({}, SeqKind::generator);
        if (!s.isDict()) throw EvalError("can only get item pairs from a mapping");
        std::vector<Value> pairs;
        for (const auto& [k, v] : s.dictObj().items)
            pairs.push_back(Value::list({k, v}, true));
        return in.makeSequence(std::move(pairs), SeqKind::generator);
    }
    if (name == "dictsort") {
        checkArguments(args, name, 3, {"case_sensitive", "by", "reverse"});
        if (!s.isDict()) throw EvalError("dictsort needs a mapping");
        bool caseSensitive = flag(argument(args, 0, "case_sensitive", Value::boolean(false)));
        std::string by = toStr(argument(args, 1, "by", Value::string("key")));
        bool reverse = flag(argument(args, 2, "reverse", Value::boolean(false)));
        if (by != "key" && by != "value") throw EvalError("you can only sort by either \"key\" or \"value\"");
        std::vector<Value> pairs;
        for (const auto& [k, v] : s.dictObj().items)
            pairs.push_back(Value::list({k, v}, true));
        return in.makeList(
            sortedItems(in, std::move(pairs), Value::integer(by == "key" ? 0 : 1), caseSensitive, reverse));
    }
    if (name == "sort") {
        checkArguments(args, name, 3, {"reverse", "case_sensitive", "attribute"});
        bool reverse = flag(argument(args, 0, "reverse", Value::boolean(false)));
        bool caseSensitive = flag(argument(args, 1, "case_sensitive", Value::boolean(false)));
        Value attribute = argument(args, 2, "attribute", Value::none());
        return in.makeList(sortedItems(in, in.iterate(s), attribute, caseSensitive, reverse));
    }
    if (name == "unique") {
        checkArguments(args, name, 2, {"case_sensitive", "attribute"});
        bool caseSensitive = flag(argument(args, 0, "case_sensitive", Value::boolean(false)));
        Value attribute = argument(args, 1, "attribute", Value::none());
        std::unordered_set<std::string> seen;
        std::vector<Value> out;
        for (const auto& item : in.iterate(s)) {
            if (seen.insert(hashKey(sortKey(in, item, attribute, caseSensitive))).second) out.push_back(item);
        }
        return in.makeSequence(std::move(out), SeqKind::generator);
    }
    if (name == "reverse") {
        if (s.isString()) {
            std::vector<std::string> chars = scalarsOf(s.str());
            std::string out;
            for (auto it = chars.rbegin(); it != chars.rend(); ++it)
                out += *it;
            return in.makeString(std::move(out));
        }
        // reversed() of a list, tuple, dict or view is an iterator; a generator becomes a list.
        bool wasGenerator = s.isGenerator();
        std::vector<Value> items = in.iterate(s);
        std::reverse(items.begin(), items.end());
        return in.makeSequence(std::move(items), wasGenerator ? SeqKind::list : SeqKind::generator);
    }
    if (name == "replace") {
        checkArguments(args, name, 3, {"old", "new", "count"});
        Value count = argument(args, 2, "count", Value::none());
        return in.makeString(pyReplace(in, toStr(s), toStr(argument(args, 0, "old")),
                                       toStr(argument(args, 1, "new")),
                                       count.isNone() ? -1 : requireInt(count, "count")));
    }
    if (name == "map") {
        std::vector<Value> out;
        if (!s.truthy()) return in.makeSequence({}, SeqKind::generator);
        if (args.positional.empty()) {
            checkArguments(args, name, 0, {"attribute", "default"});
            Value attribute = argument(args, 99, "attribute", Value::none());
            if (attribute.isNone()) throw EvalError("map needs a filter name or attribute=");
            Value def = argument(args, 99, "default", Value());
            for (const auto& item : in.iterate(s)) {
                Value v = lookupPath(in, item, attribute);
                out.push_back(v.isUndefined() && !def.isUndefined() ? def : v);
            }
        } else {
            std::string filter = requireString(args.positional[0], "filter name");
            CallArgs rest;
            rest.positional.assign(args.positional.begin() + 1, args.positional.end());
            rest.named = args.named;
            for (const auto& item : in.iterate(s)) {
                CallArgs a = rest;
                out.push_back(in.applyFilter(filter, item, a));
            }
        }
        return in.makeSequence(std::move(out), SeqKind::generator);
    }
    if (name == "select") return selectOrReject(in, s, args, true, false);
    if (name == "reject") return selectOrReject(in, s, args, false, false);
    if (name == "selectattr") return selectOrReject(in, s, args, true, true);
    if (name == "rejectattr") return selectOrReject(in, s, args, false, true);
    if (name == "abs") {
        if (s.isFloat()) return Value::number(std::fabs(s.asDouble()));
        if (s.isInt() || s.isBool()) {
            if (s.asInt() == std::numeric_limits<int64_t>::min()) throw EvalError("integer overflow");
            return Value::integer(std::llabs(s.asInt()));
        }
        if (s.isUndefined()) throw EvalError(s.undefinedHint());
        throw EvalError("bad operand type for abs(): '" + s.typeName() + "'");
    }
    if (name == "int") {
        checkArguments(args, name, 2, {"default", "base"});
        Value def = argument(args, 0, "default", Value::integer(0));
        int base = static_cast<int>(requireInt(argument(args, 1, "base", Value::integer(10)), "base"));
        if (base != 2 && base != 8 && base != 10 && base != 16)
            throw EvalError("int base must be 2, 8, 10 or 16");
        if (s.isUndefined()) throw EvalError(s.undefinedHint());
        if (s.isInt() || s.isBool()) return Value::integer(s.asInt());
        if (s.isFloat()) {
            double d = s.asDouble();
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return def;
            return Value::integer(static_cast<int64_t>(d));
        }
        if (s.isString()) {
            if (auto v = parsePyInt(s.str(), base)) return Value::integer(*v);
            if (auto d = parsePyFloat(s.str()); d && std::isfinite(*d) && std::fabs(*d) < 9.2e18)
                return Value::integer(static_cast<int64_t>(*d));
        }
        return def;
    }
    if (name == "float") {
        checkArguments(args, name, 1, {"default"});
        Value def = argument(args, 0, "default", Value::number(0.0));
        if (s.isUndefined()) throw EvalError(s.undefinedHint());
        if (s.isNumber()) return Value::number(s.asDouble());
        if (s.isString())
            if (auto d = parsePyFloat(s.str())) return Value::number(*d);
        return def;
    }
    if (name == "round") {
        checkArguments(args, name, 2, {"precision", "method"});
        return roundValue(s, requireInt(argument(args, 0, "precision", Value::integer(0)), "precision"),
                          toStr(argument(args, 1, "method", Value::string("common"))));
    }
    if (name == "sum") {
        checkArguments(args, name, 2, {"attribute", "start"});
        Value attribute = argument(args, 0, "attribute", Value::none());
        Value total = argument(args, 1, "start", Value::integer(0));
        for (const auto& item : in.iterate(s)) {
            Value v = attribute.isNone() ? item : lookupPath(in, item, attribute);
            if (!v.isNumber() || !total.isNumber())
                throw EvalError("unsupported operand type(s) for +: '" + total.typeName() + "' and '" +
                                v.typeName() + "'");
            if (total.isFloat() || v.isFloat())
                total = Value::number(total.asDouble() + v.asDouble());
            else {
                int64_t r;
                if (__builtin_add_overflow(total.asInt(), v.asInt(), &r)) throw EvalError("integer overflow");
                total = Value::integer(r);
            }
        }
        return total;
    }
    if (name == "batch") {
        checkArguments(args, name, 2, {"linecount", "fill_with"});
        int64_t size = requireInt(argument(args, 0, "linecount"), "linecount");
        if (size <= 0) throw EvalError("batch size must be positive");
        Value fill = argument(args, 1, "fill_with", Value::none());
        std::vector<Value> batches, current;
        for (auto& item : in.iterate(s)) {
            current.push_back(std::move(item));
            if (static_cast<int64_t>(current.size()) == size)
                batches.push_back(in.makeList(std::exchange(current, {})));
        }
        if (!current.empty()) {
            if (!fill.isNone())
                while (static_cast<int64_t>(current.size()) < size)
                    current.push_back(fill);
            batches.push_back(in.makeList(std::move(current)));
        }
        return in.makeSequence(std::move(batches), SeqKind::generator);
    }
    if (name == "max") return minMax(in, s, args, true);
    if (name == "min") return minMax(in, s, args, false);
    if (name == "attr") return in.getAttr(s, toStr(argument(args, 0, "name")));
    if (name == "indent") {
        checkArguments(args, name, 3, {"width", "first", "blank"});
        Value width = argument(args, 0, "width", Value::integer(4));
        std::string indention =
            width.isString()
                ? width.str()
                : std::string(static_cast<size_t>(std::clamp<int64_t>(requireInt(width, "width"), 0, 256)),
                              ' ');
        bool first = flag(argument(args, 1, "first", Value::boolean(false)));
        bool blank = flag(argument(args, 2, "blank", Value::boolean(false)));
        if (s.isUndefined()) throw EvalError(s.undefinedHint());
        std::vector<std::string> lines = pySplitLines(requireString(s, "indent filter input") + "\n");
        std::string rv;
        if (blank) {
            for (size_t i = 0; i < lines.size(); ++i)
                rv += (i ? "\n" + indention : "") + lines[i];
        } else if (!lines.empty()) {
            rv = lines[0];
            for (size_t i = 1; i < lines.size(); ++i)
                rv += "\n" + (lines[i].empty() ? "" : indention + lines[i]);
        }
        if (first) rv = indention + rv;
        return in.makeString(std::move(rv));
    }
    if (name == "wordcount") {
        int64_t words = 0;
        bool inWord = false;
        std::string t = toStr(s);
        size_t i = 0;
        while (i < t.size()) {
            char32_t c = text::nextScalar(t, i);
            bool w = text::isAlphanumeric(c) || c == '_';
            if (w && !inWord) ++words;
            inWord = w;
        }
        return Value::integer(words);
    }
    static const std::unordered_set<std::string> known = {
        "center", "filesizeformat", "forceescape", "format",    "groupby", "pprint",   "random",
        "slice",  "striptags",      "truncate",    "urlencode", "urlize",  "wordwrap", "xmlattr"};
    if (known.count(name)) throw EvalError("filter '" + name + "' is not supported");
    throw EvalError("no filter named '" + name + "'");
}
} // namespace

bool callTest(Interpreter& in, const std::string& name, const Value& s, CallArgs& args) {
    auto other = [&]() -> Value {
        if (args.positional.empty()) throw EvalError("test '" + name + "' needs an argument");
        return args.positional[0];
    };
    if (name == "defined") return !s.isUndefined();
    if (name == "undefined") return s.isUndefined();
    if (name == "none") return s.isNone();
    if (name == "true") return s.isBool() && s.asBool();
    if (name == "false") return s.isBool() && !s.asBool();
    if (name == "boolean") return s.isBool();
    if (name == "string") return s.isString();
    if (name == "number") return s.isNumber();
    if (name == "integer") return s.isInt();
    if (name == "float") return s.isFloat();
    if (name == "mapping") return s.isDict() && s.dictObj().kind == DictKind::plain;
    if (name == "sequence")
        return s.isString() || s.isIndexable() || (s.isDict() && s.dictObj().kind == DictKind::plain);
    if (name == "iterable") return s.isString() || s.isList() || s.isDict() || s.isUndefined();
    if (name == "callable") return s.isCallable() || s.isUndefined(); // Undefined defines __call__
    if (name == "eq" || name == "equalto" || name == "==") return equals(s, other());
    if (name == "ne" || name == "!=") return !equals(s, other());
    if (name == "lt" || name == "lessthan" || name == "<") return compare(s, other()) < 0;
    if (name == "le" || name == "<=") return compare(s, other()) <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">") return compare(s, other()) > 0;
    if (name == "ge" || name == ">=") return compare(s, other()) >= 0;
    if (name == "in") {
        Value container = other();
        if (container.isString()) return s.isString() && container.str().find(s.str()) != std::string::npos;
        if (container.isDict()) return container.dictObj().find(s) != nullptr;
        for (const auto& v : in.iterate(container))
            if (equals(v, s)) return true;
        return false;
    }
    if (name == "sameas") {
        Value o = other();
        if (s.isNone() || s.isBool() || s.isUndefined())
            return equals(s, o) && s.storage().index() == o.storage().index();
        if (s.isList() && o.isList()) return &s.listObj() == &o.listObj();
        if (s.isDict() && o.isDict()) return &s.dictObj() == &o.dictObj();
        if (s.isCallable() && o.isCallable()) return &s.callableObj() == &o.callableObj();
        return false;
    }
    if (name == "odd" || name == "even" || name == "divisibleby") {
        // value % divisor with Python semantics, floats included.
        Value divisor = name == "divisibleby" ? other() : Value::integer(2);
        if (s.isUndefined()) throw EvalError(s.undefinedHint());
        if (!s.isNumber() || !divisor.isNumber())
            throw EvalError("unsupported operand type(s) for %: '" + s.typeName() + "' and '" +
                            divisor.typeName() + "'");
        if (divisor.asDouble() == 0) throw EvalError("integer division or modulo by zero");
        double r;
        if (s.isFloat() || divisor.isFloat()) {
            r = std::fmod(s.asDouble(), divisor.asDouble());
            if (r != 0 && ((r < 0) != (divisor.asDouble() < 0))) r += divisor.asDouble();
        } else {
            int64_t m = s.asInt() % divisor.asInt();
            if (m != 0 && ((m < 0) != (divisor.asInt() < 0))) m += divisor.asInt();
            r = static_cast<double>(m);
        }
        if (name == "odd") return r == 1;
        if (name == "even") return r == 0;
        return r == 0;
    }
    if (name == "lower") return pyIsCase(toStr(s), false);
    if (name == "upper") return pyIsCase(toStr(s), true);
    if (name == "escaped") return false;
    if (name == "filter" || name == "test") {
        static const std::unordered_set<std::string> filters = {
            "trim",   "length", "count",  "tojson",     "upper",      "lower",  "capitalize", "title",
            "string", "safe",   "e",      "escape",     "default",    "d",      "first",      "last",
            "join",   "list",   "items",  "dictsort",   "sort",       "unique", "reverse",    "replace",
            "map",    "select", "reject", "selectattr", "rejectattr", "abs",    "int",        "float",
            "round",  "sum",    "max",    "min",        "attr",       "indent", "wordcount",  "batch"};
        static const std::unordered_set<std::string> tests = {
            "defined",     "undefined", "none",    "true",    "false",    "boolean",  "string",
            "number",      "integer",   "float",   "mapping", "sequence", "iterable", "callable",
            "eq",          "equalto",   "ne",      "lt",      "lessthan", "le",       "gt",
            "greaterthan", "ge",        "in",      "sameas",  "odd",      "even",     "divisibleby",
            "lower",       "upper",     "escaped", "filter",  "test",     "==",       "!=",
            "<",           "<=",        ">",       ">="};
        return s.isString() && (name == "filter" ? filters : tests).count(s.str()) > 0;
    }
    throw EvalError("no test named '" + name + "'");
}

namespace {

Value stringMethod(Interpreter& in, const std::string& s, const std::string& name, CallArgs& args) {
    if (name == "upper") return in.makeString(text::uppercased(s));
    if (name == "lower") return in.makeString(text::lowercased(s));
    if (name == "title") return in.makeString(pyTitle(s));
    if (name == "capitalize") return in.makeString(pyCapitalize(s));
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        checkArguments(args, name, 1, {});
        return in.makeString(
            pyStrip(s, argument(args, 0, "chars", Value::none()), name != "rstrip", name != "lstrip"));
    }
    if (name == "startswith" || name == "endswith") {
        checkArguments(args, name, 1, {});
        Value what = argument(args, 0, "prefix");
        std::vector<Value> options = what.isTuple() ? what.items() : std::vector<Value>{what};
        for (const auto& o : options) {
            const std::string& p = requireString(o, name + " argument");
            if (name == "startswith" ? text::startsWith(s, p) : text::endsWith(s, p))
                return Value::boolean(true);
        }
        return Value::boolean(false);
    }
    if (name == "split") {
        checkArguments(args, name, 2, {"sep", "maxsplit"});
        int64_t maxSplit = requireInt(argument(args, 1, "maxsplit", Value::integer(-1)), "maxsplit");
        std::vector<Value> parts;
        for (auto& p : pySplit(s, argument(args, 0, "sep", Value::none()), maxSplit))
            parts.push_back(Value::string(std::move(p)));
        return in.makeList(std::move(parts));
    }
    if (name == "replace") {
        checkArguments(args, name, 3, {});
        return in.makeString(pyReplace(in, s, requireString(argument(args, 0, "old"), "old"),
                                       requireString(argument(args, 1, "new"), "new"),
                                       requireInt(argument(args, 2, "count", Value::integer(-1)), "count")));
    }
    if (name == "find" || name == "count") {
        checkArguments(args, name, 1, {});
        const std::string& sub = requireString(argument(args, 0, "sub"), "substring");
        if (name == "find") {
            size_t at = s.find(sub);
            return Value::integer(
                at == std::string::npos ? -1 : static_cast<int64_t>(text::scalarCount(s.substr(0, at))));
        }
        if (sub.empty()) return Value::integer(static_cast<int64_t>(text::scalarCount(s)) + 1);
        int64_t n = 0;
        for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + sub.size()))
            ++n;
        return Value::integer(n);
    }
    if (name == "join") {
        checkArguments(args, name, 1, {});
        std::string out;
        bool first = true;
        for (const auto& item : in.iterate(argument(args, 0, "iterable"))) {
            if (!first) out += s;
            first = false;
            out += requireString(item, "joined item");
            if (out.size() > in.limits().maxOutputBytes)
                throw EvalError("string value exceeds the size limit");
        }
        return in.makeString(std::move(out));
    }
    if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isalnum" ||
        name == "isupper" || name == "islower") {
        if (s.empty()) return Value::boolean(false);
        if (name == "isupper" || name == "islower") return Value::boolean(pyIsCase(s, name == "isupper"));
        bool (*pred)(char32_t) = name == "isdigit"   ? +[](char32_t c) { return c >= '0' && c <= '9'; }
                                 : name == "isalpha" ? +[](char32_t c) { return text::isLetter(c); }
                                 : name == "isspace" ? +[](char32_t c) { return isPySpace(c); }
                                                     : +[](char32_t c) { return text::isAlphanumeric(c); };
        return Value::boolean(text::containsOnly(s, pred));
    }
    if (name == "format") {
        // "{}", "{0}" and "{name}" fields, without conversions or format options.
        std::string out;
        size_t auto_ = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            char c = s[i];
            if ((c == '{' || c == '}') && i + 1 < s.size() && s[i + 1] == c) {
                out += c;
                ++i;
                continue;
            }
            if (c == '}') throw EvalError("single '}' encountered in format string");
            if (c != '{') {
                out += c;
                continue;
            }
            size_t close = s.find('}', i);
            if (close == std::string::npos) throw EvalError("single '{' encountered in format string");
            std::string field = s.substr(i + 1, close - i - 1);
            if (field.find_first_of(":!.[") != std::string::npos)
                throw EvalError("conversions and format options in str.format fields are not supported");
            Value v;
            if (field.empty()) {
                if (auto_ >= args.positional.size())
                    throw EvalError("replacement index out of range for str.format");
                v = args.positional[auto_++];
            } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
                size_t k = std::stoul(field);
                if (k >= args.positional.size())
                    throw EvalError("replacement index out of range for str.format");
                v = args.positional[k];
            } else {
                v = argument(args, SIZE_MAX, field,
                             Value::undefined("'" + field + "' is not a format argument"));
                if (v.isUndefined()) throw EvalError("missing format argument '" + field + "'");
            }
            out += toStr(v);
            if (out.size() > in.limits().maxOutputBytes)
                throw EvalError("string value exceeds the size limit");
            i = close;
        }
        return in.makeString(std::move(out));
    }
    throw EvalError("str has no method '" + name + "'");
}

Value dictMethod(Interpreter& in, const Value& d, const std::string& name, CallArgs& args) {
    const DictObj& obj = d.dictObj();
    if (name == "get") {
        checkArguments(args, name, 2, {});
        const Value* v = obj.find(argument(args, 0, "key"));
        return v ? *v : argument(args, 1, "default", Value::none());
    }
    std::vector<Value> out;
    for (const auto& [k, v] : obj.items) {
        if (name == "items")
            out.push_back(Value::list({k, v}, true));
        else if (name == "keys")
            out.push_back(k);
        else
            out.push_back(v);
    }
    return in.makeSequence(std::move(out), name == "items"  ? SeqKind::itemsView
                                           : name == "keys" ? SeqKind::keysView
                                                            : SeqKind::valuesView);
}

Value listMethod(Interpreter& in, const Value& l, const std::string& name, CallArgs& args) {
    ListObj& list = l.listObj();
    if (name == "append" || name == "extend") {
        checkArguments(args, name, 1, {});
        if (list.kind != SeqKind::list)
            throw EvalError("'" + l.typeName() + "' object has no attribute '" + name + "'");
        std::vector<Value> add = name == "append" ? std::vector<Value>{argument(args, 0, "x")}
                                                  : in.iterate(argument(args, 0, "iterable"));
        if (list.items.size() + add.size() > in.limits().maxCollectionSize)
            throw EvalError("list exceeds the size limit");
        in.charge(add.size());
        list.items.insert(list.items.end(), add.begin(), add.end());
        return Value::none();
    }
    if (name == "pop") {
        if (list.kind != SeqKind::list)
            throw EvalError("'" + l.typeName() + "' object has no attribute 'pop'");
        int64_t index = requireInt(argument(args, 0, "index", Value::integer(-1)), "index");
        if (index < 0) index += static_cast<int64_t>(list.items.size());
        if (index < 0 || static_cast<size_t>(index) >= list.items.size())
            throw EvalError("pop index out of range");
        Value v = list.items[static_cast<size_t>(index)];
        list.items.erase(list.items.begin() + index);
        return v;
    }
    Value x = argument(args, 0, "value");
    int64_t n = 0;
    in.charge(list.items.size());
    for (size_t i = 0; i < list.items.size(); ++i) {
        if (!equals(list.items[i], x)) continue;
        if (name == "index") return Value::integer(static_cast<int64_t>(i));
        ++n;
    }
    if (name == "index") throw EvalError(toRepr(x) + " is not in list");
    return Value::integer(n);
}

} // namespace

// `pattern` is built from a checked set of flags, a width and precision of at most three
// digits, and a fixed conversion, so it is safe to hand to snprintf.
template <class Number> std::string formatNumber(const std::string& pattern, Number value) {
    int n = std::snprintf(nullptr, 0, pattern.c_str(), value);
    if (n < 0) throw EvalError("bad format");
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern.c_str(), value);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string printfFormat(const std::string& format, const Value& args) {
    std::vector<Value> positional;
    const DictObj* mapping = nullptr;
    if (args.isTuple())
        positional = args.items();
    else if (args.isDict())
        mapping = &args.dictObj();
    else
        positional.push_back(args);
    size_t next = 0;
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i >= format.size()) throw EvalError("incomplete format");
        Value arg;
        bool haveArg = false;
        if (format[i] == '(') {
            size_t close = format.find(')', i);
            if (close == std::string::npos) throw EvalError("incomplete format key");
            if (!mapping) throw EvalError("format requires a mapping");
            const Value* v = mapping->find(std::string_view(format).substr(i + 1, close - i - 1));
            if (!v) throw EvalError("missing format key '" + format.substr(i + 1, close - i - 1) + "'");
            arg = *v;
            haveArg = true;
            i = close + 1;
        }
        std::string flags;
        while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
            flags += format[i++];
        std::string width, precision;
        while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
            width += format[i++];
        if (i < format.size() && format[i] == '.') {
            precision = ".";
            ++i;
            while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
                precision += format[i++];
        }
        if (width.size() > 3 || precision.size() > 4) throw EvalError("format width or precision too large");
        if (i >= format.size()) throw EvalError("incomplete format");
        char type = format[i];
        if (type == '%') {
            out += '%';
            continue;
        }
        if (!haveArg) {
            if (next >= positional.size()) throw EvalError("not enough arguments for format string");
            arg = positional[next++];
        }
        std::string piece;
        switch (type) {
        case 's':
            piece = toStr(arg);
            break;
        case 'r':
        case 'a':
            piece = toRepr(arg);
            break;
        case 'c':
            piece =
                arg.isString() ? arg.str() : text::fromScalar(static_cast<char32_t>(requireInt(arg, "%c")));
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            if (!arg.isNumber())
                throw EvalError(std::string("%") + type + " format: a real number is required, not " +
                                arg.typeName());
            long long v = arg.isFloat() ? static_cast<long long>(arg.asDouble()) : arg.asInt();
            std::string pattern = "%" + flags + width + "ll" + (type == 'i' || type == 'u' ? 'd' : type);
            out += formatNumber(pattern, v);
            continue;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
            if (!arg.isNumber())
                throw EvalError(std::string("%") + type + " format: a real number is required, not " +
                                arg.typeName());
            std::string pattern = "%" + flags + width + precision + type;
            out += formatNumber(pattern, arg.asDouble());
            continue;
        }
        default:
            throw EvalError(std::string("unsupported format character '") + type + "'");
        }
        // String conversions: precision truncates and width pads, counted in scalars.
        if (precision.size() > 1) {
            size_t keep = std::stoul(precision.substr(1));
            std::vector<std::string> chars = scalarsOf(piece);
            if (chars.size() > keep) {
                piece.clear();
                for (size_t k = 0; k < keep; ++k)
                    piece += chars[k];
            }
        }
        size_t w = width.empty() ? 0 : std::stoul(width);
        size_t n = text::scalarCount(piece);
        if (n < w) {
            std::string pad(w - n, ' ');
            piece = flags.find('-') != std::string::npos ? piece + pad : pad + piece;
        }
        out += piece;
    }
    if (!mapping && next < positional.size() && !(args.isList() && !args.isTuple()))
        throw EvalError("not all arguments converted during string formatting");
    return out;
}

Value boundMethod(const Value& receiver, const std::string& name) {
    static const std::unordered_set<std::string> stringMethods = {
        "upper",      "lower",    "title",   "capitalize", "strip",   "lstrip",  "rstrip",
        "startswith", "endswith", "split",   "replace",    "find",    "count",   "join",
        "isdigit",    "isalpha",  "isspace", "isalnum",    "isupper", "islower", "format"};
    static const std::unordered_set<std::string> dictMethods = {"get", "items", "keys", "values"};
    static const std::unordered_set<std::string> listMethods = {"append", "extend", "pop", "index", "count"};
    if (receiver.isString() && stringMethods.count(name)) {
        return Value::callable("str." + name, [receiver, name](Interpreter& in, CallArgs& args) {
            return stringMethod(in, receiver.str(), name, args);
        });
    }
    if (receiver.isDict() && receiver.dictObj().kind == DictKind::plain && dictMethods.count(name)) {
        return Value::callable("dict." + name, [receiver, name](Interpreter& in, CallArgs& args) {
            return dictMethod(in, receiver, name, args);
        });
    }
    if (receiver.isIndexable() && listMethods.count(name)) {
        return Value::callable("list." + name, [receiver, name](Interpreter& in, CallArgs& args) {
            return listMethod(in, receiver, name, args);
        });
    }
    return Value::undefined("'" + receiver.typeName() + " object' has no attribute '" + name + "'");
}

void addGlobals(DictObj& globals) {
    globals.set(
        Value::string("range"), Value::callable("range", [](Interpreter& in, CallArgs& args) {
            checkArguments(args, "range", 3, {});
            if (args.positional.empty()) throw EvalError("range expected at least 1 argument, got 0");
            int64_t start = 0, stop, step = 1;
            if (args.positional.size() == 1) {
                stop = requireInt(args.positional[0], "range argument");
            } else {
                start = requireInt(args.positional[0], "range argument");
                stop = requireInt(args.positional[1], "range argument");
                if (args.positional.size() == 3) step = requireInt(args.positional[2], "range argument");
            }
            if (step == 0) throw EvalError("range() arg 3 must not be zero");
            long double count = step > 0 ? std::ceil((static_cast<long double>(stop) - start) / step)
                                         : std::ceil((static_cast<long double>(start) - stop) / -step);
            if (count > kMaxRange)
                throw EvalError("range too big, maximum size for range is " + std::to_string(kMaxRange));
            std::vector<Value> out;
            for (int64_t i = 0; i < static_cast<int64_t>(std::max<long double>(0, count)); ++i)
                out.push_back(Value::integer(start + i * step));
            return in.makeList(std::move(out));
        }));
    auto makeDict = [](DictKind kind) {
        return [kind](Interpreter&, CallArgs& args) {
            Value d = Value::newDict(kind);
            if (args.positional.size() > 1) throw EvalError("expected at most 1 positional argument");
            if (!args.positional.empty()) {
                const Value& init = args.positional[0];
                if (!init.isDict()) throw EvalError("expected a mapping as positional argument");
                for (const auto& [k, v] : init.dictObj().items)
                    d.dictObj().set(k, v);
            }
            for (const auto& [k, v] : args.named)
                d.dictObj().set(Value::string(k), v);
            return d;
        };
    };
    globals.set(Value::string("namespace"), Value::callable("namespace", makeDict(DictKind::nameSpace)));
    globals.set(Value::string("dict"), Value::callable("dict", makeDict(DictKind::plain)));
    globals.set(Value::string("raise_exception"),
                Value::callable("raise_exception", [](Interpreter&, CallArgs& args) -> Value {
                    throw RaisedError(toStr(argument(args, 0, "message", Value::string(""))));
                }));
    globals.set(
        Value::string("strftime_now"), Value::callable("strftime_now", [](Interpreter& in, CallArgs& args) {
            std::string format = requireString(argument(args, 0, "format"), "strftime_now format");
            if (format.size() > 256) throw EvalError("strftime_now format too long");
            std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            std::string buffer(1024, '\0');
            size_t n =
                format.empty() ? 0 : std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
            buffer.resize(n);
            return in.makeString(std::move(buffer));
        }));
}

} // namespace corvel::lm::jinja
