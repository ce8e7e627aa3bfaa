// Small checked accessors over simdjson's DOM for the tokenizer files: every missing or
// mistyped field becomes a FormatError that names the file and the field.
#pragma once

#include "ModelErrors/Errors.hpp"

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::lm::detail {

// Added tokens one tokenizer may list, in tokenizer.json or in tokenizer_config.json: real ones
// list a few thousand at most, and each costs memory for as long as the model is loaded.
inline constexpr size_t maxAddedTokens = size_t{1} << 18;

[[noreturn]] inline void formatFailure(std::string_view file, std::string_view message) {
    throw FormatError(std::string(file) + ": " + std::string(message));
}

inline std::string shownText(std::string_view s) {
    constexpr size_t maxShown = 60;
    std::string out = "\"";
    out.append(s.substr(0, maxShown));
    if (s.size() > maxShown) out += "...";
    out += '"';
    return out;
}

// A field that is absent or JSON null reads as absent.
inline std::optional<simdjson::dom::element> field(simdjson::dom::object o, std::string_view key) {
    simdjson::dom::element e;
    if (o[key].get(e) != simdjson::SUCCESS || e.is_null()) return std::nullopt;
    return e;
}

inline simdjson::dom::object asObject(simdjson::dom::element e, std::string_view file,
                                      std::string_view what) {
    simdjson::dom::object o;
    if (e.get(o) != simdjson::SUCCESS) formatFailure(file, std::string(what) + " is not an object");
    return o;
}

inline simdjson::dom::array asArray(simdjson::dom::element e, std::string_view file, std::string_view what) {
    simdjson::dom::array a;
    if (e.get(a) != simdjson::SUCCESS) formatFailure(file, std::string(what) + " is not an array");
    return a;
}

inline std::string_view asString(simdjson::dom::element e, std::string_view file, std::string_view what) {
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) formatFailure(file, std::string(what) + " is not a string");
    return s;
}

inline int64_t asInt(simdjson::dom::element e, std::string_view file, std::string_view what) {
    int64_t v = 0;
    if (e.get(v) != simdjson::SUCCESS) {
        uint64_t u = 0;
        if (e.get(u) == simdjson::SUCCESS) formatFailure(file, std::string(what) + " is out of range");
        formatFailure(file, std::string(what) + " is not an integer");
    }
    return v;
}

inline bool asBool(simdjson::dom::element e, std::string_view file, std::string_view what) {
    bool v = false;
    if (e.get(v) != simdjson::SUCCESS) formatFailure(file, std::string(what) + " is not true or false");
    return v;
}

inline simdjson::dom::element required(simdjson::dom::object o, std::string_view key, std::string_view file,
                                       std::string_view where) {
    auto e = field(o, key);
    if (!e) formatFailure(file, std::string(where) + " has no \"" + std::string(key) + "\"");
    return *e;
}

inline std::string_view requiredString(simdjson::dom::object o, std::string_view key, std::string_view file,
                                       std::string_view where) {
    return asString(required(o, key, file, where), file, std::string(where) + "." + std::string(key));
}

inline bool optionalBool(simdjson::dom::object o, std::string_view key, bool fallback, std::string_view file,
                         std::string_view where) {
    auto e = field(o, key);
    return e ? asBool(*e, file, std::string(where) + "." + std::string(key)) : fallback;
}

inline std::optional<std::string_view> optionalString(simdjson::dom::object o, std::string_view key,
                                                      std::string_view file, std::string_view where) {
    auto e = field(o, key);
    if (!e) return std::nullopt;
    return asString(*e, file, std::string(where) + "." + std::string(key));
}

inline std::string_view typeOf(simdjson::dom::object o, std::string_view file, std::string_view where) {
    return requiredString(o, "type", file, where);
}

} // namespace corvel::lm::detail
