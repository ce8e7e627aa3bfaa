// Option readers of the command line.
#include "DeveloperModes/OptionReaders.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace corvel {

CommandLine::CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

CommandLine CommandLine::fromArgv(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.emplace_back(argv[i] ? argv[i] : "");
    return CommandLine(std::move(arguments));
}

std::optional<size_t> CommandLine::indexOf(std::string_view flag) const {
    for (size_t i = 1; i < arguments_.size(); ++i)
        if (arguments_[i] == flag) return i;
    return std::nullopt;
}

std::optional<std::string> CommandLine::value(std::string_view flag) const {
    auto i = indexOf(flag);
    if (!i || *i + 1 >= arguments_.size()) return std::nullopt;
    return arguments_[*i + 1];
}

std::string CommandLine::valueOr(std::string_view flag, std::string_view fallback) const {
    auto v = value(flag);
    return v ? *v : std::string(fallback);
}

std::optional<int64_t> CommandLine::wholeNumber(std::string_view flag) const {
    auto v = value(flag);
    return v ? parseWholeNumber(*v) : std::nullopt;
}

std::optional<float> CommandLine::decimalNumber(std::string_view flag) const {
    auto v = value(flag);
    return v ? parseDecimalNumber(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> CommandLine::list(std::string_view flag) const {
    auto v = value(flag);
    if (!v) return std::nullopt;
    return parseList(*v);
}

std::optional<int64_t> parseWholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Magnitudes up to 2^63 so that INT64_MIN reads too.
    uint64_t magnitude = 0;
    const uint64_t limit =
        negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(magnitude);
    if (magnitude == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(magnitude);
}

std::optional<float> parseDecimalNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    switch (text[0]) {
    case '\0':
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return std::nullopt;
    default:
        break;
    }
    // An embedded NUL would end the C string early and let a partial read pass as whole.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string copy(text);
    char* end = nullptr;
    errno = 0;
    const float value = strtof_l(copy.c_str(), &end, cLocale);
    if (end == copy.c_str() || end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

std::vector<std::string> parseList(std::string_view text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ',') {
            if (i > start) pieces.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return pieces;
}

std::string shortestDecimal(float value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace corvel
