// The overlay driven the way the app drives it: keys from the simulated keyboard through the key
// monitor, decided from the overlay's state inside the tap callback, acted on afterwards on the
// main queue.
#include "OverlayFixture.hpp"

#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "Platform/VirtualKeys.hpp"

using namespace corvel;
using namespace corvel::testing;

namespace {

// One point per Control-Option-arrow, other modifiers ignored.
std::optional<Point> calibrationNudge(uint16_t code, uint64_t flags) {
    const uint64_t both = modifier::control | modifier::option;
    if ((flags & both) != both) return std::nullopt;
    switch (code) {
    case KeyMonitor::KeyCode::leftArrow:
        return Point{-1, 0};
    case KeyMonitor::KeyCode::rightArrow:
        return Point{1, 0};
    case KeyMonitor::KeyCode::downArrow:
        return Point{0, -1};
    case KeyMonitor::KeyCode::upArrow:
        return Point{0, 1};
    default:
        return std::nullopt;
    }
}

struct KeyDrivenOverlay : OverlayFixture {
    SimulatedDesktop desktop;
    SimulatedDesktop::NodeRef field;
    SimulatedKeyTap tap{&desktop};
    ManualMainQueue queue;
    KeyMonitor monitor{tap, queue};
    SimulatedEventPoster poster{&desktop, &tap};
    TextInjector injector{poster};
    std::string shownGhost;

    void SetUp() override {
        OverlayFixture::SetUp();
        auto app = desktop.addApp(7, "org.example.Notes", "Notes");
        SimulatedDesktop::FieldSpec spec;
        spec.text = "Dear ";
        field = desktop.addTextField(desktop.addWindow(app, {0, 0, 800, 600}), spec);
        desktop.focus(field);
        monitor.shouldConsumeKeyDown = [this](uint16_t code, uint64_t flags) {
            if (overlay->calibrationEnabled() && overlay->isVisible() && calibrationNudge(code, flags))
                return true;
            return overlay->isVisible() &&
                   ((code == KeyMonitor::KeyCode::tab && !(flags & modifier::command)) ||
                    code == KeyMonitor::KeyCode::escape);
        };
        monitor.onKeyDown = [this](const KeyMonitor::KeyReport& r) {
            const uint16_t code = r.keyCode;
            const uint64_t flags = r.flags;
            if (overlay->calibrationEnabled() && overlay->isVisible()) {
                if (auto d = calibrationNudge(code, flags)) return overlay->nudgeCalibration(d->x, d->y);
            }
            if (!overlay->isVisible()) return;
            if (code == KeyMonitor::KeyCode::tab) {
                overlay->hide();
                injector.insertUnicode(shownGhost);
            } else if (code == KeyMonitor::KeyCode::escape) {
                overlay->hide();
            }
        };
        ASSERT_TRUE(monitor.start());
        shownGhost = "John";
        overlay->show(suggestion(shownGhost));
    }
};

} // namespace

TEST_F(KeyDrivenOverlay, ControlOptionArrowsNudgeTheGhostOnePointEachAndNeverReachTheApp) {
    const uint64_t chord = modifier::control | modifier::option;
    // Calibration off: the chord is the app's.
    EXPECT_TRUE(tap.press(vk::upArrow, chord));
    queue.runUntilIdle();
    EXPECT_EQ(ghost().frame().y, 200);

    overlay->setCalibration(true);
    EXPECT_FALSE(tap.press(vk::upArrow, chord));
    EXPECT_FALSE(tap.press(vk::upArrow, chord | modifier::shift));
    EXPECT_FALSE(tap.press(vk::leftArrow, chord));
    EXPECT_TRUE(tap.press(vk::leftArrow, modifier::option)); // not the chord: the app moves its caret
    queue.runUntilIdle();
    EXPECT_EQ(ghost().frame().y, 198);
    EXPECT_EQ(ghost().frame().x, 99);
    EXPECT_EQ(overlay->calibrationOffset("org.example.Notes", false), (Point{-1, 2}));
    EXPECT_EQ(readout().text().find("  Velmarin calibration  dx=-1  dy=+2"), 0u);
    EXPECT_EQ(desktop.selection(field).location, 4);

    // With the ghost gone the chord belongs to the app again.
    EXPECT_FALSE(tap.press(vk::escape));
    queue.runUntilIdle();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(tap.press(vk::upArrow, chord));
    queue.runUntilIdle();
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(KeyDrivenOverlay, TabAcceptsByTypingTheGhostWhichTheMonitorDoesNotReport) {
    EXPECT_FALSE(tap.press(vk::tab));
    EXPECT_EQ(desktop.text(field), "Dear "); // nothing happens inside the callback
    queue.runUntilIdle();
    EXPECT_EQ(desktop.text(field), "Dear John");
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(queue.pendingCount(), 0u); // the injected keys queued no reports
    // Calibration switched on after the acceptance does not bring the ghost back.
    overlay->setCalibration(true);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_TRUE(tap.press(vk::tab));
}
