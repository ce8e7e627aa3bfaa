#include <gtest/gtest.h>

#include "PlatformLinux/FocusHistory.hpp"

using namespace corvel;

namespace {

constexpr FocusHistory::Window editor = 0x400007, terminal = 0x600003, unknown = FocusHistory::unknown;

// A key is typed for the window that had the focus at its own time, however late it is read.
TEST(FocusHistory, NamesTheWindowThatHadTheFocusWhenAKeyWasTyped) {
    FocusHistory h;
    h.reset(editor);
    h.moved(1000, terminal); // the user turns to the terminal at 1000 ms
    h.moved(1200, unknown);  // leaves it for a window nobody watches
    h.moved(1200, editor);   // which turns out to be the editor, in the same millisecond
    h.moved(1500, editor);   // a change to where it is already is no change
    struct Case {
        uint32_t keyAt;
        FocusHistory::Window typedFor;
        const char* why;
    };
    const std::vector<Case> cases{
        {5, editor, "before any change"},
        {999, editor, "just before the turn"},
        {1000, unknown, "at the turn's millisecond nobody can tell which came first"},
        {1001, terminal, "just after"},
        {1199, terminal, "still the terminal"},
        {1200, unknown, "at the second turn"},
        {1201, editor, "after the second turn"},
        {1500, editor, "a change to the same window leaves no doubt"},
        {90000, editor, "long after"},
    };
    for (const Case& c : cases) EXPECT_EQ(h.at(c.keyAt), c.typedFor) << c.why << " (" << c.keyAt << " ms)";
    EXPECT_EQ(h.now(), editor);
}

TEST(FocusHistory, FollowsTheServersClockAcrossItsWrapAndForgetsOnlyWhatItCannotKeep) {
    FocusHistory h;
    h.reset(editor);
    const uint32_t nearEnd = 0xFFFFFF00u;
    h.moved(nearEnd, terminal);
    h.moved(0x20u, editor); // after the clock wrapped
    EXPECT_EQ(h.at(nearEnd - 1), editor);
    EXPECT_EQ(h.at(0xFFFFFFFFu), terminal);
    EXPECT_EQ(h.at(0x10u), terminal) << "a time after the wrap is later, not earlier";
    EXPECT_EQ(h.at(0x21u), editor);

    // More changes than are kept: a time before the oldest one left is not answered.
    h.reset(editor);
    for (uint32_t i = 1; i <= FocusHistory::bound + 2; ++i) h.moved(i * 10, i % 2 ? terminal : editor);
    EXPECT_EQ(h.at(5), unknown) << "answered for a time whose changes were forgotten";
    EXPECT_EQ(h.at(30), unknown);
    EXPECT_EQ(h.at(31), terminal);
    EXPECT_EQ(h.at(41), editor);
    // A fresh start knows only the focus now, for every time.
    h.reset(terminal);
    EXPECT_EQ(h.at(5), terminal);
}

} // namespace
