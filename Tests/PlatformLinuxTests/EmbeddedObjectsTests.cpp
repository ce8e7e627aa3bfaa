#include "PlatformLinux/EmbeddedObjects.hpp"

#include <gtest/gtest.h>

using namespace corvel;

namespace {

// The characters of a toolkit text, one string per offset.
std::function<std::optional<std::string>(int64_t)> charactersOf(std::vector<std::string> text) {
    return [text = std::move(text)](int64_t k) -> std::optional<std::string> {
        if (k < 0 || k >= static_cast<int64_t>(text.size())) return std::nullopt;
        return text[static_cast<size_t>(k)];
    };
}

const std::string obj(embedded::objectCharacterUtf8);

} // namespace

TEST(EmbeddedObjects, TheCaretsChildIsTheObjectAtTheCaretThenTheOneBeforeIt) {
    struct Case {
        const char* label;
        std::vector<std::string> text;
        int64_t caret;
        std::vector<int64_t> offsets;
    };
    const std::vector<Case> cases{
        // Two paragraphs, the caret in the second (it reports the caret at that paragraph).
        {"in the second of two", {obj, obj}, 1, {1, 0}},
        {"in the first of two", {obj, obj}, 0, {0}},
        // After the last paragraph, at the very end of the text.
        {"after the last", {obj, obj}, 2, {1}},
        // Text on the first line, the second paragraph after it (both may hold the caret).
        {"end of a text line before a paragraph", {"H", "i", obj}, 2, {2}},
        {"inside plain text", {"H", "i"}, 1, {}},
        {"an empty field", {}, 0, {}},
        {"no caret", {obj}, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(embedded::caretChildOffsets(c.caret, charactersOf(c.text)), c.offsets);
    }
}
