#include "PlatformLinux/SessionChecks.hpp"

#include <gtest/gtest.h>

using namespace corvel::session;

namespace {

TEST(SessionChecks, JudgesTheDisplay) {
    auto x11 = judgeDisplay(":0", nullptr, "x11", true);
    EXPECT_TRUE(x11.usable);
    EXPECT_FALSE(x11.wayland);
    EXPECT_FALSE(x11.problem);

    // A Wayland session without X11 access says so and how to fix it.
    auto wayland = judgeDisplay(nullptr, "wayland-0", "wayland", false);
    EXPECT_FALSE(wayland.usable);
    EXPECT_TRUE(wayland.wayland);
    ASSERT_TRUE(wayland.problem);
    EXPECT_NE(wayland.problem->find("X11"), std::string::npos);
    EXPECT_NE(wayland.problem->find("Wayland"), std::string::npos);

    // XWayland works, with a warning that native Wayland apps are out of reach.
    auto xwayland = judgeDisplay(":1", "wayland-0", "wayland", true);
    EXPECT_TRUE(xwayland.usable);
    ASSERT_TRUE(xwayland.problem);
    EXPECT_NE(xwayland.problem->find("XWayland"), std::string::npos);

    EXPECT_FALSE(judgeDisplay(":5", nullptr, nullptr, false).usable);
    EXPECT_FALSE(judgeDisplay("", nullptr, nullptr, false).usable);
}

TEST(SessionChecks, AccessibilityHelpSaysHowToEnable) {
    EXPECT_EQ(accessibilityHelp({true, true, true}), "");
    const std::string off = accessibilityHelp({true, true, false});
    EXPECT_NE(off.find("toolkit-accessibility true"), std::string::npos);
    EXPECT_NE(off.find("IsEnabled"), std::string::npos);
    EXPECT_NE(accessibilityHelp({true, false, false}).find("at-spi2-core"), std::string::npos);
    EXPECT_NE(accessibilityHelp({false, false, false}).find("D-Bus"), std::string::npos);
}

} // namespace
