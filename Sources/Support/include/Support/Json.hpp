// The program's own small JSON files (settings, stores) through nlohmann-json: reading with an
// error a person can act on, writing atomically, and typed getters that answer nothing instead
// of throwing when a field is missing or has another type. (The namespace is not `json`, so
// that `using json = nlohmann::json` stays free for callers.)
#pragma once

#include "Support/Files.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace corvel::jsonutil {

using Json = nlohmann::json;

// Arrays and objects nested deeper than this make a text unreadable: no file of the program's
// own nests anywhere near it, and unbounded nesting would exhaust the stack of whatever walks
// the value afterwards.
inline constexpr int maxNestingDepth = 128;

// Parses `text`; throws FileFormatError naming `source` (a path or a short label) and the
// position of the fault, also for nesting beyond maxNestingDepth and for anything after the value
// (a NUL byte included).
Json parse(std::string_view text, const std::filesystem::path& source);
// The same without an error: nothing when `text` is not JSON (bytes after the value included) or
// nests too deep.
std::optional<Json> parseOrNothing(std::string_view text);
// The same, with `callback` deciding on each value as it is read whether it is kept (the
// parser's callback: returning false lets the value go at once).
std::optional<Json> parseOrNothing(std::string_view text, const Json::parser_callback_t& callback);
// The byte offset where `text` first nests deeper than `maxDepth` (strings are skipped), or
// nothing. Linear, and needs no parse.
std::optional<size_t> excessiveNesting(std::string_view text, int maxDepth = maxNestingDepth);
// Reads (see corvel::readFile: regular files of at most `maxBytes`) and parses a file. Throws
// FileError when it cannot be read (isNotFound() when missing, isRefused() or isTooLarge() when
// refused unread) and FileFormatError when it is not valid JSON.
Json readFile(const std::filesystem::path& path, std::uint64_t maxBytes = defaultReadLimitBytes);
// Serializes and writes atomically (see atomicWrite). Throws FileError, also without writing
// anything when the text would be larger than `maxBytes`.
void writeFile(const std::filesystem::path& path, const Json& value, mode_t mode = 0600, int indent = 2,
               std::uint64_t maxBytes = defaultReadLimitBytes);

// Typed getters on an object member. Nothing when `object` is not an object, the key is
// missing, or the member has another type. Integers are exact: a member 2.5 is not an integer,
// and a number outside int64 is nothing; doubles accept any JSON number. Bools are only true
// and false.
const Json* member(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
std::optional<int64_t> getInt(const Json& object, std::string_view key);
std::optional<double> getDouble(const Json& object, std::string_view key);
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<std::vector<std::string>> getStringArray(const Json& object, std::string_view key);
// The member when it is an object / an array.
const Json* getObject(const Json& object, std::string_view key);
const Json* getArray(const Json& object, std::string_view key);

// The same rules for a value on its own (array elements).
std::optional<int64_t> asInt(const Json& value);
std::optional<double> asDouble(const Json& value);

} // namespace corvel::jsonutil
