// Whether a correction only restores marks the writer leaves out.
#include "Grammar/MissingDiacritics.hpp"

#include <gtest/gtest.h>

using namespace corvel;

TEST(MissingDiacriticsRestoration, AcceptsOnlyMarksPutBackOnPlainLetters) {
    struct Case {
        const char* from;
        const char* to;
        const char* language;
        bool restoration;
    };
    const Case cases[] = {
        {"zolw", "\u017c\u00f3\u0142w", "pl", true},
        {"zolw", "\u017c\u00f3\u0142wie", "pl", false}, // longer
        {"zolw", "z\u00f3lw", "pl", true},              // one mark is enough
        {"zolw", "zo\u0301lw", "pl", true},             // decomposed: composed first
        {"zolw", "zolw", "pl", false},                  // nothing restored
        {"Zolw", "\u017b\u00f3\u0142w", "pl", true},    // upper-case rows
        {"zolw", "\u017c\u00f3\u0142w", "de", false},   // no table
        {"kot", "kit", "pl", false},                    // a different letter
        {"i", "\u0131", "tr", true},
        {"i", "\u0130", "tr", false},
        {"I", "\u0130", "tr", true},
        {"u", "\u016f", "cs", true},
        {"u", "\u00fa", "cs", true},
        {"u", "\u00fc", "cs", false},
        {"\u0435\u0436", "\u0451\u0436", "ru", true},
        {"Viet", "Vi\u1ec7t", "vi", true},
        {"dung", "\u0111\u00fang", "vi", true},
        {"", "", "pl", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MissingDiacritics::isRestoration(c.from, c.to, c.language), c.restoration)
            << c.from << " -> " << c.to << " in " << c.language;
}
