// Velmarin end to end: the program itself, started with a small model already in its models
// folder and an agreement accepted earlier (temporary home, config and data folders), over a real
// GTK editor on a private X11 desktop. The "user" types through a keyboard of its own (a second
// XInput master, since the program treats the core XTest device as its own injector); the test
// reads the editor back over AT-SPI, finds the ghost panel among the program's windows, and keeps
// a screenshot of each stage under Testing/app-e2e.
#include <gtest/gtest.h>

#include "PlatformLinux/AtspiDesktop.hpp"
#include "Support/Text.hpp"

#include <QGuiApplication>
#include <QImage>

#include "VelmarinProgram.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double startSeconds = 60;
constexpr double ghostSeconds = 15;
// Text the small model continues with one word it is sure of: " Bourgh" (one token) with a
// probability of about 0.9, every other token below 0.1. At the program's sampling temperature
// (0.1) that word is drawn practically every time and clears the confidence gate. A phrase the
// model is unsure of gets a different continuation at each run, which the cleaner or the gate
// often drops ("runPrediction: no suggestion"), so it cannot show whether a ghost appears.
constexpr const char* typed = "Lady Catherine de ";
constexpr const char* expectedWord = "Bourgh";

void windowsOf(Display* x, Window parent, pid_t pid, std::vector<Window>& out) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x, parent, &root, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(x, children[i], &attrs) && attrs.map_state == IsViewable &&
            windowPid(x, children[i]) == pid)
            out.push_back(children[i]);
        windowsOf(x, children[i], pid, out);
    }
    if (children) XFree(children);
}

std::string valueOf(const ElementRef& e) {
    const AttributeAnswer answer = e->attribute("AXValue");
    const std::string* s = answer.value.string();
    return s ? *s : std::string();
}

} // namespace

class AppEndToEnd : public ::testing::Test {
  protected:
    fs::path home;
    // Each ctest entry names a folder of its own: they may run at the same time.
    fs::path artifacts =
        std::getenv("VELMARIN_E2E_ARTIFACTS") ? std::getenv("VELMARIN_E2E_ARTIFACTS") : VELMARIN_ARTIFACTS;
    DesktopClients clients;
    Display* x = nullptr;
    std::unique_ptr<AtspiDesktop>& desktop = clients.desktop;
    pid_t editorPid = 0;
    Window editor = 0;
    bool compositor = false;
    bool trayHost = false;

    // Lets the editor and the panels repaint, then keeps the screen.
    QImage screenshot(const std::string& name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        saveScreenshot(x, artifacts / name);
        return QImage(QString::fromStdString((artifacts / name).string()));
    }

    void SetUp() override {
        if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
        home = makeProgramHome();
        ASSERT_FALSE(home.empty());
        ASSERT_TRUE(clients.open());
        x = clients.x;
        const char* pids = std::getenv("VELMARIN_APP_PIDS");
        ASSERT_TRUE(pids && *pids);
        for (const std::string& p : text::split(pids, ' ')) {
            if (p.empty()) continue;
            const std::string comm = readAll("/proc/" + p + "/comm");
            if (comm.rfind("mousepad", 0) == 0) editorPid = static_cast<pid_t>(std::stol(p));
            if (comm.rfind("picom", 0) == 0) compositor = true;
            if (comm.rfind("trayer", 0) == 0) trayHost = true;
        }
        ASSERT_GT(editorPid, 0) << "the session started no editor";
        if (compositor) {
            // Qt decides on translucent windows when it starts: wait until the compositor runs.
            const Atom cm = XInternAtom(x, "_NET_WM_CM_S0", False);
            compositor = waitFor([&] { return XGetSelectionOwner(x, cm) != None; }, 10);
        }
        ASSERT_TRUE(waitFor([&] { return !topLevelWindows(x, editorPid).empty(); }, startSeconds));
        editor = topLevelWindows(x, editorPid).front();
        XMoveResizeWindow(x, editor, 40, 40, 700, 420);
        XSync(x, False);
    }

    void TearDown() override {
        clients.close();
        if (!home.empty()) {
            std::error_code ec;
            fs::copy_file(home / "data" / "Velmarin" / "velmarin.log", artifacts / "velmarin.log",
                          fs::copy_options::overwrite_existing, ec);
            // The runner's debug lines (raw model output, probabilities) go to standard error.
            fs::copy_file(home / "stderr.txt", artifacts / "velmarin-stderr.txt", fs::copy_options::overwrite_existing,
                          ec);
            fs::remove_all(home, ec);
        }
    }

    // A user who accepted the agreement before, with the small model installed or with none (and
    // a model hub that cannot be reached: tests download nothing).
    void prepareHome(bool withModel) {
        ASSERT_TRUE(prepareProgramHome(home, withModel, VELMARIN_SHARED_DIR)) << "no tiny-llama model in the shared folder";
    }

    // Starts the program and waits until its key tap runs and the model reached `state`.
    void startProgram(Program& program, const std::string& state) {
        ASSERT_TRUE(waitUntilStarted(program, home, state, startSeconds))
            << programLog() << readAll(home / "stderr.txt");
    }

    ElementRef focusEditor(UserKeyboard& user) {
        focusWindow(x, editor);
        user.focus(editor, windowFrame(x, editor));
        return focusedField();
    }

    std::string programLog() { return testsupport::programLog(home); }

    ElementRef focusedField() {
        ElementRef found;
        waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != editorPid) return false;
                found = f;
                return true;
            },
            10, [&] { desktop->pumpEvents(); });
        return found;
    }
};

TEST_F(AppEndToEnd, GhostAfterTheCaretTabInsertsItsNextWordEscDismisses) {
    fs::create_directories(artifacts);
    prepareHome(true);
    Program program(VELMARIN_APP, home);
    // Started: the model loads from the models folder (without the network) and the key tap runs.
    startProgram(program, "ready");
    EXPECT_NE(programLog().find("model: loading the installed copy"), std::string::npos);
    // Without a tray host the program says so and works on (the keys and the ghost below).
    if (!trayHost) {
        EXPECT_NE(programLog().find("status item: no system tray"), std::string::npos);
    }

    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";

    user.type(typed);
    ASSERT_TRUE(waitFor([&] { return valueOf(field) == typed; }, 10, [&] { desktop->pumpEvents(); }))
        << "the editor holds " << text::utf16Length(valueOf(field)) << " units";

    // The ghost: a panel of the program, right of the caret, on the caret's line.
    const auto caretLine = field->parameterizedAttribute(
        "AXBoundsForRange", TextRange{static_cast<int64_t>(text::utf16Length(typed)) - 2, 1}).value.rect();
    ASSERT_TRUE(caretLine) << "no bounds for the last typed character";
    std::vector<Rect> panels;
    const bool ghost = waitFor([&] { return !(panels = panelFrames(x, program.pid())).empty(); }, ghostSeconds);
    const QImage shot = screenshot("1-ghost.png");
    ASSERT_TRUE(ghost) << programLog() << readAll(home / "stderr.txt");
    const Rect g = panels.front();
    if (compositor) {
        // Grey text on the editor's own background: no black box, some mid-grey glyph pixels.
        int light = 0, grey = 0, dark = 0;
        for (int py = static_cast<int>(g.y); py < static_cast<int>(g.maxY()); ++py)
            for (int px = static_cast<int>(g.x); px < static_cast<int>(g.maxX()); ++px) {
                const int v = qGray(shot.pixel(px, py));
                (v > 200 ? light : v > 60 ? grey : dark)++;
            }
        EXPECT_GT(light, grey) << "the ghost's background is not the editor's";
        EXPECT_GT(grey, 10) << "no grey text in the ghost";
        EXPECT_LT(dark, grey) << "the ghost is drawn in black";
    }
    EXPECT_GE(g.x, caretLine->maxX() - 4) << "ghost starts left of the caret";
    EXPECT_LT(g.x, caretLine->maxX() + 60);
    EXPECT_LT(std::abs((g.y + g.height / 2) - (caretLine->y + caretLine->height / 2)), caretLine->height)
        << "ghost is not on the caret's line";

    // Tab inserts the ghost's next word into the editor (and no tab character). The word is typed
    // into the editor key by key: wait for all of it, then read again once the screen settled, so
    // that anything typed after the word shows too.
    user.key(XK_Tab);
    std::string after;
    const std::string withWord = std::string(typed) + expectedWord;
    waitFor(
        [&] {
            after = valueOf(field);
            return after.size() >= withWord.size();
        },
        10, [&] { desktop->pumpEvents(); });
    screenshot("2-after-tab.png");
    desktop->pumpEvents();
    after = valueOf(field);
    ASSERT_GT(after.size(), std::string(typed).size()) << "Tab inserted nothing\n" << programLog();
    EXPECT_EQ(after.rfind(typed, 0), 0u);
    const std::string inserted = after.substr(std::string(typed).size());
    EXPECT_EQ(inserted.find('\t'), std::string::npos);
    EXPECT_EQ(inserted.rfind(expectedWord, 0), 0u) << "inserted " << inserted.size() << " bytes, not the model's word";
    EXPECT_EQ(std::count(inserted.begin(), inserted.end(), ' '), inserted.back() == ' ' ? 1 : 0)
        << "more than one word was inserted";

    // Esc dismisses whatever ghost is shown (the rest of the suggestion or a new one) and types nothing.
    waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds);
    const std::string beforeEsc = valueOf(field);
    user.key(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return panelFrames(x, program.pid()).empty(); }, 5)) << "the ghost stayed after Esc";
    screenshot("3-after-esc.png");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    desktop->pumpEvents();
    EXPECT_EQ(valueOf(field), beforeEsc);
    EXPECT_TRUE(panelFrames(x, program.pid()).empty()) << "a ghost came back after Esc without typing";

    EXPECT_EQ(program.stop(), 0) << "the program did not quit cleanly on SIGTERM";
    EXPECT_NE(programLog().find("app: quit"), std::string::npos);
}

TEST_F(AppEndToEnd, WithoutAModelAndWithoutTheNetworkTheStubStillSuggests) {
    fs::create_directories(artifacts);
    prepareHome(false);
    Program program(VELMARIN_APP, home);
    startProgram(program, "failed: ");
    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    // Whatever an earlier test left in the editor: start a line of its own.
    user.key(XK_Return);
    const std::string phrase = "Thank you for ";
    user.type(phrase);
    ASSERT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), phrase); }, 10, [&] { desktop->pumpEvents(); }));
    const bool ghost = waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds);
    screenshot("4-stub-ghost.png");
    ASSERT_TRUE(ghost) << programLog();
    user.key(XK_Tab);
    EXPECT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), phrase + "reaching"); }, 10,
                        [&] { desktop->pumpEvents(); }))
        << "the stub's next word did not arrive";

    // A click that moves the caret away from the end of the line takes the rest of the ghost away.
    ASSERT_TRUE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds)) << "no rest of the ghost";
    const auto firstCharacter = field->parameterizedAttribute("AXBoundsForRange", TextRange{0, 1}).value.rect();
    ASSERT_TRUE(firstCharacter);
    user.click(Point{firstCharacter->x + 1, firstCharacter->y + firstCharacter->height / 2});
    EXPECT_TRUE(waitFor([&] { return panelFrames(x, program.pid()).empty(); }, 5)) << "the ghost stayed after a click";
    screenshot("6-after-click.png");
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(AppEndToEnd, AFirstStartAsksForTheAgreementAndEscapeQuitsWithoutStoringAnything) {
    fs::create_directories(artifacts);
    prepareHome(false);
    // No agreement accepted yet: rewrite the settings without it.
    std::ofstream(home / "config" / "Velmarin" / "defaults.json") << R"({"modelHubBaseURL":"http://127.0.0.1:9/"})";
    Program program(VELMARIN_APP, home);
    ASSERT_GT(program.pid(), 0);
    Window gate = 0;
    const bool shown = waitFor(
        [&] {
            for (Window w : topLevelWindows(x, program.pid())) {
                char* name = nullptr;
                if (XFetchName(x, w, &name) && name) {
                    const bool match = std::string(name) == "Velmarin License Agreement";
                    XFree(name);
                    if (match) gate = w;
                }
            }
            return gate != 0;
        },
        startSeconds);
    screenshot("5-agreement.png");
    ASSERT_TRUE(shown) << programLog();
    EXPECT_EQ(programLog().find("coordinator.start"), std::string::npos) << "normal operation started before the gate";

    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    focusWindow(x, gate);
    user.focus(gate, windowFrame(x, gate));
    user.key(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return !program.running(); }, 10)) << "Escape did not quit";
    EXPECT_EQ(program.stop(), 0);
    const std::string settings = readAll(home / "config" / "Velmarin" / "defaults.json");
    EXPECT_EQ(settings.find("acceptedEULAVersion"), std::string::npos);
    EXPECT_EQ(settings.find("onboardingStateV1"), std::string::npos);
    EXPECT_NE(programLog().find("app: agreement declined"), std::string::npos);
}

TEST_F(AppEndToEnd, TheStatusIconsMenuShowsTheStateAndSwitchesSuggestionsOff) {
    if (!trayHost) GTEST_SKIP() << "no tray host in this session";
    fs::create_directories(artifacts);
    prepareHome(true);
    Program program(VELMARIN_APP, home);
    startProgram(program, "ready");
    EXPECT_EQ(programLog().find("no system tray"), std::string::npos);

    // The icon: a small window of the program inside the tray.
    std::vector<Window> mine;
    ASSERT_TRUE(waitFor(
        [&] {
            mine.clear();
            windowsOf(x, DefaultRootWindow(x), program.pid(), mine);
            return std::any_of(mine.begin(), mine.end(), [&](Window w) { return windowFrame(x, w).width <= 64; });
        },
        10))
        << "no tray icon window";
    Rect icon;
    for (Window w : mine)
        if (windowFrame(x, w).width <= 64) icon = windowFrame(x, w);

    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    // Qt leaves popup menus out of its accessibility tree, so the menu is found as the program's
    // popup window and read in the screenshots; its rows are checked headless.
    auto openMenu = [&]() -> std::optional<Rect> {
        user.click(Point{icon.x + icon.width / 2, icon.y + icon.height / 2}, 3);
        std::vector<Rect> popups;
        if (!waitFor([&] { return !(popups = panelFrames(x, program.pid())).empty(); }, 5)) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        popups = panelFrames(x, program.pid());
        return popups.empty() ? std::nullopt : std::optional(popups.front());
    };
    // The rows follow the 1.5 s poll; give it a tick first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const auto menu = openMenu();
    screenshot("7-menu.png");
    ASSERT_TRUE(menu) << "the menu did not open";
    EXPECT_GT(menu->height, 200) << "the menu is too short for its rows";

    // The first row is "Velmarin Enabled" (nothing is paused): switch suggestions off.
    user.click(Point{menu->x + 60, menu->y + 10});
    EXPECT_TRUE(waitFor([&] { return panelFrames(x, program.pid()).empty(); }, 5)) << "the menu stayed open";
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field);
    user.key(XK_Return);
    user.type("Thank you for ");
    EXPECT_FALSE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, 3)) << "a ghost while switched off";

    // The menu now carries the pause row ("Off everywhere") and its separator above the rest.
    const auto paused = openMenu();
    screenshot("8-menu-off.png");
    ASSERT_TRUE(paused);
    EXPECT_GT(paused->height, menu->height) << "no pause row in the menu";

    // "Settings…", the first row after the pause row, the three app rows and two separators
    // (rows 22 points apart in this style), opens the settings window.
    user.click(Point{paused->x + 60, paused->y + 101});
    Window settings = 0;
    const bool opened = waitFor(
        [&] {
            for (Window w : topLevelWindows(x, program.pid())) {
                char* name = nullptr;
                if (XFetchName(x, w, &name) && name) {
                    if (std::string(name) == "Velmarin Settings") settings = w;
                    XFree(name);
                }
            }
            return settings != 0;
        },
        10);
    screenshot("9-settings.png");
    EXPECT_TRUE(opened) << "no settings window after choosing Settings";
    EXPECT_EQ(program.stop(), 0);
}
