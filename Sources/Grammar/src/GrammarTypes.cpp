// Raw values of the fix kinds.
#include "Grammar/GrammarTypes.hpp"

namespace corvel {

std::string_view toString(EditKind kind) {
    switch (kind) {
    case EditKind::spelling:
        return "spelling";
    case EditKind::grammar:
        return "grammar";
    case EditKind::punctuation:
        return "punctuation";
    case EditKind::style:
        return "style";
    }
    return "grammar";
}

std::optional<EditKind> editKindFromString(std::string_view raw) {
    for (EditKind k : allEditKinds())
        if (toString(k) == raw) return k;
    return std::nullopt;
}

const std::vector<EditKind>& allEditKinds() {
    static const std::vector<EditKind> kinds{EditKind::spelling, EditKind::grammar, EditKind::punctuation,
                                             EditKind::style};
    return kinds;
}

} // namespace corvel
