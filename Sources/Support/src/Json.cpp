// Reading, writing and typed access for the program's own JSON files.
#include "Support/Json.hpp"

#include "Support/Errors.hpp"
#include "Support/Files.hpp"

#include <cmath>
#include <limits>

namespace corvel::jsonutil {

std::optional<size_t> excessiveNesting(std::string_view text, int maxDepth) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

std::optional<Json> parseOrNothing(std::string_view text) { return parseOrNothing(text, nullptr); }

std::optional<Json> parseOrNothing(std::string_view text, const Json::parser_callback_t& callback) {
    if (excessiveNesting(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
    Json parsed = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

Json parse(std::string_view text, const std::filesystem::path& source) {
    if (auto offset = excessiveNesting(text))
        throw FileFormatError("“" + source.string() + "” nests deeper than " + std::to_string(maxNestingDepth) +
                                  " levels (byte " + std::to_string(*offset) + ")",
                              source, std::make_error_code(std::errc::illegal_byte_sequence));
    // The parser takes a NUL byte for the end of the text and would accept whatever follows it; a
    // JSON text never holds one (inside strings it is written \u0000).
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        throw FileFormatError("“" + source.string() + "” is not valid JSON (a NUL byte at byte " +
                                  std::to_string(nul) + ")",
                              source, std::make_error_code(std::errc::illegal_byte_sequence));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        throw FileFormatError("“" + source.string() + "” is not valid JSON (byte " +
                                  std::to_string(e.byte) + ")",
                              source, std::make_error_code(std::errc::illegal_byte_sequence));
    }
}

Json readFile(const std::filesystem::path& path, std::uint64_t maxBytes) {
    return parse(corvel::readFile(path, maxBytes), path);
}

void writeFile(const std::filesystem::path& path, const Json& value, mode_t mode, int indent, std::uint64_t maxBytes) {
    std::string text;
    try {
        // Invalid UTF-8 in a string is replaced rather than aborting the save.
        text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception&) {
        throw FileFormatError("Couldn't save “" + path.string() + "”: the data can't be written as JSON",
                              path);
    }
    text.push_back('\n');
    if (text.size() > maxBytes)
        throw FileError("Couldn't save “" + path.string() + "”: it would be larger than " + std::to_string(maxBytes) +
                            " bytes",
                        path, std::make_error_code(std::errc::file_too_large));
    atomicWrite(path, text, mode);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> asInt(const Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            auto u = v.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        return v.get<int64_t>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Integral values written by another tool as 3.0 still count; 2^63 itself does not fit.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
            d < 9223372036854775808.0)
            return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> asDouble(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<int64_t> getInt(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? asInt(*v) : std::nullopt;
}

std::optional<double> getDouble(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v ? asDouble(*v) : std::nullopt;
}

std::optional<std::string> getString(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::vector<std::string>> getStringArray(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

const Json* getObject(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v && v->is_array() ? v : nullptr;
}

} // namespace corvel::jsonutil
