// Rich-text editors (mail composers, a page's contenteditable) store a typed space as a no-break
// space and stand each paragraph for an object character; the coordinator reads both as typed.
#include "CoordinatorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvel {
namespace {

using testing::Harness;
using testing::logged;

constexpr const char* nbsp = "\xC2\xA0";
constexpr const char* object = "\xEF\xBF\xBC";

TextContext contextOf(const std::string& text, int64_t caret) {
    return TextContext(text, caret, Rect{10, 20, 1, 16}, std::string("org.example.Mail"), std::nullopt, false, true,
                       13.0, std::string("Sans"), true, false, Rect{0, 0, 400, 200}, FieldKind::prose, true,
                       48.0, false, TypedRun{"we", Rect{-6, 20, 16, 16}});
}

std::string spaced(std::string s) {
    for (size_t at = s.find(' '); at != std::string::npos; at = s.find(' ', at + 2))
        s.replace(at, 1, nbsp);
    return s;
}

TEST(CoordinatorRichText, ANoBreakSpaceReadsAsTheSpaceTypedAndNothingElseChanges) {
    const std::string field = std::string("we") + nbsp + "will" + nbsp + "x";
    const TextContext typed = PredictionCoordinator::withTypedSpaces(contextOf(field, 8));
    EXPECT_EQ(typed.fullText(), "we will x");
    EXPECT_EQ(typed.prefix(), "we will ");
    EXPECT_EQ(typed.suffix(), "x");
    // Every other field of the read as it was (the caret, the app, the font, the frames, where
    // the caret's line starts, the typed text's glyphs).
    EXPECT_EQ(typed, contextOf("we will x", 8));
    // Other non-ASCII text stays as it is.
    EXPECT_EQ(PredictionCoordinator::withTypedSpaces(contextOf("café\u202fx", 4)).fullText(), "café\u202fx");
}

TEST(CoordinatorRichText, AGhostNeverStartsWithASecondSpace) {
    struct Case {
        const char* prefix;
        const char* suggestion;
        std::optional<std::string> shown;
    };
    const Case cases[] = {
        {"Thanks for your ", " help", "help"},
        {"Thanks for your ", "   help you", "help you"},
        {"Thanks for your\n", " help", "help"},
        {"Thanks for your", " help", " help"},
        {"Thanks for your ", "help", "help"},
        {"Thanks for your ", "  ", std::nullopt},
        {"", " help", " help"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + "|" + c.suggestion);
        auto fitted = PredictionCoordinator::fittedAfter(Suggestion(c.suggestion), c.prefix);
        ASSERT_EQ(fitted.has_value(), c.shown.has_value());
        if (fitted) {
            EXPECT_EQ(fitted->text(), *c.shown);
        }
    }
}

TEST(CoordinatorRichText, ObjectCharactersAfterTheCaretAreNoTextOnItsLine) {
    struct Case {
        std::string suffix;
        bool atEnd;
    };
    const std::vector<Case> cases{
        {object, true},
        {std::string(object) + object, true},
        {std::string(" ") + object + "\nmore", true},
        {std::string(object) + "x", false},
        {"x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        EXPECT_EQ(PredictionCoordinator::atEndOfLine(contextOf("Hello" + c.suffix, 5)), c.atEnd);
    }
}

// A composer that stores each typed space as a no-break space: the ghost comes at once (no wait
// for keys the field seems never to show), without a second space, Tab Tab takes all of it, and a
// misspelt word followed by a space gets its correction.
TEST(CoordinatorRichText, AComposerThatStoresSpacesAsNoBreakSpacesGetsGhostsTabsAndCorrections) {
    SimulatedDesktop::FieldSpec spec;
    spec.quirks.typedSpaceAsNoBreakSpace = true;
    Harness h(spec);
    h.config.setDoubleTabAcceptsWholeSuggestion(true);
    LogCapture log;
    h.predictor->scripts["Thanks for your "] = {std::string(" help with the report"), {}};
    h.type("Thanks for your ");
    h.wait(0.5);
    ASSERT_EQ(h.fieldText(), spaced("Thanks for your "));
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_EQ(h.predictor->requests[0].prefix, "Thanks for your ");
    EXPECT_EQ(h.ghost(), std::optional<std::string>("help with the report"));
    EXPECT_FALSE(logged(log, "fieldLag:"));

    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.05);
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.5);
    EXPECT_EQ(h.fieldText(), spaced("Thanks for your help with the report"));
    EXPECT_TRUE(logged(log, "accept: whole suggestion"));

    h.spelling->corrections["Thanks for your help with the report we will recieve "] =
        SpellCorrection{"receive ", 8, "receive", "recieve"};
    h.type(" we will recieve ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), std::optional<std::string>("receive"));
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.2);
    EXPECT_EQ(h.fieldText(), spaced("Thanks for your help with the report we will receive "));
}

// The caret goes on into the next paragraph, an element of its own, while the field keeps the
// focus (no focus change is reported): a shorter text there is no stale read of the last one.
TEST(CoordinatorRichText, TheNextParagraphIsReadAsANewTextNotAsAStaleRead) {
    Harness h;
    LogCapture log;
    h.type("Thanks for your help.");
    h.wait(0.5);
    SimulatedDesktop::FieldSpec next;
    next.frame = Rect{100, 140, 400, 40};
    auto paragraph = h.desktop.addTextField(h.window, next);
    h.desktop.focus(paragraph);
    h.predictor->scripts["Thanks for"] = {std::string(" the report"), {}};
    h.type("Thanks for");
    h.wait(0.5);
    EXPECT_EQ(h.desktop.text(paragraph), "Thanks for");
    EXPECT_EQ(h.ghost(), std::optional<std::string>(" the report"));
    EXPECT_FALSE(logged(log, "ignored stale read"));
}

} // namespace
} // namespace corvel
