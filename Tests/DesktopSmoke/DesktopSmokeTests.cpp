// The real Linux backends against real editors on a headless X11 desktop: a GTK editor (Mousepad)
// and a Qt editor (FeatherPad), both from Debian. Run through scripts/desktop-session.sh, which
// provides Xvfb, the session bus and an enabled accessibility bus, and ends every process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "AccessibilityKit/AXHelpers.hpp"
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "Platform/VirtualKeys.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/QtClipboard.hpp"
#include "PlatformLinux/SessionChecks.hpp"
#include "PlatformLinux/X11KeyTap.hpp"
#include "PlatformLinux/XTestEventPoster.hpp"
#include "PlatformQt/QtPanels.hpp"
#include "Support/Text.hpp"

// Xlib's macros (None, Bool, Status) must come after the test framework's headers.
#include "DesktopSession.hpp"
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <atomic>

using namespace corvel;
using namespace corvel::testsupport;

namespace {

constexpr double appStartSeconds = 15;
constexpr double settleSeconds = 3;

// An editor the session script started (their pids come in VELMARIN_APP_PIDS).
struct Editor {
    std::string label;
    std::string command; // its /proc comm
    std::string expectedBundleID;
    Rect placement;
    pid_t pid = 0;
    Window window = 0;
};

std::vector<pid_t> sessionAppPids() {
    std::vector<pid_t> out;
    const char* list = std::getenv("VELMARIN_APP_PIDS");
    for (const std::string& p : text::split(list ? list : "", ' '))
        if (!p.empty()) out.push_back(static_cast<pid_t>(std::stol(p)));
    return out;
}

std::string commandOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string valueOf(const ElementRef& e) {
    AttributeAnswer a = e->attribute("AXValue");
    const std::string* s = a.value.string();
    return s ? *s : std::string("<none>");
}

std::string stringAttribute(const ElementRef& e, std::string_view name) {
    AttributeAnswer a = e->attribute(name);
    const std::string* s = a.value.string();
    return s ? *s : std::string("<none>");
}

std::string stringForRange(const ElementRef& e, TextRange r) {
    AttributeAnswer a = e->parameterizedAttribute("AXStringForRange", r);
    const std::string* s = a.value.string();
    return s ? *s : std::string("<none>");
}

std::optional<TextRange> selectionOf(const ElementRef& e) {
    return e->attribute("AXSelectedTextRange").value.range();
}

std::optional<Rect> boundsOf(const ElementRef& e, TextRange r) {
    return e->parameterizedAttribute("AXBoundsForRange", r).value.rect();
}

bool inside(const Rect& inner, const Rect& outer) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.maxX() <= outer.maxX() &&
           inner.maxY() <= outer.maxY();
}

// A key tap that tells our poster's keys apart, keeps every key it is told of, and answers each
// with `decide`.
struct RecordingTap {
    XTestEventPoster poster;
    X11KeyTap tap;
    std::vector<KeyEvent> seen;
    KeyEventTap::Handlers handlers;

    explicit RecordingTap(std::function<TapDecision(const KeyEvent&)> decide) {
        tap.recogniseOwnKeys(poster.ownKeys());
        handlers.keyDown = [this, decide = std::move(decide)](const KeyEvent& k) {
            seen.push_back(k);
            return decide(k);
        };
        tap.setHandlers(handlers);
    }
};

class DesktopSmoke : public ::testing::Test {
  protected:
    static inline Display* x = nullptr;
    static inline std::unique_ptr<AtspiDesktop> desktop;
    static inline std::vector<Editor> editors;
    static inline std::unique_ptr<QApplication> app;

    static void SetUpTestSuite() {
        if (!inDesktopSession()) return;
        x = XOpenDisplay(nullptr);
        static int argc = 1;
        static char name[] = "DesktopSmokeTests";
        static char* argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
        desktop = std::make_unique<AtspiDesktop>();
        editors.clear();
        editors.push_back(Editor{"GTK (Mousepad)", "mousepad", "org.xfce.mousepad", {0, 0, 600, 420}, 0, 0});
        editors.push_back(Editor{"Qt (FeatherPad)", "featherpad", "featherpad", {640, 0, 600, 420}, 0, 0});
        for (pid_t pid : sessionAppPids())
            for (auto& e : editors)
                if (commandOf(pid) == e.command) e.pid = pid;
        for (auto& e : editors) {
            if (e.pid <= 0) continue;
            waitFor([&] { return !topLevelWindows(x, e.pid).empty(); }, appStartSeconds);
            auto windows = topLevelWindows(x, e.pid);
            if (windows.empty()) continue;
            e.window = windows.front();
            XMoveResizeWindow(x, e.window, static_cast<int>(e.placement.x), static_cast<int>(e.placement.y),
                              static_cast<unsigned>(e.placement.width),
                              static_cast<unsigned>(e.placement.height));
        }
        XSync(x, False);
    }

    static void TearDownTestSuite() {
        editors.clear();
        desktop.reset();
        app.reset();
        if (x) XCloseDisplay(x);
        x = nullptr;
    }

    void SetUp() override {
        if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
        for (auto& e : editors) {
            ASSERT_GT(e.pid, 0) << e.label << " was not started by the session";
            ASSERT_NE(e.window, 0u) << e.label << " did not open a window";
        }
    }

    static void pump() {
        QCoreApplication::processEvents();
        desktop->pumpEvents();
    }

    // Gives the editor the keyboard focus and waits until its text area is the focused element.
    static ElementRef focusEditor(Editor& e) {
        focusWindow(x, e.window);
        ElementRef found;
        waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != e.pid) return false;
                const std::string role = stringAttribute(f, "AXRole");
                if (role != "AXTextArea" && role != "AXTextField") return false;
                found = f;
                return true;
            },
            appStartSeconds, pump);
        return found;
    }

    static void typeDeleteMoveAndClick(XTestEventPoster& poster);

    static bool waitForValue(const ElementRef& field, const std::string& expected) {
        return waitFor([&] { return valueOf(field) == expected; }, settleSeconds, pump);
    }

    static void setText(const ElementRef& field, const std::string& text) {
        ASSERT_EQ(field->setAttribute("AXValue", std::string(text)), AXError::success);
        ASSERT_TRUE(waitForValue(field, text)) << "value now: " << valueOf(field);
    }
};

TEST_F(DesktopSmoke, SessionIsReadyAndNamesTheFocusedFieldWithRoleAndPid) {
    EXPECT_TRUE(desktop->isConnected());
    EXPECT_TRUE(desktop->isAccessibilityTrusted(false));
    EXPECT_TRUE(desktop->isInputMonitoringTrusted());
    EXPECT_TRUE(session::checkDisplay().usable);
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field) << "no focused text element";
        EXPECT_EQ(field->pid(), e.pid);
        EXPECT_EQ(stringAttribute(field, "AXRole"), "AXTextArea");
        EXPECT_TRUE(field->isAttributeSettable("AXValue").value_or(false));

        // The focus comes from events and is cached: reading it again does not walk the tree.
        const int walks = desktop->focusWalks();
        for (int i = 0; i < 10; ++i) {
            ElementRef again = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
            ASSERT_TRUE(again);
            EXPECT_TRUE(sameElement(again, field));
        }
        EXPECT_EQ(desktop->focusWalks(), walks);

        // A keyboard grab (ours while an accepted text is typed, a window manager's shortcut)
        // takes the focus from the editor's window for a moment, and a GTK text reports losing
        // it: the text is still named, without a walk of the whole tree. (Qt moves its focus to
        // other elements of its own then, and the walk stays.)
        if (e.label.rfind("GTK", 0) == 0) {
            Display* grabber = XOpenDisplay(nullptr);
            ASSERT_TRUE(grabber);
            ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync,
                                    CurrentTime),
                      GrabSuccess);
            XSync(grabber, False);
            waitFor([] { return false; }, 0.3, pump);
            ElementRef during = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
            EXPECT_TRUE(during && sameElement(during, field)) << "the text is not named while the keyboard is grabbed";
            EXPECT_EQ(desktop->focusWalks(), walks) << "the grab made the focus be searched for";
            XUngrabKeyboard(grabber, CurrentTime);
            XCloseDisplay(grabber);
            waitFor([] { return false; }, 0.2, pump);
        }

        // Workspace facts for the frontmost app.
        auto front = desktop->frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->pid, e.pid);
        EXPECT_EQ(front->bundleID, e.expectedBundleID);
        EXPECT_TRUE(front->name && !front->name->empty());
        auto app = desktop->applicationElement(e.pid);
        ASSERT_TRUE(app);
        EXPECT_EQ(stringAttribute(app, "AXRole"), "AXApplication");
        EXPECT_TRUE(sameElement(app->attribute("AXFocusedUIElement").value.element(), field));
        auto windows = app->attribute("AXWindows").value.elements();
        ASSERT_TRUE(windows);
        EXPECT_FALSE(windows->empty());
    }
    // Our own process is never among the apps.
    for (const auto& app : desktop->runningApplications())
        EXPECT_NE(app.pid, getpid());
    EXPECT_EQ(desktop->applicationElement(getpid()), nullptr);
}

TEST_F(DesktopSmoke, TextWithCharactersOutsideTheBasicPlaneKeepsOffsetsInUtf16) {
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        setText(field, "Hello é😀ü");
        // 6 + é + 😀 (two units) + ü.
        EXPECT_EQ(field->attribute("AXNumberOfCharacters").value.number(), 10);

        // After the emoji: a code-point offset of 8 in GTK, a UTF-16 offset of 9 in Qt.
        ASSERT_EQ(field->setAttribute("AXSelectedTextRange", TextRange{9, 0}), AXError::success);
        EXPECT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{9, 0}; }, settleSeconds, pump));
        EXPECT_EQ(stringForRange(field, {9, 1}), "ü");
        EXPECT_EQ(stringForRange(field, {6, 3}), "é😀");

        ASSERT_EQ(field->setAttribute("AXSelectedTextRange", TextRange{6, 3}), AXError::success);
        EXPECT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{6, 3}; }, settleSeconds, pump));
        EXPECT_EQ(stringAttribute(field, "AXSelectedText"), "é😀");

        AttributeDictionary replace{{"AXReplacementRange", TextRange{7, 2}}, {"AXReplacementText", "ü😀"}};
        ASSERT_EQ(field->parameterizedAttribute("AXReplaceRangeWithText", AttributeValue(replace)).error,
                  AXError::success);
        EXPECT_TRUE(waitForValue(field, "Hello éü😀ü"))
            << "value has " << text::utf16Length(valueOf(field)) << " units";
        EXPECT_TRUE(waitFor(
            [&] {
                return selectionOf(field) == TextRange{10, 0};
            },
            settleSeconds, pump))
            << "caret at " << (selectionOf(field) ? selectionOf(field)->location : -1);
    }
}

TEST_F(DesktopSmoke, CaretRectanglesLieInTheWindowIncludingAtTheEndOfTheText) {
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        const Rect window = windowFrame(x, e.window);
        setText(field, "Hello é😀ü");

        auto middle = boundsOf(field, {6, 0});
        ASSERT_TRUE(middle);
        EXPECT_GT(middle->height, 0);
        EXPECT_TRUE(inside(*middle, window));

        // The caret at the end: Qt answers an empty box there, recovered from the last character.
        auto last = boundsOf(field, {9, 1});
        auto end = boundsOf(field, {10, 0});
        ASSERT_TRUE(last);
        ASSERT_TRUE(end);
        EXPECT_GT(end->height, 0);
        EXPECT_TRUE(inside(*end, window));
        EXPECT_NEAR(end->x, last->maxX(), 2.0);
        EXPECT_GT(end->x, middle->x);

        auto emoji = boundsOf(field, {7, 2});
        ASSERT_TRUE(emoji);
        EXPECT_GT(emoji->width, 0);
        EXPECT_NEAR(emoji->maxX(), last->x, 2.0);

        // A second line starts at the left edge again, the caret at its end on the same height.
        setText(field, "first\nsecond");
        auto one = boundsOf(field, {0, 1});
        auto two = boundsOf(field, {6, 1});
        auto endOfTwo = boundsOf(field, {12, 0});
        ASSERT_TRUE(one && two && endOfTwo);
        EXPECT_EQ(two->x, one->x);
        EXPECT_EQ(endOfTwo->y, two->y);
        EXPECT_TRUE(inside(*endOfTwo, window));
        // It lies below the first in GTK. Qt's plain-text editor reports every line at the first
        // line's height, and its hit test answers nothing to correct it by: left to the position
        // calibration.
        if (e.command == "mousepad") {
            EXPECT_GE(two->y, one->maxY() - 1);
        }

        // An empty field: the caret comes from the field's own box.
        setText(field, "");
        auto empty = boundsOf(field, {0, 0});
        ASSERT_TRUE(empty);
        EXPECT_GT(empty->height, 0);
        EXPECT_TRUE(inside(*empty, window));

        // A point in the text hits the editor's element.
        setText(field, "Hello");
        auto box = boundsOf(field, {1, 1});
        ASSERT_TRUE(box);
        ElementRef hit = desktop->systemWideElement()->elementAtPosition({box->midX(), box->midY()});
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->pid(), e.pid);
    }
}

bool someKeyTypes(Display* d, KeySym wanted) {
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
    bool found = false;
    for (int i = 0; map && i < (maxCode - minCode + 1) * perCode; ++i)
        found = found || map[i] == wanted;
    if (map) XFree(map);
    return found;
}

TEST_F(DesktopSmoke, XTestTypesTextDeletesMovesTheCaretAndClicks) {
    {
        XTestEventPoster poster;
        typeDeleteMoveAndClick(poster);
        EXPECT_GT(poster.remapCount(), 0);
        EXPECT_TRUE(someKeyTypes(x, 0x0101F600));
    }
    // The spare key codes are given back.
    EXPECT_FALSE(someKeyTypes(x, 0x0101F600));
}

void DesktopSmoke::typeDeleteMoveAndClick(XTestEventPoster& poster) {
    ASSERT_TRUE(poster.isAvailable());
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        setText(field, "");
        poster.postCharacters(U"Hi é😀ü!");
        EXPECT_TRUE(waitForValue(field, "Hi é😀ü!"))
            << "value has " << text::utf16Length(valueOf(field)) << " units";
        poster.postKey(vk::deleteBackward, 0);
        EXPECT_TRUE(waitForValue(field, "Hi é😀ü"));
        poster.postKey(vk::leftArrow, 0);
        EXPECT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{6, 0}; }, settleSeconds, pump));
        poster.postKey(vk::forwardDelete, 0);
        EXPECT_TRUE(waitForValue(field, "Hi é😀"));

        // A click before the first character puts the caret at the start.
        auto first = boundsOf(field, {0, 1});
        ASSERT_TRUE(first);
        const Point at{first->x + 1, first->midY()};
        poster.postMouse(MouseAction::leftDown, at);
        poster.pause(0.01);
        poster.postMouse(MouseAction::leftUp, at);
        EXPECT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{0, 0}; }, settleSeconds, pump));
        auto pointer = poster.mouseLocation();
        ASSERT_TRUE(pointer);
        EXPECT_EQ(static_cast<int>(pointer->x), static_cast<int>(at.x));
    }
}

TEST_F(DesktopSmoke, KeyTapSwallowsOneTabAndReplaysTheNext) {
    int tabs = 0;
    RecordingTap recording([&](const KeyEvent& k) {
        if (k.keyCode != vk::tab) return TapDecision::pass;
        return ++tabs == 1 ? TapDecision::swallow : TapDecision::pass;
    });
    auto& poster = recording.poster;
    auto& tap = recording.tap;
    auto& seen = recording.seen;
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    EXPECT_EQ(tap.heldGrabCount(), 0) << "no grabs before they are switched on";
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        setText(field, "ab");
        tabs = 0;
        seen.clear();
        tap.setGrabsActive(true);
        EXPECT_GT(tap.heldGrabCount(), 0);
        poster.postKey(vk::tab, 0);
        poster.postKey(vk::tab, 0);
        EXPECT_TRUE(waitFor([&] { return tabs >= 2; }, settleSeconds, pump));
        EXPECT_TRUE(waitForValue(field, "ab\t"))
            << "value has " << text::utf16Length(valueOf(field)) << " units";
        // Still one tab after a moment: the first was swallowed, not late.
        waitFor([] { return false; }, 0.2, pump);
        EXPECT_EQ(valueOf(field), "ab\t");
        tap.setGrabsActive(false);
        EXPECT_EQ(tap.heldGrabCount(), 0);
        int tabDowns = 0;
        for (const auto& k : seen) {
            if (k.keyCode != vk::tab) continue;
            ++tabDowns;
            EXPECT_TRUE(k.injected);
            EXPECT_EQ(k.characters, "\t");
        }
        EXPECT_EQ(tabDowns, 2) << "each Tab reported once";
    }
}

// A press the server took before the grab on its key was in place went to the app; read after the
// grab came, it is still reported, once, as a key no grab holds (a Tab pressed as a ghost appears).
TEST_F(DesktopSmoke, KeyTapReportsAPressTheServerTookBeforeItsGrab) {
    RecordingTap recording([](const KeyEvent&) { return TapDecision::swallow; });
    auto& poster = recording.poster;
    auto& tap = recording.tap;
    auto& seen = recording.seen;
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        setText(field, "ab");
        seen.clear();
        // The server has taken the press (nothing holds Tab yet) before the tap reads anything.
        poster.postKey(vk::tab, 0);
        poster.pause(0);
        tap.setGrabsActive(true);
        EXPECT_TRUE(waitFor([&] { return !seen.empty(); }, settleSeconds, pump)) << "the Tab was never reported";
        EXPECT_TRUE(waitForValue(field, "ab\t")) << "value has " << text::utf16Length(valueOf(field)) << " units";
        waitFor([] { return false; }, 0.2, pump);
        tap.setGrabsActive(false);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].keyCode, vk::tab);
        EXPECT_FALSE(seen[0].canSwallow);
        EXPECT_TRUE(seen[0].injected);
    }
}

// While an accepted text is typed the user's keys wait: whatever they press in the meantime (a
// chord, a key still down when ours go out, a key pressed as the hold ends) lands after our text,
// in the order they typed it; a Tab among them may accept again, and the keys after it wait for
// that text too.
TEST_F(DesktopSmoke, KeyTapHoldKeepsTheUsersKeysBehindOurs) {
    XTestEventPoster poster;
    Display* user = XOpenDisplay(nullptr);
    ASSERT_TRUE(user);
    auto key = [&](const char* name, bool down) {
        XTestFakeKeyEvent(user, XKeysymToKeycode(user, XStringToKeysym(name)), down ? True : False, CurrentTime);
        XSync(user, False);
    };
    auto settle = [](double seconds) { waitFor([] { return false; }, seconds, pump); };
    for (bool anotherClientGrabs : {false, true}) {
        SCOPED_TRACE(anotherClientGrabs ? "a window manager holds Control-Tab" : "every key free");
        Display* wm = nullptr;
        if (anotherClientGrabs) {
            wm = XOpenDisplay(nullptr);
            ASSERT_TRUE(wm);
            XGrabKey(wm, XKeysymToKeycode(wm, XStringToKeysym("Tab")), ControlMask, DefaultRootWindow(wm), False,
                     GrabModeAsync, GrabModeAsync);
            XSync(wm, False);
        }
        X11KeyTap tap;
        tap.recogniseOwnKeys(poster.ownKeys());
        int tabs = 0;
        bool ghostLeft = true; // what a Tab finds when it comes: something to accept, or not
        KeyEventTap::Handlers handlers;
        handlers.keyDown = [&](const KeyEvent& k) {
            if (k.keyCode != vk::tab || k.injected || !ghostLeft) return TapDecision::pass;
            ++tabs;
            tap.setHoldingUserKeys(true);
            return TapDecision::swallow;
        };
        tap.setHandlers(handlers);
        tap.setSwallowableKeys({{vk::tab, 0}});
        ASSERT_TRUE(tap.start());
        tap.setGrabsActive(true);
        for (auto& e : editors) {
            SCOPED_TRACE(e.label);
            ElementRef field = focusEditor(e);
            ASSERT_TRUE(field);
            setText(field, "");
            tabs = 0;
            ghostLeft = true;
            key("Tab", true);
            key("Tab", false);
            ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
            ASSERT_TRUE(tap.holdingUserKeys());
            // The user types on at once: a capital, then a key they are still holding down.
            key("Shift_L", true);
            key("q", true);
            key("q", false);
            key("Shift_L", false);
            key("x", true);
            settle(0.1);
            poster.postCharacters(U"ab");
            settle(0.05);
            key("x", false);
            // A chord the server has taken but the tap not yet read when the hold ends: its Shift
            // is up by the time its letter is typed again.
            key("Shift_L", true);
            key("y", true);
            key("y", false);
            key("Shift_L", false);
            tap.setHoldingUserKeys(false);
            EXPECT_FALSE(tap.holdingUserKeys());
            EXPECT_TRUE(waitForValue(field, "abQxY")) << "value: " << valueOf(field);
            // Nothing comes after: no key was let through twice, and none is left down.
            settle(0.2);
            EXPECT_EQ(valueOf(field), "abQxY");
            key("z", true);
            key("z", false);
            EXPECT_TRUE(waitForValue(field, "abQxYz")) << "value: " << valueOf(field);

            // Tab, then Tab and a letter while the first text ("ab") is typed.
            auto tabTabAndALetter = [&](bool secondFindsAGhost) {
                setText(field, "");
                tabs = 0;
                ghostLeft = true;
                key("Tab", true);
                key("Tab", false);
                ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
                ghostLeft = secondFindsAGhost;
                key("Tab", true);
                key("Tab", false);
                key("k", true);
                key("k", false);
                settle(0.05);
                poster.postCharacters(U"ab");
                settle(0.05);
                tap.setHoldingUserKeys(false);
            };
            // The second Tab accepts what is left once the first text is typed, and the letter
            // lands after the second text, not between the two.
            tabTabAndALetter(true);
            EXPECT_EQ(tabs, 2) << "the kept Tab did not come back as the user's";
            EXPECT_TRUE(tap.holdingUserKeys()) << "the second acceptance is not held";
            settle(0.1);
            EXPECT_EQ(valueOf(field), "ab") << "a kept key went out before the second text";
            poster.postCharacters(U"cd");
            settle(0.05);
            tap.setHoldingUserKeys(false);
            EXPECT_FALSE(tap.holdingUserKeys());
            EXPECT_TRUE(waitForValue(field, "abcdk")) << "value: " << valueOf(field);
            // With nothing left to accept the kept Tab is the app's, in its place.
            tabTabAndALetter(false);
            EXPECT_FALSE(tap.holdingUserKeys());
            EXPECT_TRUE(waitForValue(field, "ab\tk")) << "value: " << valueOf(field);
        }
        tap.setGrabsActive(false);
        tap.stop();
        if (wm) XCloseDisplay(wm);
    }
    XCloseDisplay(user);
}

// The user's Tabs are swallowed and counted, and each starts holding the keys typed behind it.
static void holdBehindTabs(X11KeyTap& tap, int& tabs) {
    KeyEventTap::Handlers handlers;
    handlers.keyDown = [&tap, &tabs](const KeyEvent& k) {
        if (k.keyCode != vk::tab || k.injected) return TapDecision::pass;
        ++tabs;
        tap.setHoldingUserKeys(true);
        return TapDecision::swallow;
    };
    tap.setHandlers(handlers);
}

// A hold its owner never ends is ended by its bound while the owner's thread is busy elsewhere (it
// neither reads the tap's connection nor runs its loop): the keys typed meanwhile reach the editor
// they were typed for soon after the bound, not when the owner comes back. And a key kept for one
// window is never typed into another: one typed before the focus moved is dropped.
TEST_F(DesktopSmoke, KeyTapHoldEndsByItsBoundWhileItsOwnerIsBusyAndKeptKeysNeverChangeWindows) {
    Display* user = XOpenDisplay(nullptr);
    ASSERT_TRUE(user);
    auto key = [&](const char* name) {
        const KeyCode code = XKeysymToKeycode(user, XStringToKeysym(name));
        XTestFakeKeyEvent(user, code, True, CurrentTime);
        XTestFakeKeyEvent(user, code, False, CurrentTime);
        XSync(user, False);
    };
    X11KeyTap tap;
    int tabs = 0;
    holdBehindTabs(tap, tabs);
    std::vector<std::pair<size_t, std::string>> notDelivered;
    tap.setKeysNotDelivered([&](size_t count, const std::string& app) { notDelivered.emplace_back(count, app); });
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    tap.setGrabsActive(true);
    Editor& gtk = editors.front();
    Editor& qt = editors.back();
    ElementRef qtField = focusEditor(qt);
    ASSERT_TRUE(qtField);
    setText(qtField, "");
    ElementRef field = focusEditor(gtk);
    ASSERT_TRUE(field);
    setText(field, "");

    // 1. The owner takes the Tab, begins the hold, and is then busy for 4 s.
    key("Tab");
    ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
    ASSERT_TRUE(tap.holdingUserKeys());
    const auto heldAt = std::chrono::steady_clock::now();
    std::atomic<double> arrivedAfter{-1};
    std::thread typist([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        key("a");
        key("b");
    });
    std::thread reader([&] {
        if (waitFor([&] { return valueOf(field) == "ab"; }, 6))
            arrivedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - heldAt).count();
    });
    std::this_thread::sleep_for(std::chrono::seconds(4));
    typist.join();
    reader.join();
    EXPECT_FALSE(tap.holdingUserKeys()) << "the hold outlived its bound";
    EXPECT_GE(arrivedAfter.load(), 0.0) << "the keys typed during the hold never arrived; value: " << valueOf(field);
    // A bound on waiting (the hold's is 2 s), not a speed: without it the keys wait for the owner.
    EXPECT_LT(arrivedAfter.load(), 3.5) << "the keys arrived only when the owner came back";
    tap.setHoldingUserKeys(false); // the owner, back, ends a hold that has ended already
    EXPECT_TRUE(waitForValue(field, "ab"));
    EXPECT_TRUE(notDelivered.empty()) << "told of keys that reached their window";

    // 2. Keys kept while the focus moves: those typed for the first window are dropped, and the
    // owner is told how many and for which program; those typed once the second one had the focus
    // reach it.
    tabs = 0;
    key("Tab");
    ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
    ASSERT_TRUE(tap.holdingUserKeys());
    key("c");
    waitFor([] { return false; }, 0.1, pump);
    EXPECT_FALSE(tap.focusMovedDuringHold());
    focusWindow(x, qt.window);
    EXPECT_TRUE(tap.focusMovedDuringHold());
    // A moment later: a key stamped with the very millisecond of the focus change could have been
    // typed for either window, and goes into neither.
    waitFor([] { return false; }, 0.02, pump);
    key("d");
    waitFor([] { return false; }, 0.1, pump);
    tap.setHoldingUserKeys(false);
    EXPECT_TRUE(waitForValue(qtField, "d")) << "value: " << valueOf(qtField);
    waitFor([] { return false; }, 0.3, pump);
    EXPECT_EQ(valueOf(field), "ab") << "a key kept for one window reached another";
    EXPECT_EQ(valueOf(qtField), "d");
    ASSERT_EQ(notDelivered.size(), 1u) << "the dropped key was lost without a word";
    EXPECT_EQ(notDelivered[0].first, 1u);
    EXPECT_EQ(text::lowercased(notDelivered[0].second), gtk.command) << "named another program";
    tap.setGrabsActive(false);
    tap.stop();
    XCloseDisplay(user);
}

// The user goes on typing after a Tab while its owner is busy (reading an app that stopped
// answering), and turns to another window a moment later: the keys typed before the turn wait in
// the server behind the frozen keyboard and are read only after it. They were typed for the first
// window, so they never reach the second one (they are dropped, and the user told how many); the
// key typed after the turn reaches the second one.
TEST_F(DesktopSmoke, KeyTapNeverTypesAKeyHeldForOneWindowIntoTheNextOne) {
    X11KeyTap tap;
    int tabs = 0;
    holdBehindTabs(tap, tabs);
    size_t notDelivered = 0;
    std::string namedApp;
    tap.setKeysNotDelivered([&](size_t count, const std::string& app) {
        notDelivered += count;
        namedApp = app;
    });
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    tap.setGrabsActive(true);
    Editor& gtk = editors.front();
    Editor& qt = editors.back();
    ElementRef qtField = focusEditor(qt);
    ASSERT_TRUE(qtField);
    constexpr int trials = 30;
    int strayTrials = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        setText(qtField, "");
        ElementRef field = focusEditor(gtk);
        ASSERT_TRUE(field);
        setText(field, "");
        tabs = 0;
        notDelivered = 0;
        namedApp.clear();
        // Tab and three keys 4 ms apart, the turn to the other window 28 ms after the Tab, and one
        // key for it 12 ms later: a person's typing, on a connection of its own.
        std::thread typist([&] {
            Display* user = XOpenDisplay(nullptr);
            if (!user) return;
            const auto start = std::chrono::steady_clock::now();
            auto at = [&](int ms) { std::this_thread::sleep_until(start + std::chrono::milliseconds(ms)); };
            auto key = [&](const char* name) {
                const KeyCode code = XKeysymToKeycode(user, XStringToKeysym(name));
                XTestFakeKeyEvent(user, code, True, CurrentTime);
                XTestFakeKeyEvent(user, code, False, CurrentTime);
                XSync(user, False);
            };
            key("Tab");
            at(4), key("q");
            at(8), key("z");
            at(12), key("q");
            at(28), focusWindow(user, qt.window);
            at(40), key("w");
            XCloseDisplay(user);
        });
        // The owner takes the Tab, then is busy for 300 ms without reading the tap's connection.
        const bool tabTaken = waitFor([&] { return tabs == 1; }, settleSeconds, pump);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        typist.join();
        ASSERT_TRUE(tabTaken);
        tap.setHoldingUserKeys(false);
        EXPECT_TRUE(waitForValue(qtField, "w")) << "the other window holds " << valueOf(qtField).size() << " characters";
        waitFor([] { return false; }, 0.2, pump);
        const std::string other = valueOf(qtField);
        if (other.find_first_of("qz") != std::string::npos) ++strayTrials;
        EXPECT_EQ(valueOf(field), "") << "the first window was typed into after the focus left it";
        EXPECT_EQ(notDelivered, 3u) << "the keys that were not typed are not all told";
        EXPECT_EQ(text::lowercased(namedApp), gtk.command) << "named another program";
    }
    std::printf("[ measure  ] %d of %d trials put a key held for one window into another\n", strayTrials, trials);
    EXPECT_EQ(strayTrials, 0);

    // A Tab read only after the user turned to the other window was typed for the first one: the
    // hold it begins knows the focus moved.
    ElementRef field = focusEditor(gtk);
    ASSERT_TRUE(field);
    tabs = 0;
    {
        Display* user = XOpenDisplay(nullptr);
        ASSERT_TRUE(user);
        const KeyCode tab = XKeysymToKeycode(user, XK_Tab);
        XTestFakeKeyEvent(user, tab, True, CurrentTime);
        XTestFakeKeyEvent(user, tab, False, CurrentTime);
        XSync(user, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        focusWindow(user, qt.window); // while the Tab waits to be read
        XCloseDisplay(user);
    }
    ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
    EXPECT_TRUE(tap.focusMovedDuringHold()) << "the Tab is taken as typed for the window the user turned to";
    tap.setHoldingUserKeys(false);
    tap.setGrabsActive(false);
    tap.stop();
}

// A window made and focused at once (a new mail's composer) may take the focus before the tap has
// asked for its focus events, and never says it has it: keys typed in it are still typed for it,
// not taken as typed for another window and dropped.
TEST_F(DesktopSmoke, KeyTapKnowsAWindowThatTookTheFocusAsItWasMade) {
    X11KeyTap tap;
    int tabs = 0;
    holdBehindTabs(tap, tabs);
    size_t notDelivered = 0;
    tap.setKeysNotDelivered([&](size_t count, const std::string&) { notDelivered += count; });
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    tap.setGrabsActive(true);
    ASSERT_TRUE(focusEditor(editors.front()));
    Display* user = XOpenDisplay(nullptr);
    ASSERT_TRUE(user);
    // Made, mapped and focused while the server serves nobody else: the tap hears of the window
    // only after it had the focus.
    XGrabServer(user);
    const Window made = XCreateSimpleWindow(user, DefaultRootWindow(user), 100, 100, 300, 200, 0, 0, 0xffffff);
    XSelectInput(user, made, KeyPressMask);
    XMapWindow(user, made);
    XSetInputFocus(user, made, RevertToParent, CurrentTime);
    XUngrabServer(user);
    XSync(user, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pump();
    auto key = [&](KeySym sym) {
        const KeyCode code = XKeysymToKeycode(user, sym);
        XTestFakeKeyEvent(user, code, True, CurrentTime);
        XTestFakeKeyEvent(user, code, False, CurrentTime);
        XSync(user, False);
    };
    key(XK_Tab);
    ASSERT_TRUE(waitFor([&] { return tabs == 1; }, settleSeconds, pump));
    EXPECT_FALSE(tap.focusMovedDuringHold()) << "the Tab is taken as typed for another window";
    key(XK_a);
    waitFor([] { return false; }, 0.2, pump);
    tap.setHoldingUserKeys(false);
    // The kept key is typed again (the hold kept the press itself from the window), into the
    // window it was typed in, once.
    int presses = 0;
    auto pressesOfA = [&] {
        while (XPending(user)) {
            XEvent ev;
            XNextEvent(user, &ev);
            if (ev.type == KeyPress && ev.xkey.window == made && XLookupKeysym(&ev.xkey, 0) == XK_a) ++presses;
        }
        pump();
        return presses >= 1;
    };
    waitFor(pressesOfA, settleSeconds);
    waitFor([&] { return pressesOfA() && false; }, 0.3);
    EXPECT_EQ(notDelivered, 0u) << "keys typed in the new window were dropped";
    EXPECT_EQ(presses, 1) << "the kept key was not typed again into the window it was typed in";
    tap.setGrabsActive(false);
    tap.stop();
    XDestroyWindow(user, made);
    XCloseDisplay(user);
}

// A key the user holds down while a hold is on repeats as it would without the hold: the presses
// kept meanwhile are typed again and the server's repeat goes on at its interval, rather than
// stopping for the length of its delay once the key is typed again.
TEST_F(DesktopSmoke, KeyTapLetsAKeyHeldAcrossAHoldRepeatAsWithoutIt) {
    Display* user = XOpenDisplay(nullptr);
    ASSERT_TRUE(user);
    unsigned int userDelay = 0, userInterval = 0;
    ASSERT_TRUE(XkbGetAutoRepeatRate(user, XkbUseCoreKbd, &userDelay, &userInterval));
    XkbSetAutoRepeatRate(user, XkbUseCoreKbd, 300, 50);
    XSync(user, False);
    X11KeyTap tap;
    int tabs = 0;
    holdBehindTabs(tap, tabs);
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    tap.setGrabsActive(true);
    Editor& gtk = editors.front();
    ElementRef field = focusEditor(gtk);
    ASSERT_TRUE(field);
    const KeyCode x = XKeysymToKeycode(user, XK_x);
    // How many x a press held for `heldFor` types, with a hold over its first `holdFor` or none.
    using ms = std::chrono::milliseconds;
    auto typedByHoldingX = [&](bool withHold, ms heldFor, ms holdFor) -> size_t {
        setText(field, "");
        if (withHold) {
            tabs = 0;
            const KeyCode tab = XKeysymToKeycode(user, XK_Tab);
            XTestFakeKeyEvent(user, tab, True, CurrentTime);
            XTestFakeKeyEvent(user, tab, False, CurrentTime);
            XSync(user, False);
            if (!waitFor([&] { return tabs == 1; }, settleSeconds, pump)) return 0;
        }
        const auto pressed = std::chrono::steady_clock::now();
        XTestFakeKeyEvent(user, x, True, CurrentTime);
        XSync(user, False);
        while (std::chrono::steady_clock::now() - pressed < holdFor) pump();
        if (withHold) tap.setHoldingUserKeys(false);
        while (std::chrono::steady_clock::now() - pressed < heldFor) pump();
        XTestFakeKeyEvent(user, x, False, CurrentTime);
        XSync(user, False);
        waitFor([] { return false; }, 0.5, pump);
        const std::string typed = valueOf(field);
        return static_cast<size_t>(std::count(typed.begin(), typed.end(), 'x'));
    };
    // Held past the delay (300 ms) and the hold, and let go before the delay is over.
    for (auto [heldFor, holdFor, repeats] : {std::tuple{ms(1000), ms(400), true}, std::tuple{ms(220), ms(100), false}}) {
        SCOPED_TRACE("held " + std::to_string(heldFor.count()) + " ms");
        const size_t without = typedByHoldingX(false, heldFor, holdFor);
        const size_t across = typedByHoldingX(true, heldFor, holdFor);
        std::printf("[ measure  ] a key held for %d ms typed %zu x without a hold, %zu across one\n",
                    static_cast<int>(heldFor.count()), without, across);
        if (repeats)
            EXPECT_GE(without, 12u) << "the server did not repeat the key as set";
        else
            EXPECT_EQ(without, 1u) << "the key repeated before its delay";
        EXPECT_LE(std::max(without, across) - std::min(without, across), 1u)
            << "the key repeated differently across the hold";
    }
    tap.setGrabsActive(false);
    tap.stop();
    XkbSetAutoRepeatRate(user, XkbUseCoreKbd, userDelay, userInterval);
    XCloseDisplay(user);
}

TEST_F(DesktopSmoke, KeyTapSeesRawKeysAndTellsOurOwnApart) {
    RecordingTap recording([](const KeyEvent&) { return TapDecision::pass; });
    auto& poster = recording.poster;
    auto& tap = recording.tap;
    auto& seen = recording.seen;
    ASSERT_TRUE(tap.start());

    ElementRef field = focusEditor(editors.front());
    ASSERT_TRUE(field);
    setText(field, "");
    poster.postCharacters(U"qQ");
    auto qs = [&] {
        std::vector<KeyEvent> out;
        for (const auto& k : seen)
            if (k.keyCode == vk::q) out.push_back(k);
        return out;
    };
    ASSERT_TRUE(waitFor([&] { return qs().size() >= 2; }, settleSeconds, pump));
    // The editor too has them before anything else happens to its text.
    EXPECT_TRUE(waitForValue(field, "qQ"));
    for (const auto& k : seen)
        EXPECT_TRUE(k.injected);
    EXPECT_EQ(qs()[0].characters, "q");
    EXPECT_EQ(qs()[0].flags & modifier::shift, 0u);
    // Shift pressed by the poster for the capital is seen with the key, however fast it came.
    EXPECT_EQ(qs()[1].characters, "Q");
    EXPECT_NE(qs()[1].flags & modifier::shift, 0u);

    // Another program typing through the same core XTest keyboard (an on-screen keyboard, a
    // remote-desktop server): its keys are the user's, only the poster's own are injected.
    {
        Display* macro = XOpenDisplay(nullptr);
        ASSERT_TRUE(macro);
        seen.clear();
        const KeyCode shiftKey = XKeysymToKeycode(macro, XStringToKeysym("Shift_L"));
        XTestFakeKeyEvent(macro, shiftKey, True, CurrentTime);
        XTestFakeKeyEvent(macro, shiftKey, False, CurrentTime);
        XSync(macro, False);
        // (A press of the same key by both in the same instant cannot be told apart: ours comes
        // after the other program's was seen.)
        EXPECT_TRUE(waitFor([&] { return !seen.empty(); }, settleSeconds, pump));
        poster.postKey(vk::shift, 0);
        EXPECT_TRUE(waitFor([&] { return seen.size() >= 2; }, settleSeconds, pump));
        ASSERT_GE(seen.size(), 2u);
        EXPECT_FALSE(seen[0].injected) << "another program's XTest key taken for ours";
        EXPECT_TRUE(seen[1].injected) << "our own key not recognised";
        XCloseDisplay(macro);
    }

    // Another source: a second master keyboard whose XTest device is not ours stands in for the
    // user's keyboard (Xvfb has no physical one).
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    XIAddMasterInfo add{};
    add.type = XIAddMaster;
    add.name = const_cast<char*>("velmarin-smoke");
    add.send_core = True;
    add.enable = True;
    ASSERT_EQ(XIChangeHierarchy(other, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1), Success);
    XSync(other, False);
    int count = 0, masterPointer = -1, masterKeyboard = -1;
    XIDeviceInfo* devices = XIQueryDevice(other, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        std::string name = devices[i].name;
        if (name == "velmarin-smoke pointer") masterPointer = devices[i].deviceid;
        if (name == "velmarin-smoke keyboard") masterKeyboard = devices[i].deviceid;
    }
    XIFreeDeviceInfo(devices);
    ASSERT_GT(masterPointer, 0);
    ASSERT_EQ(XISetClientPointer(other, None, masterPointer), Success);
    seen.clear();
    // Shift: a key that types nothing into whichever window that keyboard's focus finds.
    const KeyCode shift = XKeysymToKeycode(other, XStringToKeysym("Shift_L"));
    XTestFakeKeyEvent(other, shift, True, CurrentTime);
    XTestFakeKeyEvent(other, shift, False, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(waitFor([&] { return !seen.empty(); }, settleSeconds, pump));
    if (!seen.empty()) {
        EXPECT_FALSE(seen.back().injected);
        EXPECT_EQ(seen.back().keyCode, vk::shift);
    }
    // A right click on the bare desktop (below both editors) is seen with its point.
    std::vector<Point> rightClicks;
    KeyEventTap::Handlers withClicks = recording.handlers;
    withClicks.rightMouseDown = [&](Point p) {
        rightClicks.push_back(p);
        return TapDecision::pass;
    };
    tap.setHandlers(withClicks);
    XTestFakeMotionEvent(other, -1, 900, 700, CurrentTime);
    XTestFakeButtonEvent(other, 3, True, CurrentTime);
    XTestFakeButtonEvent(other, 3, False, CurrentTime);
    XSync(other, False);
    EXPECT_TRUE(waitFor([&] { return !rightClicks.empty(); }, settleSeconds, pump));
    if (!rightClicks.empty()) {
        EXPECT_EQ(rightClicks.front(), (Point{900, 700}));
    }

    XIRemoveMasterInfo remove{};
    remove.type = XIRemoveMaster;
    remove.deviceid = masterKeyboard;
    remove.return_mode = XIFloating;
    XIChangeHierarchy(other, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(other, False);
    XCloseDisplay(other);
}

} // namespace

namespace {

TEST_F(DesktopSmoke, OverlayPanelNeitherTakesFocusNorBlocksAClick) {
    Editor& e = editors.front();
    ElementRef field = focusEditor(e);
    ASSERT_TRUE(field);
    setText(field, "Hello world");
    ASSERT_EQ(field->setAttribute("AXSelectedTextRange", TextRange{11, 0}), AXError::success);
    auto hello = boundsOf(field, {0, 5});
    ASSERT_TRUE(hello);

    // A panel over the first word, the way a ghost or an underline sits over the text.
    QtPanel panel(PanelOptions{});
    const Rect frame{hello->x, hello->y, hello->width + 40, hello->height};
    panel.setFrame(frame);
    PanelContent content;
    content.background = Color{0.2, 0.4, 0.8, 0.5};
    PanelText ghost;
    ghost.runs = {TextRun{"ghost", false, std::nullopt}};
    ghost.font = QtFontResolver().system(12);
    ghost.color = Color::white(0.4, 1);
    ghost.frame = {0, 0, 80, 18};
    content.text = ghost;
    panel.setContent(content);
    panel.orderFront();
    const Window panelWindow = static_cast<Window>(panel.widget().winId());
    ASSERT_TRUE(waitFor(
        [&] {
            XWindowAttributes attrs;
            return XGetWindowAttributes(x, panelWindow, &attrs) && attrs.map_state == IsViewable;
        },
        settleSeconds, pump));
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(x, panelWindow, &attrs));
    EXPECT_TRUE(attrs.override_redirect);
    EXPECT_EQ(windowFrame(x, panelWindow), frame);

    // The focus stays with the editor, in X and on the accessibility bus.
    waitFor([] { return false; }, 0.2, pump);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    EXPECT_NE(focus, panelWindow);
    auto front = desktop->frontmostApplication();
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, e.pid);
    EXPECT_TRUE(
        sameElement(desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element(), field));

    // What lies under the panel is the editor (our own process is never a target) ...
    auto second = boundsOf(field, {2, 1});
    ASSERT_TRUE(second);
    const Point through{second->x + 1, second->midY()};
    ASSERT_TRUE(frame.contains(through));
    ElementRef hit = desktop->systemWideElement()->elementAtPosition(through);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->pid(), e.pid);

    // ... and a click there reaches it.
    XTestEventPoster poster;
    poster.postMouse(MouseAction::leftDown, through);
    poster.pause(0.01);
    poster.postMouse(MouseAction::leftUp, through);
    EXPECT_TRUE(waitFor(
        [&] {
            return selectionOf(field) == TextRange{2, 0};
        },
        settleSeconds, pump))
        << "caret at " << (selectionOf(field) ? selectionOf(field)->location : -1);
    EXPECT_TRUE(panel.isVisible());
    panel.orderOut();
}

TEST_F(DesktopSmoke, ClipboardThroughQtReadsWhatAnEditorCopied) {
    QtClipboard clipboard;
    clipboard.setText("Velmarin é😀");
    EXPECT_EQ(clipboard.text(), "Velmarin é😀");

    Editor& e = editors.back();
    ElementRef field = focusEditor(e);
    ASSERT_TRUE(field);
    setText(field, "copy é😀ü here");
    ASSERT_EQ(field->setAttribute("AXSelectedTextRange", TextRange{5, 4}), AXError::success);
    ASSERT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{5, 4}; }, settleSeconds, pump));
    XTestEventPoster poster;
    poster.postKey(vk::c, modifier::command);
    EXPECT_TRUE(waitFor([&] { return clipboard.text() == "é😀ü"; }, settleSeconds, pump));
}

} // namespace

namespace {

TEST_F(DesktopSmoke, AStoppedAppCannotHoldAReadLongerThanItsTimeout) {
    Editor& e = editors.back();
    ElementRef field = focusEditor(e);
    ASSERT_TRUE(field);
    setText(field, "still here");
    field->setMessagingTimeout(0.3);
    ASSERT_EQ(kill(e.pid, SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    AttributeAnswer answer = field->attribute("AXValue");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(e.pid, SIGCONT);
    EXPECT_NE(answer.error, AXError::success);
    // A bound on waiting, not a speed: without the timeout this read would wait for the app.
    EXPECT_LT(seconds, 3.0);
    EXPECT_TRUE(waitForValue(field, "still here"));
}

} // namespace

namespace {

TEST_F(DesktopSmoke, AGrabAnotherClientHoldsIsLoggedAndTheRestAreTaken) {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    const KeyCode tab = XKeysymToKeycode(other, XStringToKeysym("Tab"));
    XGrabKey(other, tab, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    X11KeyTap tap;
    tap.setSwallowableKeys({{vk::tab, 0}});
    ASSERT_TRUE(tap.start());
    tap.setGrabsActive(true);
    // Control-Tab without locks is the other client's; the other 63 combinations are ours.
    EXPECT_EQ(tap.refusedGrabCount(), 1);
    EXPECT_EQ(tap.heldGrabCount(), 63);
    tap.setGrabsActive(false);
    EXPECT_EQ(tap.heldGrabCount(), 0);
    XCloseDisplay(other);
}

TEST_F(DesktopSmoke, TheWindowManagersActiveWindowNamesTheFrontmostApp) {
    Editor& gtk = editors.front();
    Editor& qt = editors.back();
    ASSERT_TRUE(focusEditor(gtk));
    // Stand in for a window manager: it names the Qt editor's window active.
    const Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    const unsigned long window = qt.window;
    XChangeProperty(x, DefaultRootWindow(x), active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(x, False);
    auto front = desktop->frontmostApplication();
    XDeleteProperty(x, DefaultRootWindow(x), active);
    XSync(x, False);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->pid, qt.pid);
    EXPECT_EQ(front->bundleID, qt.expectedBundleID);
    // Without it, the window holding the keyboard focus decides.
    auto fallback = desktop->frontmostApplication();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->pid, gtk.pid);
}

// A read of the focus looks it up once: with the keyboard on no window and the cached focus
// forgotten, the focused element, the focused application and the frontmost app's element are not
// each searched for across every app's tree.
TEST_F(DesktopSmoke, OneReadOfTheFocusLooksItUpOnce) {
    ASSERT_TRUE(focusEditor(editors.front()));
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    waitFor([] { return false; }, 0.5, pump);
    for (int round = 0; round < 3; ++round) {
        desktop->forgetFocus();
        const int walks = desktop->focusWalks();
        ElementRef f = AX::focusedElement(*desktop);
        EXPECT_EQ(desktop->focusWalks() - walks, 1)
            << "one read walked " << desktop->focusWalks() - walks << " times; it found "
            << (f ? stringAttribute(f, "AXRole") : std::string("nothing"));
    }
    ASSERT_TRUE(focusEditor(editors.front()));
}

TEST_F(DesktopSmoke, AccessibilitySwitchedOffIsNotTrusted) {
    EXPECT_TRUE(desktop->isAccessibilityTrusted(false));
    auto setEnabled = [](bool on) {
        AppProcess send({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                         "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                         std::string("variant:boolean:") + (on ? "true" : "false")});
        return send.started() && send.wait(5) == 0;
    };
    ASSERT_TRUE(setEnabled(false));
    auto status = session::probeAccessibilityBus();
    EXPECT_TRUE(status.reachable);
    EXPECT_FALSE(status.enabled);
    EXPECT_FALSE(desktop->isAccessibilityTrusted(true));
    EXPECT_NE(session::accessibilityHelp(status).find("IsEnabled"), std::string::npos);
    ASSERT_TRUE(setEnabled(true));
    EXPECT_TRUE(desktop->isAccessibilityTrusted(true));
}

} // namespace

namespace {

// The program's own reader over the real desktop: what it makes of each editor's field.
TEST_F(DesktopSmoke, TheFieldReaderSeesTextCaretAndCaretRectangleInBothEditors) {
    for (auto& e : editors) {
        SCOPED_TRACE(e.label);
        ElementRef field = focusEditor(e);
        ASSERT_TRUE(field);
        setText(field, "Dear Sam, thanks é😀");
        ASSERT_EQ(field->setAttribute("AXSelectedTextRange", TextRange{20, 0}), AXError::success);
        ASSERT_TRUE(waitFor([&] { return selectionOf(field) == TextRange{20, 0}; }, settleSeconds, pump));
        AccessibilityContext reader(*desktop);
        auto context = reader.current(false, false);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->fullText(), "Dear Sam, thanks é😀");
        EXPECT_EQ(context->cursorOffset(), 20);
        EXPECT_TRUE(context->caretIsKnown());
        EXPECT_EQ(context->appBundleID(), e.expectedBundleID);
        ASSERT_TRUE(context->caretRect());
        EXPECT_GT(context->caretRect()->height, 0);
        EXPECT_TRUE(inside(*context->caretRect(), windowFrame(x, e.window)));
        // The caret follows the emoji, the last character.
        auto emoji = boundsOf(field, {18, 2});
        ASSERT_TRUE(emoji);
        EXPECT_NEAR(context->caretRect()->midX(), emoji->maxX(), 3.0);
        EXPECT_TRUE(context->fontSize());
    }
}

// The surrounding-context provider and the coordinator's focus check read the desktop from
// background queues while the main thread reads the field: the backend must take that.
TEST_F(DesktopSmoke, ReadsFromABackgroundThreadAndTheMainThreadAtOnce) {
    Editor& e = editors.front();
    ElementRef field = focusEditor(e);
    ASSERT_TRUE(field);
    setText(field, "Dear Sam, thanks for the notes.\nSee you \u00e9 soon \U0001F600");
    std::atomic<bool> stop{false};
    std::atomic<int> backgroundReads{0};
    std::thread background([&] {
        while (!stop.load()) {
            (void)AccessibilityContext::focusFingerprint(*desktop);
            (void)AccessibilityContext::collectCurrentContext(*desktop, 500);
            (void)AccessibilityContext::focusedFieldEligibility(*desktop, true);
            ++backgroundReads;
        }
    });
    AccessibilityContext reader(*desktop);
    int mainReads = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until || backgroundReads.load() < 20) {
        auto context = reader.current(false, false);
        if (context) ++mainReads;
        desktop->pumpEvents();
        if (std::chrono::steady_clock::now() > until + std::chrono::seconds(20)) break;
    }
    stop = true;
    background.join();
    EXPECT_GT(mainReads, 0);
    EXPECT_GE(backgroundReads.load(), 20);
    auto context = reader.current(false, false);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->fullText(), "Dear Sam, thanks for the notes.\nSee you \u00e9 soon \U0001F600");
}

} // namespace

namespace {

// A Qt 6 window of our own making: a line edit, a password field and an editor.
TEST_F(DesktopSmoke, Qt6LineEditPasswordFieldAndEditor) {
    pid_t pid = 0;
    for (pid_t p : sessionAppPids())
        if (commandOf(p) == "DesktopFieldApp") pid = p;
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitFor([&] { return !topLevelWindows(x, pid).empty(); }, appStartSeconds));
    const Window window = topLevelWindows(x, pid).front();
    XMoveWindow(x, window, 300, 450);
    focusWindow(x, window);
    auto focusedIn = [&](const std::string& role, const std::string& subrole) {
        ElementRef found;
        waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != pid || stringAttribute(f, "AXRole") != role ||
                    stringAttribute(f, "AXSubrole") != subrole)
                    return false;
                found = f;
                return true;
            },
            appStartSeconds, pump);
        return found;
    };

    // A line edit: a single-line field; an insertion leaves the caret after what was inserted
    // (Qt would put it at the end).
    ElementRef line = focusedIn("AXTextField", "<none>");
    ASSERT_TRUE(line);
    setText(line, "abc");
    AttributeDictionary replace{{"AXReplacementRange", TextRange{1, 1}}, {"AXReplacementText", "X😀"}};
    ASSERT_EQ(line->parameterizedAttribute("AXReplaceRangeWithText", AttributeValue(replace)).error,
              AXError::success);
    EXPECT_TRUE(waitForValue(line, "aX😀c"));
    EXPECT_TRUE(waitFor(
        [&] {
            return selectionOf(line) == TextRange{4, 0};
        },
        settleSeconds, pump))
        << "caret at " << (selectionOf(line) ? selectionOf(line)->location : -1);
    auto end = boundsOf(line, {5, 0});
    ASSERT_TRUE(end);
    EXPECT_GT(end->height, 0);

    // The password field: recognised, and its text never read.
    XTestEventPoster poster;
    poster.postKey(vk::tab, 0);
    ElementRef password = focusedIn("AXTextField", "AXSecureTextField");
    ASSERT_TRUE(password);
    poster.postCharacters(U"hunter2");
    waitFor([] { return false; }, 0.2, pump);
    EXPECT_NE(password->attribute("AXValue").error, AXError::success);
    EXPECT_NE(password->attribute("AXSelectedText").error, AXError::success);
    EXPECT_NE(password->parameterizedAttribute("AXStringForRange", TextRange{0, 2}).error, AXError::success);
    EXPECT_NE(password->parameterizedAttribute("AXBoundsForRange", TextRange{0, 1}).error, AXError::success);
    EXPECT_EQ(password->setAttribute("AXValue", std::string("x")), AXError::cannotComplete);

    // The editor: a multi-line text area.
    poster.postKey(vk::tab, 0);
    ElementRef editor = focusedIn("AXTextArea", "<none>");
    ASSERT_TRUE(editor);
    setText(editor, "line one\nline two");
    ASSERT_EQ(editor->setAttribute("AXSelectedTextRange", TextRange{9, 0}), AXError::success);
    auto second = boundsOf(editor, {9, 0});
    auto first = boundsOf(editor, {0, 0});
    ASSERT_TRUE(second && first);
    // The second line starts at the left edge again. (Qt's plain-text editor reports every line at
    // the first line's height: a fault of the app's answers, left to the position calibration.)
    EXPECT_EQ(second->x, first->x);
}

} // namespace
