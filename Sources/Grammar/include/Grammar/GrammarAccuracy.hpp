// The proofreader's measuring stick: a plain-text fixture file of sentences with their accepted
// corrections (or none, for sentences already right), verdicts per sentence, and a score.
#pragma once

#include "Grammar/GrammarTypes.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::GrammarAccuracy {

struct Fixture {
    std::string text;
    std::vector<std::string> accepted; // empty for a sentence that is already correct
    int64_t line = 0;                  // 1-based line in its file
    bool isClean() const { return accepted.empty(); }
    bool operator==(const Fixture&) const = default;
};

enum class Verdict { exact, other, missed, kept, touched, unchecked };
std::string_view toString(Verdict verdict);
std::optional<Verdict> verdictFromString(std::string_view raw);
const std::vector<Verdict>& allVerdicts();

struct Score {
    std::map<Verdict, int64_t> counts;
    int64_t count(Verdict v) const;
    int64_t faultyTotal() const;
    int64_t cleanTotal() const;
    std::string summary() const;
};

// One fixture per line: "sentence -> correction | correction" for a faulty sentence, a plain
// line for a clean one; blank lines and lines starting with "#" are skipped.
std::vector<Fixture> fixtures(std::string_view contents);
Verdict verdict(const Fixture& fixture, const std::optional<std::string>& corrected);
Score score(const std::vector<Verdict>& verdicts);
// The edits applied from the largest location down (stable); ranges outside the text are skipped.
std::string applying(const std::vector<GrammarEdit>& edits, std::string_view sentence);

} // namespace corvel::GrammarAccuracy
