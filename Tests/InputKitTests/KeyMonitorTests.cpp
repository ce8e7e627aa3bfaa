#include "InputKit/KeyMonitor.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedKeyTap.hpp"
#include "Platform/VirtualKeys.hpp"

#include <gtest/gtest.h>

#include <tuple>

using namespace corvel;

namespace {

struct Reported {
    uint16_t code;
    uint64_t flags;
    std::string text;
    bool operator==(const Reported&) const = default;
};

struct KeyMonitorFixture : ::testing::Test {
    SimulatedDesktop desktop;
    SimulatedDesktop::NodeRef app = desktop.addApp(100, "org.example.Notes", "Notes");
    SimulatedDesktop::NodeRef window = desktop.addWindow(app, {0, 0, 800, 600});
    SimulatedDesktop::NodeRef field;
    SimulatedKeyTap tap{&desktop};
    ManualMainQueue queue;
    KeyMonitor monitor{tap, queue};
    std::vector<Reported> reported;
    std::vector<bool> swallowed; // the decision each report carries
    bool ghostShown = false; // the owner's state the swallow answer comes from
    int consumeQuestions = 0;

    void SetUp() override {
        SimulatedDesktop::FieldSpec spec;
        spec.text = "Hello";
        field = desktop.addTextField(window, spec);
        desktop.focus(field);
        monitor.onKeyDown = [this](const KeyMonitor::KeyReport& r) {
            reported.push_back({r.keyCode, r.flags, r.text});
            swallowed.push_back(r.swallowed);
        };
        monitor.shouldConsumeKeyDown = [this](uint16_t c, uint64_t f) {
            ++consumeQuestions;
            return ghostShown && ((c == KeyMonitor::KeyCode::tab && !(f & modifier::command)) ||
                                  c == KeyMonitor::KeyCode::escape);
        };
        ASSERT_TRUE(monitor.start());
    }
};

} // namespace

TEST_F(KeyMonitorFixture, ASwallowedTabNeverReachesTheFieldAndPassedKeysAlwaysDo) {
    EXPECT_TRUE(tap.press(vk::tab)); // no ghost: Tab passes
    ghostShown = true;
    EXPECT_FALSE(tap.press(vk::tab));
    EXPECT_FALSE(tap.press(vk::tab, modifier::shift));
    EXPECT_TRUE(tap.press(vk::tab, modifier::command));
    EXPECT_FALSE(tap.press(vk::escape, modifier::option));
    EXPECT_EQ(tap.typeText("!"), 1);
    EXPECT_EQ(desktop.text(field), "Hello!");

    int tabsDelivered = 0;
    for (const auto& k : tap.deliveredKeys())
        tabsDelivered += k.keyCode == vk::tab;
    EXPECT_EQ(tabsDelivered, 2); // the one before the ghost and the Command-Tab

    // Reports come after the answers, on the main queue; swallowed keys carry no text.
    EXPECT_TRUE(reported.empty());
    queue.runUntilIdle();
    std::vector<Reported> expected{{vk::tab, 0, ""},
                                   {vk::tab, 0, ""},
                                   {vk::tab, modifier::shift, ""},
                                   {vk::tab, modifier::command, ""},
                                   {vk::escape, modifier::option, ""},
                                   {0, 0, "!"}};
    EXPECT_EQ(reported, expected);
}

TEST_F(KeyMonitorFixture, TheCallbackAnswersBeforeAnyReadOfTheField) {
    // What the owner does with a key (read the field back) runs after the event was answered.
    int readsInsideCallback = -1;
    monitor.onKeyDown = [this](const KeyMonitor::KeyReport&) {
        desktop.handle(field)->attribute("AXValue");
    };
    monitor.shouldConsumeKeyDown = [this, &readsInsideCallback](uint16_t, uint64_t) {
        readsInsideCallback = desktop.readCount(field, "AXValue");
        return false;
    };
    EXPECT_EQ(tap.typeText("a"), 1);
    EXPECT_EQ(readsInsideCallback, 0);
    EXPECT_EQ(desktop.readCount(field, "AXValue"), 0);
    EXPECT_EQ(queue.runUntilIdle(), 1u);
    EXPECT_EQ(desktop.readCount(field, "AXValue"), 1);
}

TEST_F(KeyMonitorFixture, InjectedTextLandsInTheFieldAndNeverReachesTheCallbacks) {
    SimulatedEventPoster poster(&desktop, &tap);
    TextInjector injector(poster);
    ghostShown = true;
    injector.replaceText(2, " world\t😀");
    injector.moveCaret(-1);
    injector.pressCommand(TextInjector::CommandKey::undo);
    EXPECT_EQ(desktop.text(field), "Hel world\t😀");
    EXPECT_EQ(desktop.selection(field).location, 10);
    queue.runUntilIdle();
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(consumeQuestions, 0);
    EXPECT_GT(tap.keyHandlerCalls(), 0); // the tap saw them; the monitor let them pass
}

TEST_F(KeyMonitorFixture, ReportedTextFollowsModifiersAndFiltersControlCharacters) {
    struct Case {
        uint16_t code;
        uint64_t flags;
        std::string characters;
        std::string expected;
    };
    const std::vector<Case> cases{
        {vk::a, 0, "a", "a"},
        {vk::a, modifier::shift, "A", "A"},
        {vk::e, modifier::option, "é", "é"},
        {vk::e, modifier::option, "", ""},
        {vk::z, modifier::command, "z", ""},
        {vk::c, modifier::control, "\x03", ""},
        {vk::returnKey, 0, "\r", ""},
        {vk::tab, 0, "\t", ""},
        {vk::escape, 0, "\x1b", ""},
        {vk::deleteBackward, 0, "\x7f", ""},
        {vk::leftArrow, 0, "\xef\x9c\x82", ""}, // U+F702, the private-use arrow character
        {0, 0, "abcdefghij", "abcdefgh"},       // the first 8 UTF-16 units
        {0, 0, "abcdefgh\x01", "abcdefgh"},     // a control character past the 8 units is not seen
        {0, 0,
         "abc\x01"
         "defg",
         ""},
        {0, 0, "1234567😀", "1234567"}, // a pair cut by the limit is left out, not halved
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.characters);
        EXPECT_EQ(KeyMonitor::insertedText(c.characters, c.flags), c.expected);
        reported.clear();
        tap.press(c.code, c.flags, c.characters);
        queue.runUntilIdle();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0], (Reported{c.code, c.flags, c.expected}));
    }
}

TEST(KeyMonitor, StartsOnceRecoversADisabledTapAndDropsReportsAfterItIsGone) {
    SimulatedKeyTap tap;
    ManualMainQueue queue;
    int reports = 0;
    {
        KeyMonitor monitor(tap, queue);
        tap.setRefusesStart(true);
        EXPECT_FALSE(monitor.start());
        EXPECT_FALSE(monitor.isRunning());
        tap.setRefusesStart(false);
        EXPECT_TRUE(monitor.start());
        EXPECT_TRUE(monitor.start());
        EXPECT_EQ(tap.startsAccepted(), 1);

        monitor.onKeyDown = [&](const KeyMonitor::KeyReport&) { ++reports; };
        tap.disableByDesktop();
        EXPECT_TRUE(tap.isEnabled()); // re-enabled at once
        tap.press(vk::a, 0, "a");
        queue.runUntilIdle();
        EXPECT_EQ(reports, 1);

        // With no callbacks, everything passes.
        monitor.onKeyDown = nullptr;
        EXPECT_TRUE(tap.press(vk::tab));
        EXPECT_TRUE(tap.rightClick({3, 4}));

        monitor.onKeyDown = [&](const KeyMonitor::KeyReport&) { ++reports; };
        tap.press(vk::b, 0, "b");
    }
    EXPECT_FALSE(tap.isRunning());
    queue.runUntilIdle();
    EXPECT_EQ(reports, 1);
}

TEST(KeyMonitor, RightClicksAreSwallowedOnlyWhereTheOwnerSaysSo) {
    SimulatedKeyTap tap;
    ManualMainQueue queue;
    KeyMonitor monitor(tap, queue);
    std::vector<Point> asked;
    monitor.shouldConsumeRightMouseDown = [&](Point p) {
        asked.push_back(p);
        return p.x < 100;
    };
    monitor.start();
    EXPECT_FALSE(tap.rightClick({50, 500}));
    EXPECT_TRUE(tap.rightClick({150, 500}));
    EXPECT_EQ(asked, (std::vector<Point>{{50, 500}, {150, 500}}));
    EXPECT_EQ(tap.deliveredRightClicks(), (std::vector<Point>{{150, 500}}));
}

TEST(KeyMonitor, CalibrationArrowsAreSwallowableOnlyWithControlAndOption) {
    SimulatedKeyTap tap;
    ManualMainQueue queue;
    KeyMonitor monitor(tap, queue);
    monitor.shouldConsumeKeyDown = [](uint16_t, uint64_t) { return true; };
    std::vector<std::string> texts;
    monitor.onKeyDown = [&](const KeyMonitor::KeyReport& r) { texts.push_back(r.text); };
    monitor.start();
    EXPECT_FALSE(tap.press(vk::upArrow, modifier::control | modifier::option));
    EXPECT_FALSE(tap.press(vk::upArrow, modifier::control | modifier::option | modifier::shift));
    EXPECT_TRUE(tap.press(vk::upArrow, modifier::control));
    // A key that cannot be swallowed reaches the app and is reported as typed.
    EXPECT_TRUE(tap.press(vk::a, 0, "a"));
    EXPECT_EQ(tap.unhonouredSwallows(), 0);
    queue.runUntilIdle();
    EXPECT_EQ(texts, (std::vector<std::string>{"", "", "", "a"}));

    monitor.setSwallowableKeys({{vk::a, modifier::command}});
    EXPECT_FALSE(tap.press(vk::a, modifier::command));
    EXPECT_TRUE(tap.press(vk::tab));
}

// A shortcut the user changes while the program runs is taken from then on, and the old one is
// no longer: X11 grabs keys in advance, so the grabs follow the new set at once.
TEST_F(KeyMonitorFixture, AChangedShortcutIsSwallowableAtOnceAndTheOldOneIsNot) {
    const uint64_t controlShift = modifier::control | modifier::shift;
    uint16_t fixKey = vk::g;
    monitor.shouldConsumeKeyDown = [&](uint16_t c, uint64_t f) { return c == fixKey && (f & controlShift) == controlShift; };
    monitor.setSwallowableKeysWith({{vk::g, controlShift}});
    EXPECT_FALSE(tap.press(vk::g, controlShift)) << "the shortcut is taken";
    fixKey = vk::h;
    monitor.setSwallowableKeysWith({{vk::h, controlShift}});
    EXPECT_FALSE(tap.press(vk::h, controlShift)) << "the new shortcut is taken at once";
    EXPECT_EQ(tap.unhonouredSwallows(), 0);
    fixKey = vk::g;
    EXPECT_TRUE(tap.press(vk::g, controlShift)) << "the old shortcut is no longer grabbed";
    // The default keys stay.
    ghostShown = true;
    monitor.shouldConsumeKeyDown = [](uint16_t c, uint64_t) { return c == KeyMonitor::KeyCode::tab; };
    EXPECT_FALSE(tap.press(vk::tab));
}

// Keys a hold kept for a window the user left before they could be typed are never typed into
// another one: the owner hears how many were dropped, on the main queue, and the notice for the
// user names the count and the program, never the keys.
TEST_F(KeyMonitorFixture, KeysDroppedForAWindowThatLostTheFocusAreToldWithoutTheirText) {
    std::vector<std::pair<size_t, std::string>> told;
    monitor.onKeysNotDelivered = [&](size_t count, const std::string& app) { told.emplace_back(count, app); };
    monitor.holdUserKeys(true);
    EXPECT_EQ(tap.typeText("secret"), 0);
    tap.moveFocusDuringHold();
    monitor.holdUserKeys(false);
    EXPECT_EQ(desktop.text(field), "Hello") << "a kept key was typed after the focus moved";
    EXPECT_TRUE(told.empty()) << "told inside the tap";
    queue.runUntilIdle();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, 6u);

    // A hold whose keys all went to their window tells nothing.
    monitor.holdUserKeys(true);
    EXPECT_EQ(tap.typeText("ab"), 0);
    monitor.holdUserKeys(false);
    queue.runUntilIdle();
    EXPECT_EQ(desktop.text(field), "Helloab");
    EXPECT_EQ(told.size(), 1u);

    for (const auto& [count, app, says] : std::vector<std::tuple<size_t, std::string, std::string>>{
             {6, "Gedit", "6 keys you typed for Gedit were not typed"},
             {1, "", "1 key you typed for the window you were typing in was not typed"}}) {
        const KeyMonitor::Notice notice = KeyMonitor::keysNotDeliveredNotice(count, app);
        EXPECT_NE(notice.message.find(says), std::string::npos) << notice.message;
        EXPECT_EQ(notice.message.find("secret"), std::string::npos);
    }
}

// One notice counts every key not typed while it is open: each drop adds to it, and it names a
// program only when all the keys were for that one.
TEST(KeyMonitorNotice, TheTallyCountsEveryKeyNotTypedSinceTheNoticeOpened) {
    struct Drop {
        size_t count;
        std::string app;
        std::string says;
    };
    const std::vector<Drop> drops{
        {1, "Mousepad", "1 key you typed for Mousepad was not typed"},
        {3, "Mousepad", "4 keys you typed for Mousepad were not typed"},
        {2, "", "6 keys you typed for the window you were typing in were not typed"},
        {1, "Gedit", "7 keys you typed for the window you were typing in were not typed"},
    };
    KeyMonitor::NotDeliveredTally tally;
    for (const Drop& d : drops) EXPECT_NE(tally.add(d.count, d.app).message.find(d.says), std::string::npos) << d.says;
    tally.clear();
    EXPECT_NE(tally.add(2, "Gedit").message.find("2 keys you typed for Gedit"), std::string::npos)
        << "a notice opened afresh counts from nothing";
    KeyMonitor::NotDeliveredTally twoPrograms;
    twoPrograms.add(1, "Gedit");
    EXPECT_NE(twoPrograms.add(1, "Mousepad").message.find("2 keys you typed for the window you were typing in"),
              std::string::npos);
}
