#include "InputKit/TextInjector.hpp"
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
