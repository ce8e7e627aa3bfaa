#include "Prediction/PrefixWindow.hpp"

#include "GraphemeWalk.hpp"

#include <optional>

namespace corvel::PrefixWindow {

std::string_view nearCaret(std::string_view prefix, size_t count) {
    if (prefix.size() <= count) return prefix; // never more characters than bytes
    const std::vector<size_t> b = grapheme_walk::tailBoundaries(prefix, count);
    if (b.front() == 0) return prefix;
    const size_t have = b.size() - 1;
    const size_t searched = have / 4;
    std::optional<size_t> afterSpace;
    for (size_t i = 0; i < searched; ++i) {
        const std::string_view c = prefix.substr(b[i], b[i + 1] - b[i]);
        if (c == "\n" || c == "." || c == "!" || c == "?") return prefix.substr(b[i + 1]);
        if (!afterSpace && (c == " " || c == "\t")) afterSpace = b[i + 1];
    }
    return prefix.substr(afterSpace.value_or(b.front()));
}

} // namespace corvel::PrefixWindow
