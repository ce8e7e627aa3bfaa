#include "Platform/ScreenCoordinates.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "Platform/SimulatedPanel.hpp"
#include "Platform/SimulatedText.hpp"
#include "Platform/VirtualKeys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace corvel;

namespace {

struct SimulatedInput : ::testing::Test {
    SimulatedDesktop desktop;
    SimulatedDesktop::NodeRef app = desktop.addApp(100, "org.example.Notes", "Notes");
    SimulatedDesktop::NodeRef window = desktop.addWindow(app, {0, 0, 800, 600});
    SimulatedDesktop::NodeRef field;
    SimulatedKeyTap tap{&desktop};

    void SetUp() override {
        SimulatedDesktop::FieldSpec spec;
        spec.text = "Hi";
        field = desktop.addTextField(window, spec);
        desktop.focus(field);
    }
};

} // namespace

TEST_F(SimulatedInput, KeysReachTheFocusedFieldUnlessASwallowableKeyIsSwallowed) {
    std::vector<KeyEvent> seen;
    tap.setHandlers({[&](const KeyEvent& e) {
                         seen.push_back(e);
                         return e.keyCode == vk::tab || e.keyCode == vk::x ? TapDecision::swallow
                                                                           : TapDecision::pass;
                     },
                     {},
                     {}});
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());

    EXPECT_EQ(tap.typeText(" yo"), 3);
    EXPECT_FALSE(tap.press(vk::tab));
    // x is not swallowable: the swallow answer cannot be honoured and the app gets it.
    EXPECT_TRUE(tap.press(vk::x, 0, "x"));
    EXPECT_EQ(tap.unhonouredSwallows(), 1);
    EXPECT_EQ(desktop.text(field), "Hi yox");
    EXPECT_TRUE(tap.press(vk::deleteBackward));
    EXPECT_TRUE(tap.press(vk::leftArrow));
    EXPECT_TRUE(tap.press(vk::deleteBackward));
    EXPECT_EQ(desktop.text(field), "Hi o");
    EXPECT_EQ(desktop.selection(field), (TextRange{3, 0}));
    EXPECT_EQ(seen.size(), 8u);
    for (const auto& k : tap.deliveredKeys())
        EXPECT_NE(k.keyCode, vk::tab);
}

TEST_F(SimulatedInput, StoppedOrDisabledTapsObserveNothing) {
    int calls = 0, disabled = 0;
    tap.setHandlers(
        {[&](const KeyEvent&) { return ++calls, TapDecision::swallow; }, {}, [&] { ++disabled; }});
    tap.setSwallowableKeys({{vk::a, 0}});
    EXPECT_TRUE(tap.press(vk::a, 0, "a")); // not started
    tap.setRefusesStart(true);
    EXPECT_FALSE(tap.start());
    tap.setRefusesStart(false);
    EXPECT_TRUE(tap.start());
    EXPECT_TRUE(tap.start());
    EXPECT_EQ(tap.startsAccepted(), 1);
    EXPECT_FALSE(tap.press(vk::a, 0, "a"));
    tap.disableByDesktop();
    EXPECT_EQ(disabled, 1);
    EXPECT_TRUE(tap.press(vk::a, 0, "a"));
    tap.enable();
    EXPECT_FALSE(tap.press(vk::a, 0, "a"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(desktop.text(field), "Hiaa");
}

TEST_F(SimulatedInput, PostedEventsArriveMarkedAndMoveThePointer) {
    std::vector<KeyEvent> seen;
    tap.setHandlers({[&](const KeyEvent& e) { return seen.push_back(e), TapDecision::pass; }, {}, {}});
    tap.start();
    SimulatedEventPoster poster(&desktop, &tap);
    poster.postCharacter(U'é');
    poster.postCharacter(U'😀');
    poster.postKey(vk::leftArrow, 0);
    poster.postKey(vk::z, modifier::command);
    double before = desktop.now();
    poster.pause(0.008);
    EXPECT_NEAR(desktop.now() - before, 0.008, 1e-9);
    EXPECT_EQ(desktop.text(field), "Hié😀");
    EXPECT_EQ(desktop.selection(field), (TextRange{3, 0}));
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& e : seen)
        EXPECT_TRUE(e.injected);

    poster.postMouse(MouseAction::leftDown, {5, 6});
    EXPECT_EQ(poster.mouseLocation(), (Point{5, 6}));
    poster.warpMouse({1, 2});
    EXPECT_EQ(poster.mouseLocation(), (Point{1, 2}));
    EXPECT_EQ(poster.events().size(), 6u);
}

TEST(ScreenCoordinates, NonFiniteOrHugeCoordinatesHaveNoInteger) {
    const double nan = std::numeric_limits<double>::quiet_NaN(),
                 inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(coordinateText(12.9), "12");
    EXPECT_EQ(coordinateText(-12.9), "-12");
    EXPECT_EQ(coordinateText(nan), "-");
    EXPECT_EQ(coordinateText(-inf), "-");
    EXPECT_EQ(coordinateText(1e300), "-");
    EXPECT_EQ(rectText({1.5, nan, 3, 4}), "(1,- 3x4)");
    EXPECT_EQ(coveringPixels({1.5, 2.2, 3, 4}), (PixelRect{1, 2, 4, 5}));
    EXPECT_FALSE(coveringPixels({1, 2, inf, 4}));

    SimulatedPanel panel;
    panel.setFrame({1, 2, 3, 4});
    panel.orderFront();
    panel.setFrame({nan, 2, 3, 4});
    EXPECT_FALSE(panel.isVisible());
    EXPECT_EQ(panel.frame(), (Rect{1, 2, 3, 4}));
}

TEST(SimulatedText, MeasuresAndWrapsDeterministically) {
    SimulatedTextMeasurer m;
    Font f{"X", 10};
    EXPECT_EQ(m.measure("abcd", f), (Size{20, 12.5}));
    // 5 units per character: "aaaa bbbb" is 45 wide.
    EXPECT_EQ(SimulatedTextMeasurer::wrappedLines("aaaa bbbb", 10, 45, 0), 1);
    EXPECT_EQ(SimulatedTextMeasurer::wrappedLines("aaaa bbbb", 10, 45, 5), 2);
    EXPECT_DOUBLE_EQ(m.wrappedHeight("aaaa bbbb cccc", f, 30, 0, 2), 3 * 12.5 + 4);

    SimulatedFontResolver fonts;
    fonts.install("Inter-Regular");
    EXPECT_EQ(fonts.named("inter-regular", 12), (Font{"Inter", 12}));
    EXPECT_FALSE(fonts.named("Helvetica", 12));
    fonts.registerFontFile("/x/Helvetica.ttf");
    EXPECT_TRUE(fonts.named("Helvetica", 12));
}
