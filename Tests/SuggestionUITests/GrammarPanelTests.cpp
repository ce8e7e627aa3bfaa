#include "Platform/SimulatedPanel.hpp"
#include "Platform/SimulatedText.hpp"
#include "SuggestionUI/GrammarHUDController.hpp"
#include "SuggestionUI/GrammarOverlayController.hpp"
#include "SuggestionUI/SquiggleUnderline.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvel;

namespace {

const Color red{1, 0, 0, 1}, blue{0, 0, 1, 1}, green{0, 0.6, 0, 1};

std::vector<Point> points(const Rect& r) {
    return SquiggleUnderline::path(r, 1.4, 4, 1.4).points;
}

} // namespace

TEST(SquiggleUnderline, ZigzagsOneToOnePlusAmplitudeBelowTheText) {
    const double low = 70 + 2.4, high = 70 + 1;
    EXPECT_EQ(points({10, 50, 10, 20}),
              (std::vector<Point>{{10, low}, {12, high}, {14, low}, {16, high}, {18, low}, {20, high}}));
    EXPECT_EQ(points({10, 50, 9, 20}).back(), (Point{19, high})); // the last rise cut at the edge
    EXPECT_EQ(points({10, 50, 0, 20}), (std::vector<Point>{{10, low}}));
    EXPECT_EQ(SquiggleUnderline::path({0, 0, 10, 10}, 1.4, 0, 1.4).points.size(), 1u);
    EXPECT_EQ(points({0, 0, 1e12, 10}).size(), SquiggleUnderline::maximumPoints);
    EXPECT_EQ(SquiggleUnderline::path({0, 0, 10, 10}, 1.4, 4, 1.4).width, 1.4);
}

TEST(GrammarOverlay, ThreeKindsOfMistakesAreUnderlinedInTheirColours) {
    SimulatedPanelFactory panels;
    std::vector<Screen> screens{Screen{{0, 0, 1920, 1080}}, Screen{{1920, 0, 1280, 1024}}};
    GrammarOverlayController overlay(panels, [&] { return screens; });
    const std::vector<GrammarOverlayController::Underline> mistakes{
        {{100, 200, 40, 18}, red}, {{150, 200, 60, 18}, blue}, {{100, 230, 25, 18}, green}};
    overlay.show(mistakes);
    SimulatedPanel& panel = panels.panel(0);
    ASSERT_TRUE(overlay.isVisible());
    EXPECT_EQ(panel.frame(), screens[0].frame);
    EXPECT_FALSE(panel.options().shadow);
    EXPECT_EQ(overlay.viewUnderlines(),
              (std::vector<GrammarOverlayController::ViewUnderline>{
                  {{100, 200, 40, 18}, red}, {{150, 200, 60, 18}, blue}, {{100, 230, 25, 18}, green}}));
    const auto& strokes = panel.content().strokes;
    ASSERT_EQ(strokes.size(), 3u);
    EXPECT_EQ(strokes[1].color, blue);
    EXPECT_EQ(strokes[1].points.front(), (Point{150, 218 + 2.4}));
    EXPECT_EQ(strokes[1].points.back().x, 210);
    EXPECT_EQ(strokes[2].points[1], (Point{102, 248 + 1}));

    // The first underline picks the screen; the others are drawn relative to it.
    overlay.show({{{2000, 100, 50, 20}, red}, {{100, 100, 30, 20}, blue}});
    EXPECT_EQ(panel.frame(), screens[1].frame);
    EXPECT_EQ(overlay.viewUnderlines()[0].rect, (Rect{80, 100, 50, 20}));
    EXPECT_EQ(overlay.viewUnderlines()[1].rect, (Rect{-1820, 100, 30, 20}));
    EXPECT_EQ(panel.content().strokes.size(), 1u); // the other lies off the panel

    overlay.show({});
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_TRUE(overlay.viewUnderlines().empty());
    EXPECT_TRUE(panel.content().strokes.empty());
}

TEST(GrammarOverlay, RectanglesThatAreNotFiniteOrHugeStayHarmless) {
    SimulatedPanelFactory panels;
    GrammarOverlayController overlay(panels, [] { return std::vector<Screen>{Screen{{0, 0, 800, 600}}}; });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    overlay.show({{{nan, 10, 10, 10}, red}});
    EXPECT_FALSE(overlay.isVisible());
    overlay.show({{{nan, 10, 10, 10}, red}, {{-1e15, 10, 2e15, 10}, blue}});
    ASSERT_TRUE(overlay.isVisible());
    ASSERT_EQ(panels.panel(0).content().strokes.size(), 1u);
    EXPECT_LE(panels.panel(0).content().strokes[0].points.size(), 800u / 2 + 8);

    GrammarOverlayController noScreen(panels, [] { return std::vector<Screen>{}; });
    noScreen.show({{{10, 10, 10, 10}, red}});
    EXPECT_FALSE(noScreen.isVisible());
}

TEST(GrammarHUD, SitsBelowTheCaretOrAboveItNearTheBottomAndOnlyHidesCleanly) {
    SimulatedPanelFactory panels;
    SimulatedTextMeasurer measurer;
    SimulatedFontResolver fonts;
    std::vector<Screen> screens{Screen{{0, 0, 1920, 1080}}};
    GrammarHUDController hud(panels, measurer, fonts, [&] { return screens; });
    SimulatedPanel& panel = panels.panel(0);
    EXPECT_TRUE(panel.options().shadow);
    hud.hide(); // the grammar controller only ever hides it: harmless before any show
    EXPECT_FALSE(hud.isVisible());
    EXPECT_EQ(hud.labelText(), "");

    // 17 characters at 13 points: 110.5 wide, 16.25 high, with 9 points of padding all round.
    const StyledText message{{"Use a ", false, {}}, {"comma", true, {}}, {" here.", false, {}}};
    hud.show(message, {100, 200, 2, 20});
    ASSERT_TRUE(hud.isVisible());
    EXPECT_EQ(panel.frame(), (Rect{100, 225, 128.5, 34.25}));
    EXPECT_EQ(panel.content().text->frame, (Rect{9, 9, 110.5, 16.25}));
    EXPECT_EQ(panel.content().cornerRadius, 8);
    EXPECT_EQ(hud.labelText(), "Use a comma here.");

    hud.show(message, {100, 1050, 2, 20});
    EXPECT_EQ(panel.frame().y, 1050 - 5 - 34.25);
    hud.show(message, {1900, 200, 2, 20});
    EXPECT_EQ(panel.frame().x, 1920 - 128.5 - 6);
    screens = {Screen{{0, 0, 100, 1080}}};
    hud.show(message, {50, 200, 2, 20});
    EXPECT_EQ(panel.frame().x, 6); // wider than the screen: the left edge wins

    hud.show({{"two\nlines", false, {}}}, {100, 200, 2, 20});
    EXPECT_EQ(panel.frame().height, 2 * 16.25 + 18);

    hud.hide();
    EXPECT_FALSE(hud.isVisible());
    EXPECT_EQ(hud.labelText(), "");
    hud.show({{"", false, {}}}, {100, 200, 2, 20});
    EXPECT_FALSE(hud.isVisible());
}
