#include "OverlayFixture.hpp"

#include "Support/Text.hpp"

using namespace corvel;
using namespace corvel::testing;

namespace {

std::string readoutText(int dx, int dy) {
    auto signed_ = [](int v) { return (v >= 0 ? "+" : "") + std::to_string(v); };
    return "  Velmarin calibration  dx=" + signed_(dx) + "  dy=" + signed_(dy) + "   Ctrl+Alt+arrow keys to move  ";
}

} // namespace

TEST_F(OverlayFixture, CalibrationMovesTheGhostPointByPointAndShowsTheOffsetBelowIt) {
    overlay->setCalibration(true);
    EXPECT_TRUE(overlay->calibrationEnabled());
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(readout().isVisible());

    overlay->show(suggestion("hello"));
    ASSERT_TRUE(readout().isVisible());
    EXPECT_EQ(readout().text(), readoutText(0, 0));
    const Size size = measurer.measure(readoutText(0, 0), fonts.monospacedSystem(11));
    EXPECT_EQ(readout().frame(), (Rect{100, 224, size.width, size.height})); // 4 below the ghost
    EXPECT_EQ(readout().content().background, Overlay::calibrationBackground);

    for (int i = 0; i < 3; ++i)
        overlay->nudgeCalibration(0, 1); // Control-Option-Up
    EXPECT_EQ(ghost().frame(), (Rect{100, 197, 40, 20}));
    EXPECT_EQ(readout().text(), readoutText(0, 3));
    overlay->nudgeCalibration(-1, 0);
    overlay->nudgeCalibration(-1, 0);
    EXPECT_EQ(ghost().frame(), (Rect{98, 197, 40, 20}));
    EXPECT_EQ(readout().text(), readoutText(-2, 3));
    EXPECT_NE(readout().text().find("dx=-2 "), std::string::npos);

    // A new suggestion in the same app keeps the offset.
    overlay->show(suggestion("world", {300, 200, 2, 20}));
    EXPECT_EQ(ghost().frame(), (Rect{298, 197, 40, 20}));

    // Off: the ghost goes back, the readout goes away, the offset is forgotten.
    overlay->setCalibration(false);
    EXPECT_EQ(ghost().frame(), (Rect{300, 200, 40, 20}));
    EXPECT_FALSE(readout().isVisible());
    EXPECT_EQ(overlay->calibrationOffset(), (Point{0, 0}));
    overlay->nudgeCalibration(0, 5); // ignored while off
    EXPECT_EQ(overlay->calibrationOffset(), (Point{0, 0}));
    ASSERT_TRUE(overlay->calibrationHasSample());
    EXPECT_NE(overlay->calibrationEmailBody("Notes")->find("Tester dialed:  dx=0.000pt  dy=0.000pt"),
              std::string::npos);
}

TEST_F(OverlayFixture, OffsetsAreKeptPerHost) {
    overlay->setCalibration(true);
    overlay->show(suggestion("hello"));
    overlay->nudgeCalibration(0, 2);
    EXPECT_EQ(ghost().frame().y, 198);

    auto chat = suggestion("hello");
    chat.hostAppBundleID = "org.example.Chat";
    overlay->show(chat);
    EXPECT_EQ(ghost().frame().y, 200); // nothing dialed for this app yet
    overlay->nudgeCalibration(1, 0);
    EXPECT_EQ(overlay->calibrationOffset(), (Point{1, 0}));
    EXPECT_EQ(readout().text(), readoutText(1, 0));

    overlay->show(suggestion("hello again"));
    EXPECT_EQ(ghost().frame().x, 100);
    EXPECT_EQ(ghost().frame().y, 198);
    EXPECT_EQ(overlay->calibrationOffset("org.example.Chat", false), (Point{1, 0}));
    const std::string report = *overlay->calibrationEmailBody("Notes");
    EXPECT_NE(report.find("[org.example.Notes]"), std::string::npos);
    EXPECT_NE(report.find("dx=0.000pt  dy=2.000pt"), std::string::npos);
}

TEST_F(OverlayFixture, SwitchingCalibrationNeverBringsBackADismissedGhost) {
    overlay->show(suggestion("hello"));
    overlay->hide(); // dismissed (Escape, a Tab acceptance, a focus change...)
    overlay->setCalibration(true);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_FALSE(readout().isVisible());
    overlay->nudgeCalibration(0, 1);
    EXPECT_FALSE(overlay->isVisible());
    overlay->setCalibration(false);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(ghost().ordersFront(), 1);
    // The report still describes the last ghost drawn.
    EXPECT_TRUE(overlay->calibrationHasSample());

    // A ghost still up is redrawn at once when the mode switches.
    overlay->show(suggestion("hello"));
    overlay->setCalibration(true);
    EXPECT_TRUE(readout().isVisible());
    EXPECT_EQ(ghost().ordersFront(), 3);
    overlay->hide();
    EXPECT_FALSE(readout().isVisible());
}

TEST_F(OverlayFixture, TheReadoutStaysOnTheScreen) {
    screens = {Screen{{0, 0, 1920, 240}}};
    overlay->setCalibration(true);
    overlay->show(suggestion("hi", {1850, 200, 2, 20}));
    const Size size = measurer.measure(readoutText(0, 0), fonts.monospacedSystem(11));
    EXPECT_EQ(readout().frame(),
              (Rect{1920 - size.width - 4, 240 - 4 - size.height, size.width, size.height}));

    screens = {Screen{{100, 0, 1000, 1000}}};
    overlay->show(suggestion("hi", {50, 200, 2, 20}));
    EXPECT_EQ(readout().frame().x, 104);
}

TEST(CalibrationReport, ReportsTheSampleAndTheScaledCorrection) {
    SuggestionOverlayController::CalibrationSample s;
    s.hostAppBundleID = "com.example.Mail";
    s.reportedSize = 13;
    s.reportedFont = "Inter";
    s.resolvedFamily = "Inter";
    s.drawnFontSize = 16;
    s.caretHeight = 20;
    s.lineBoxHeight = 20;
    s.profileVertical = VerticalNudge::fraction(-0.07);
    s.appliedNudgeY = -1.12;
    EXPECT_EQ(SuggestionOverlayController::calibrationReportBody(s, {0.4, -2}, "Mail"),
              "Velmarin suggestion-position report\n"
              "\n"
              "App:            Mail [com.example.Mail]\n"
              "Context:        web=false  markerCaret=false\n"
              "Drawn font:     16.000pt  (Inter)\n"
              "Reported:       size=13.0  font=Inter\n"
              "Caret box:      height=20.0  lineBox=20.0\n"
              "Profile now:    vertical=fraction(-0.070)  horizontal=none\n"
              "Applied nudge:  y=-1.120pt  x=0.000pt\n"
              "\n"
              "Tester dialed:  dx=0.400pt  dy=-2.000pt   (right/up positive)\n"
              "\n"
              "Suggested additional correction (scaled, size-independent):\n"
              "  verticalNudge += .fraction(-0.125)    // dy / fontSize\n"
              "\n"
              "NOTE: please re-run at a different font size and send that report too.\n"
              "If dy/fontSize stays roughly constant it's a missing profile row;\n"
              "if it grows with size it's a divisor/leading bug (fixed for all sizes).");

    const std::string wide = SuggestionOverlayController::calibrationReportBody(s, {2, -2}, "Mail");
    EXPECT_NE(wide.find("\n  horizontal   += 0.125 * pointSize   // dx / fontSize\n"), std::string::npos);

    s.reportedSize.reset();
    s.hostAppBundleID.reset();
    s.drawnFontSize = 0;
    const std::string bare = SuggestionOverlayController::calibrationReportBody(s, {3, 3}, std::nullopt);
    EXPECT_NE(bare.find("App:            ? [nil]\n"), std::string::npos);
    EXPECT_NE(bare.find("Reported:       size=nil  font=Inter"), std::string::npos);
    EXPECT_NE(bare.find(".fraction(0.000)"), std::string::npos);
    EXPECT_EQ(SuggestionOverlayController::describe(VerticalNudge::measuredLeading()), "measuredLeading");
    EXPECT_EQ(SuggestionOverlayController::describe(HorizontalNudge::webCaret), "webCaret");
}

TEST_F(OverlayFixture, NoReportBeforeTheFirstGhost) {
    EXPECT_FALSE(overlay->calibrationHasSample());
    EXPECT_FALSE(overlay->calibrationEmailBody("Notes"));
}
