#include <gtest/gtest.h>

#include "PlatformLinux/X11Keys.hpp"

#include "Platform/VirtualKeys.hpp"

// Xlib's macros must come after the test framework's headers.
#include <X11/X.h>
#include <X11/keysym.h>

using namespace corvel;
using namespace corvel::x11keys;

namespace {

TEST(X11Keys, VirtualKeysRoundTripThroughKeysyms) {
    for (uint16_t code : {vk::a, vk::z, vk::digit0, vk::tab, vk::escape, vk::returnKey, vk::deleteBackward,
                          vk::forwardDelete, vk::leftArrow, vk::rightArrow, vk::upArrow, vk::downArrow,
                          vk::space, vk::f1, vk::keypad5, vk::home, vk::end, vk::slash}) {
        auto sym = keysymForVirtualKey(code);
        ASSERT_TRUE(sym) << code;
        EXPECT_EQ(virtualKeyForKeysym(*sym), code) << code;
    }
    EXPECT_EQ(virtualKeyForKeysym(XK_Q), vk::q);
    EXPECT_EQ(virtualKeyForKeysym(XK_ISO_Left_Tab), vk::tab);
    EXPECT_FALSE(virtualKeyForKeysym(XK_eacute));
    EXPECT_FALSE(keysymForVirtualKey(9999));
}

TEST(X11Keys, ModifierMasksAndFlags) {
    EXPECT_EQ(flagsForState(ShiftMask | ControlMask | Mod1Mask | Mod4Mask | LockMask | Mod2Mask),
              modifier::shift | modifier::control | modifier::option | modifier::command |
                  modifier::capsLock);
    EXPECT_EQ(stateForFlags(modifier::control | modifier::option, false),
              static_cast<unsigned>(ControlMask | Mod1Mask));
    EXPECT_EQ(stateForFlags(modifier::command, false), static_cast<unsigned>(Mod4Mask));
    // A synthetic Command chord is sent as Control.
    EXPECT_EQ(stateForFlags(modifier::command, true), static_cast<unsigned>(ControlMask));
}

TEST(X11Keys, ScalarsToKeysymsAndKeysymsToText) {
    EXPECT_EQ(keysymForScalar(U'a'), static_cast<uint32_t>(XK_a));
    EXPECT_EQ(keysymForScalar(U'é'), static_cast<uint32_t>(XK_eacute));
    EXPECT_EQ(keysymForScalar(U'😀'), 0x0101F600u);
    EXPECT_EQ(keysymForScalar(U'ł'), 0x01000142u);
    EXPECT_EQ(textForKeysym(XK_a), "a");
    EXPECT_EQ(textForKeysym(XK_eacute), "é");
    EXPECT_EQ(textForKeysym(0x0101F600u), "😀");
    EXPECT_EQ(textForKeysym(XK_Cyrillic_ya), "я");
    EXPECT_EQ(textForKeysym(XK_Tab), "\t");
    EXPECT_EQ(textForKeysym(XK_BackSpace), "\x08");
    EXPECT_EQ(textForKeysym(XK_Shift_L), "");
    EXPECT_EQ(textForKeysym(0x0100D800u), ""); // a lone surrogate types nothing
}

} // namespace
