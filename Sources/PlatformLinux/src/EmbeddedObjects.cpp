#include "PlatformLinux/EmbeddedObjects.hpp"

namespace corvel::embedded {

std::vector<int64_t> caretChildOffsets(int64_t caret,
                                       const std::function<std::optional<std::string>(int64_t)>& at) {
    std::vector<int64_t> out;
    if (caret < 0) return out;
    for (int64_t offset : {caret, caret - 1}) {
        if (offset < 0) continue;
        if (auto c = at(offset); c && *c == objectCharacterUtf8) out.push_back(offset);
    }
    return out;
}

} // namespace corvel::embedded
