#include <gtest/gtest.h>

#include "PlatformLinux/PostedKeyLedger.hpp"

using namespace corvel;
using namespace std::chrono_literals;

namespace {

TEST(PostedKeyLedger, OnlyPressesWeSentAreOursInOrderAndWithinTheWindow) {
    const auto t0 = PostedKeyLedger::Clock::time_point{} + 100s;
    struct Step {
        const char* what;
        bool post; // else: the tap sees a press
        int keycode;
        std::chrono::milliseconds at;
        bool ours; // the tap's verdict (for seen presses)
    };
    const std::vector<Step> steps{
        {"a key nobody sent", false, 38, 0ms, false},
        {"we send a", true, 38, 1ms, false},
        {"we send b", true, 56, 2ms, false},
        {"someone else's c in between", false, 54, 3ms, false},
        {"our a", false, 38, 4ms, true},
        {"a second a is someone else's", false, 38, 5ms, false},
        {"our b", false, 56, 6ms, true},
        {"we send d, e", true, 40, 10ms, false},
        {"", true, 26, 11ms, false},
        {"e seen first: d was lost", false, 26, 12ms, true},
        {"a late d is someone else's", false, 40, 13ms, false},
        {"we send f", true, 41, 20ms, false},
        {"f long after our last post", false, 41, 20ms + PostedKeyLedger::window + 1ms, false},
    };
    PostedKeyLedger ledger;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.post)
            ledger.posted(s.keycode, t0 + s.at);
        else
            EXPECT_EQ(ledger.claim(s.keycode, t0 + s.at), s.ours);
    }
    EXPECT_EQ(ledger.pending(t0 + 30s), 0u);
}

TEST(PostedKeyLedger, ALongRunStaysOursWhileWeKeepPosting) {
    const auto t0 = PostedKeyLedger::Clock::time_point{} + 100s;
    PostedKeyLedger ledger;
    // 400 presses 8 ms apart (3.2 s in all): the first is still ours when it is seen at the end.
    for (int i = 0; i < 400; ++i)
        ledger.posted(22, t0 + i * 8ms);
    EXPECT_EQ(ledger.pending(t0 + 3200ms), 400u);
    EXPECT_TRUE(ledger.claim(22, t0 + 3300ms));
    EXPECT_EQ(ledger.pending(t0 + 3300ms), 399u);
}

TEST(PostedKeyLedger, InOrderOnlyTheEarliestPendingPressIsOurs) {
    // While the keyboard is held, a user's key that matches a later press of ours (an "e" while
    // we still delete) is theirs, and our own presses keep their place.
    const auto t0 = PostedKeyLedger::Clock::time_point{} + 100s;
    PostedKeyLedger ledger;
    for (int code : {22, 22, 26})
        ledger.posted(code, t0);
    EXPECT_FALSE(ledger.claim(26, t0 + 1ms, true));
    EXPECT_TRUE(ledger.claim(22, t0 + 2ms, true));
    EXPECT_TRUE(ledger.claim(22, t0 + 3ms, true));
    EXPECT_TRUE(ledger.claim(26, t0 + 4ms, true));
    EXPECT_EQ(ledger.pending(t0 + 5ms), 0u);
}

TEST(PostedKeyLedger, AKeyTheServerStampedBeforeOurRunIsSomeoneElses) {
    // An on-screen keyboard's space typed just before our " of" reaches the tap first, with the
    // same code as our first press: its earlier stamp gives it away, in order or not.
    const auto t0 = PostedKeyLedger::Clock::time_point{} + 100s;
    struct Case {
        const char* what;
        uint32_t runStart;
        uint32_t userStamp;
        bool inOrder;
    };
    for (const Case& c : {Case{"in order", 5000, 4990, true}, Case{"any order", 5000, 4990, false},
                          Case{"across the wrap of server time", 3, 0xFFFFFFF0u, true}}) {
        SCOPED_TRACE(c.what);
        PostedKeyLedger ledger;
        ledger.runStartsAt(c.runStart);
        for (int code : {65, 32, 41})
            ledger.posted(code, t0);
        EXPECT_FALSE(ledger.claim(65, t0 + 1ms, c.inOrder, c.userStamp));
        EXPECT_TRUE(ledger.claim(65, t0 + 2ms, c.inOrder, c.runStart));
        EXPECT_TRUE(ledger.claim(32, t0 + 3ms, c.inOrder, c.runStart + 1));
        // Without a stamp the code alone decides, as before.
        EXPECT_TRUE(ledger.claim(41, t0 + 4ms, c.inOrder));
    }
}

} // namespace
