#include "InputKit/TextInjector.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/VirtualKeys.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvel;
using Posted = SimulatedEventPoster::Posted;

TEST(TextInjector, EmptyWorkPostsNothing) {
    SimulatedEventPoster poster;
    TextInjector injector(poster);
    injector.insertUnicode("");
    injector.replaceText(0, "");
    injector.replaceText(-4, "");
    injector.moveCaret(0);
    EXPECT_TRUE(poster.log().empty());
}

TEST(TextInjector, ReplacingDeletesWithPausesThenTypesPerCharacter) {
    SimulatedEventPoster poster;
    TextInjector injector(poster);
    injector.replaceText(3, "ab😀");
    std::vector<Posted> expected;
    for (int i = 0; i < 3; ++i) {
        expected.push_back(Posted::key(vk::deleteBackward));
        expected.push_back(Posted::pause(0.008));
    }
    expected.push_back(Posted::pause(0.016));
    expected.push_back(Posted::character(U'a'));
    expected.push_back(Posted::character(U'b'));
    expected.push_back(Posted::character(U'😀')); // one scalar, one key press
    EXPECT_EQ(poster.log(), expected);
}

TEST(TextInjector, CaretMovesAreCappedPacedAndSafeAtTheExtremes) {
    struct Case {
        int64_t delta;
        uint16_t key;
        size_t presses;
        bool paced;
    };
    const std::vector<Case> cases{
        {-5, vk::leftArrow, 5, false},
        {8, vk::rightArrow, 8, false},
        {9, vk::rightArrow, 9, true},
        {-9, vk::leftArrow, 9, true},
        {5000, vk::rightArrow, 2000, true},
        {std::numeric_limits<int64_t>::min(), vk::leftArrow, 2000, true},
        {std::numeric_limits<int64_t>::max(), vk::rightArrow, 2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        SimulatedEventPoster poster;
        TextInjector(poster).moveCaret(c.delta);
        auto events = poster.events();
        ASSERT_EQ(events.size(), c.presses);
        for (const auto& e : events)
            EXPECT_EQ(e, Posted::key(c.key));
        EXPECT_EQ(poster.log().size(), c.paced ? 2 * c.presses : c.presses);
        if (c.paced) {
            EXPECT_EQ(poster.log()[1], Posted::pause(0.0012));
        }
    }
}

TEST(TextInjector, MouseOperationsPutThePointerBack) {
    SimulatedEventPoster poster;
    poster.setMouseLocation(Point{700, 80});
    TextInjector injector(poster);
    injector.selectByMouse({100, 200, 1.5, 20}); // narrower than 2: no backwards drag
    std::vector<Posted> expected{Posted::mouse(MouseAction::leftDown, {101, 210}),
                                 Posted::pause(0.012),
                                 Posted::mouse(MouseAction::leftDragged, {101, 210}),
                                 Posted::pause(0.012),
                                 Posted::mouse(MouseAction::leftUp, {101, 210}),
                                 Posted::pause(0.008),
                                 Posted::warp({700, 80})};
    EXPECT_EQ(poster.log(), expected);
    EXPECT_EQ(poster.mouseLocation(), (Point{700, 80}));

    poster.clearLog();
    injector.selectByMouse({10, 20, 50, 10});
    EXPECT_EQ(poster.log()[2], Posted::mouse(MouseAction::leftDragged, {59, 25}));

    poster.clearLog();
    poster.setMouseLocation(std::nullopt); // unknown: nothing to restore
    injector.clickAt({5, 6});
    EXPECT_EQ(poster.log(),
              (std::vector<Posted>{Posted::mouse(MouseAction::leftDown, {5, 6}), Posted::pause(0.010),
                                   Posted::mouse(MouseAction::leftUp, {5, 6}), Posted::pause(0.006)}));

    // Rectangles and points from other apps that are not finite post nothing.
    poster.clearLog();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    injector.selectByMouse({nan, 0, 10, 10});
    injector.clickAt({0, std::numeric_limits<double>::infinity()});
    EXPECT_TRUE(poster.log().empty());
}

TEST(TextInjector, CommandChordsCarryOnlyTheCommandFlag) {
    SimulatedEventPoster poster;
    TextInjector(poster).pressCommand(TextInjector::CommandKey::undo);
    EXPECT_EQ(poster.log(), (std::vector<Posted>{Posted::key(vk::z, modifier::command)}));
    EXPECT_EQ(TextInjector::commandKey(6), TextInjector::CommandKey::undo);
    EXPECT_FALSE(TextInjector::commandKey(9));
}

// A checked deletion of the word before the caret in fields that take every Backspace, drop some
// of the fast ones, drop every one, cannot be read, take a key of someone else's among them, or
// take one late, after it was sent again: the field ends without the word, or as it was, and the
// replacement's caller is told which.
TEST(TextInjector, ACheckedDeletionEndsWithTheWordGoneOrAsItWas) {
    struct Case {
        const char* name;
        std::string text; // the field; the caret stands after "recieve "
        double dropShare;
        double fastGap;
        bool unreadable;
        bool strangerKey;  // someone else's letter lands after our last Backspace
        bool lateBackspace; // our first Backspace lands only after the first one sent again
        CheckedDeletion outcome;
        std::string expected;
        int staleReads = 0; // reads after each key that still answer the text before it
    };
    const double never = std::numeric_limits<double>::infinity();
    const std::vector<Case> cases{
        {"every Backspace taken", "I will recieve ", 0, 0.02, false, false, false, CheckedDeletion::gone, "I will "},
        {"fast Backspaces dropped", "I will recieve ", 0.5, 0.02, false, false, false, CheckedDeletion::gone, "I will "},
        {"fast Backspaces dropped, text after the caret", "I will recieve it all", 0.5, 0.02, false, false, false,
         CheckedDeletion::gone, "I will it all"},
        {"no Backspace taken after the first", "I will recieve ", 1, never, false, false, false,
         CheckedDeletion::restored, "I will recieve "},
        {"the field reads as it was long after", "I will recieve ", 0, 0.02, false, false, false,
         CheckedDeletion::unverified, "I will ", 1000},
        {"the field cannot be read", "I will recieve ", 0, 0.02, true, false, false, CheckedDeletion::unverified,
         "I will "},
        {"a key of someone else's", "I will recieve ", 0, 0.02, false, true, false, CheckedDeletion::unexplained,
         "I will x"},
        {"a Backspace arriving late", "I will recieve ", 0, 0.02, false, false, true, CheckedDeletion::gone,
         "I will "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDesktop desktop;
        auto app = desktop.addApp(10, std::string("org.example.Editor"));
        auto window = desktop.addWindow(app, Rect{0, 0, 800, 600});
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.caretUtf16 = static_cast<int64_t>(std::string("I will recieve ").size());
        spec.quirks.fastBackspaceDropShare = c.dropShare;
        spec.quirks.fastKeyGap = c.fastGap;
        spec.quirks.dropSeed = 7;
        spec.quirks.staleReadsAfterTyping = c.staleReads;
        auto field = desktop.addTextField(window, spec);
        desktop.focus(field);
        SimulatedEventPoster poster(&desktop);
        int backspaces = 0;
        bool lateOneDue = false;
        poster.afterKeyPosted = [&](const Posted& p, size_t) {
            if (p.kind != Posted::Kind::key || p.keyCode != vk::deleteBackward) return;
            ++backspaces;
            const TextRange caret = desktop.selection(field);
            if (c.strangerKey && backspaces == 8) desktop.typeText(field, "x");
            if (c.lateBackspace && backspaces == 1) {
                desktop.typeText(field, " "); // it has not arrived yet
                lateOneDue = true;
            } else if (lateOneDue && backspaces == 9) {
                desktop.editAsTyping(field, TextRange{caret.location - 1, 1}, "");
                lateOneDue = false;
            }
        };
        const std::string tail = c.text.substr(std::string("I will recieve ").size());
        const CheckedDeletion outcome =
            TextInjector(poster).deleteChecked("I will ", "recieve ", tail, [&]() -> std::optional<std::string> {
                if (c.unreadable) return std::nullopt;
                // Read as an app answers, lag and all.
                const AttributeAnswer answer = desktop.handle(field)->attribute("AXValue");
                const std::string* value = answer.value.string();
                return value ? *value : std::string();
            });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(desktop.text(field), c.expected);
        // Backspaces go again only for ones the field dropped (or had not taken yet).
        const int sentAgain = backspaces - 8;
        if (c.dropShare == 0 && !c.lateBackspace) {
            EXPECT_EQ(sentAgain, 0);
        }
        if (c.dropShare > 0 && c.fastGap < never) {
            EXPECT_GT(desktop.droppedKeys(field), 0) << "the field dropped nothing";
            EXPECT_EQ(sentAgain, desktop.droppedKeys(field));
        }
    }
}
