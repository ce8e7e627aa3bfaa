#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/SessionChecks.hpp"
#include "Support/Log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace corvel;

namespace {

// Outside any desktop session (no session bus, no display) the real desktop answers nothing and
// says why, instead of hanging or failing silently.
TEST(AtspiDesktopWithoutBus, AnswersNothingAndSaysHowToFixIt) {
    unsetenv("DISPLAY");
    unsetenv("AT_SPI_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmarin-test-bus", 1);
    LogCapture log;
    AtspiDesktop desktop;
    EXPECT_FALSE(desktop.isAccessibilityTrusted(false));
    EXPECT_FALSE(desktop.isInputMonitoringTrusted());
    EXPECT_FALSE(desktop.frontmostApplication());
    EXPECT_TRUE(desktop.screens().empty());
    if (ElementRef systemWide = desktop.systemWideElement()) {
        EXPECT_NE(systemWide->attribute("AXFocusedUIElement").error, AXError::success);
    }
    EXPECT_FALSE(session::probeAccessibilityBus(200).granted());
    bool explained = false;
    for (const auto& line : log.lines())
        explained = explained || line.find("permissions:") != std::string::npos;
    EXPECT_TRUE(explained);
}

} // namespace
