// The command line as the developer modes read it: no parsed copy, every question answered by
// scanning the arguments afresh, comparisons exact and case-sensitive. Element 0 (the program's
// path) is never taken for a flag or a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class CommandLine {
  public:
    // `arguments` as the system hands them over, element 0 being the program's path.
    explicit CommandLine(std::vector<std::string> arguments);
    static CommandLine fromArgv(int argc, char** argv);

    const std::vector<std::string>& arguments() const { return arguments_; }

    // Index of the first element equal to `flag`.
    std::optional<size_t> indexOf(std::string_view flag) const;
    // Switch: the flag is given.
    bool has(std::string_view flag) const { return indexOf(flag).has_value(); }
    // Value: the element right after the first `flag`, whatever it is; absent when the flag is
    // missing or last.
    std::optional<std::string> value(std::string_view flag) const;
    std::string valueOr(std::string_view flag, std::string_view fallback) const;
    std::optional<int64_t> wholeNumber(std::string_view flag) const;
    std::optional<float> decimalNumber(std::string_view flag) const;
    // The value split at ",", empty pieces dropped, pieces untrimmed; absent without a value.
    std::optional<std::vector<std::string>> list(std::string_view flag) const;

  private:
    std::vector<std::string> arguments_;
};

// The readers' rules on a value of their own.
// An optional single sign, then ASCII digits only, within int64.
std::optional<int64_t> parseWholeNumber(std::string_view text);
// C's strtof in the C locale, consuming everything; a leading NUL or white space is refused.
std::optional<float> parseDecimalNumber(std::string_view text);
std::vector<std::string> parseList(std::string_view text);

// The shortest decimal form that reads back as the same 32-bit float ("0.1", "0.5", "1").
std::string shortestDecimal(float value);

} // namespace corvel
