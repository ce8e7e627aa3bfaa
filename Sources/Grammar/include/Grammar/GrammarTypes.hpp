// The values every part of grammar checking exchanges: a span of text in UTF-16 units, the kind
// of a fix, and one proposed fix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// A range counted in UTF-16 code units from the start of the text its producer names: the
// checked sentence for the checker, the whole field text once the controller has shifted it.
struct TextSpan {
    int64_t location = 0;
    int64_t length = 0; // 0 marks an insertion point
    int64_t end() const { return location + length; }
    bool operator==(const TextSpan&) const = default;
};

// The category of a fix; it decides the underline colour.
enum class EditKind { spelling, grammar, punctuation, style };
std::string_view toString(EditKind kind);
// Exact, case-sensitive raw values only.
std::optional<EditKind> editKindFromString(std::string_view raw);
const std::vector<EditKind>& allEditKinds();

struct GrammarEdit {
    TextSpan range;
    std::string original;    // the text now in `range` (empty for an insertion)
    std::string replacement; // what goes in its place (empty for a deletion)
    EditKind kind = EditKind::grammar;
    bool operator==(const GrammarEdit&) const = default;
};

} // namespace corvel
