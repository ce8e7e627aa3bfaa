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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

std::string stringOf(const ElementRef& e, std::string_view name) {
    const AttributeAnswer answer = e->attribute(name);
    const std::string* s = answer.value.string();
    return s ? *s : std::string();
}

std::string valueOf(const ElementRef& e) {
    return stringOf(e, "AXValue");
}

// Keys and clicks through the core keyboard and pointer: the devices whose focus the program would
// move if one of its windows took the keyboard (the user's own typing in a single-seat session).
class CoreInput {
  public:
    CoreInput() : d_(XOpenDisplay(nullptr)) {}
    ~CoreInput() {
        if (d_) XCloseDisplay(d_);
    }
    bool ready() const { return d_ != nullptr; }
    void focus(Window w) { focusWindow(d_, w); }
    void key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }
    void type(char c) { key(c == ' ' ? XK_space : XStringToKeysym(std::string(1, c).c_str())); }
    void click(Point at) {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
        XTestFakeButtonEvent(d_, 1, True, CurrentTime);
        XTestFakeButtonEvent(d_, 1, False, CurrentTime);
        XSync(d_, False);
    }
    // What a window manager's close button sends.
    void requestClose(Window w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d_, w, False, NoEventMask, &e);
        XSync(d_, False);
    }
    Window focused() {
        Window w = 0;
        int revert = 0;
        XGetInputFocus(d_, &w, &revert);
        return w;
    }

  private:
    Display* d_;
};

// The program's top-level window titled `title` (a managed window, not a panel such as the ghost,
// wider than a tray icon), or 0.
Window windowTitled(Display* x, pid_t pid, const std::string& title) {
    for (Window w : topLevelWindows(x, pid)) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(x, w, &attrs) || attrs.override_redirect || windowFrame(x, w).width <= 64) continue;
        char* name = nullptr;
        if (XFetchName(x, w, &name) && name) {
            const bool match = title == name;
            XFree(name);
            if (match) return w;
        }
    }
    return 0;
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
            if (comm.rfind("mousepad", 0) == 0 || comm.rfind("gedit", 0) == 0)
                editorPid = static_cast<pid_t>(std::stol(p));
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

    // A new line and the phrase through the core keyboard, until the field holds it and its ghost
    // has been seen a moment (a person sees the ghost before pressing Tab).
    void typePhraseUntilItsGhost(CoreXTestKeyboard& keyboard, const ElementRef& field, Program& program) {
        keyboard.key(XK_Return);
        keyboard.type(typed);
        ASSERT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), typed); }, 10, [&] { desktop->pumpEvents(); }));
        ASSERT_TRUE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds)) << programLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // Focuses the window and waits until an element of the process has the focus.
    ElementRef focusedIn(Window w, pid_t pid) {
        focusWindow(x, w);
        return focusedElementOf(pid);
    }

    // The second app the session started (a line edit of its own), its window to the editor's right.
    void secondApp(pid_t& pid, Window& window);

    // A user who accepted the agreement before, with the small model installed or with none (and
    // a model hub that cannot be reached: tests download nothing).
    void prepareHome(bool withModel, bool corrections = false) {
        ASSERT_TRUE(prepareProgramHome(home, withModel, VELMARIN_SHARED_DIR, corrections))
            << "no tiny-llama model in the shared folder";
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

    // What a click on the Personalization switch in the settings window writes.
    void switchPersonalizationOn() {
        const fs::path settings = home / "config" / "Velmarin" / "defaults.json";
        std::string text = readAll(settings);
        text.insert(1, R"("personalizationEnabled":true,)");
        std::ofstream(settings) << text;
    }

    // Those of `sentences` the store does not hold: the list the Personalization tab shows for review.
    std::vector<std::string> notLearned(const std::vector<std::string>& sentences) {
        const QJsonDocument doc = QJsonDocument::fromJson(
            QByteArray::fromStdString(readAll(home / "data" / "Velmarin" / "personalization.json")));
        std::vector<std::string> stored, out;
        for (const QJsonValue& entry : doc.object().value("entries").toArray())
            stored.push_back(entry.toObject().value("text").toString().toStdString());
        for (const auto& s : sentences)
            if (std::find(stored.begin(), stored.end(), s) == stored.end()) out.push_back(s);
        return out;
    }

    ElementRef focusedField() { return focusedElementOf(editorPid); }

    // The focused element, once it is one of the process's (waited for a while).
    ElementRef focusedElementOf(pid_t pid) {
        ElementRef found;
        waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != pid) return false;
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
    Program program(programPath(), home);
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

TEST_F(AppEndToEnd, KeysAnotherProgramTypesThroughTheCoreXTestKeyboardGetAGhost) {
    fs::create_directories(artifacts);
    prepareHome(true);
    Program program(programPath(), home);
    startProgram(program, "ready");
    UserKeyboard user; // only to put the focus into the editor
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    CoreXTestKeyboard macro;
    ASSERT_TRUE(macro.ready());
    user.key(XK_Return);
    macro.type(typed);
    ASSERT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), typed); }, 10, [&] { desktop->pumpEvents(); }));
    const bool ghost = waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds);
    screenshot("10-core-xtest-ghost.png");
    ASSERT_TRUE(ghost) << "keys typed through the core XTest keyboard were taken for Velmarin's own\n" << programLog();
    // Tab types the next word, once: Velmarin's own keys are not taken for typing.
    user.key(XK_Tab);
    const std::string withWord = std::string(typed) + expectedWord;
    EXPECT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), withWord); }, 10, [&] { desktop->pumpEvents(); }))
        << programLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    desktop->pumpEvents();
    const std::string after = valueOf(field);
    const size_t at = after.rfind(typed);
    ASSERT_NE(at, std::string::npos);
    const std::string inserted = after.substr(at + std::string(typed).size());
    EXPECT_EQ(inserted.rfind(expectedWord, 0), 0u);
    EXPECT_EQ(inserted.find(expectedWord, 1), std::string::npos) << "the word came twice";
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(AppEndToEnd, TabTabOnACorrectionReplacesTheWordCleanlyThenTypesTheTabUnlessDoubleTabIsOn) {
    fs::create_directories(artifacts);
    prepareHome(true, true);
    Program program(programPath(), home);
    startProgram(program, "ready");
    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    // The keys come through the core keyboard, as a physical keyboard's do (every key of the core
    // keyboard is held while Velmarin types; a second master keyboard is not).
    CoreXTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready());
    const std::string misspelt = "I will recieve ";
    // Waits for the orange correction and returns the line's text after the given Tab presses.
    auto correctThenTab = [&](bool twice) -> std::optional<std::string> {
        keyboard.key(XK_Return);
        keyboard.type(misspelt);
        if (!waitFor([&] { return text::endsWith(valueOf(field), misspelt); }, 10, [&] { desktop->pumpEvents(); }))
            return std::nullopt;
        if (!waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds)) return std::nullopt;
        // A person sees the correction before pressing Tab; a Tab within the same instant may come
        // before the keys are grabbed, and then goes to the editor (and accepts nothing).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keyboard.key(XK_Tab);
        // The second Tab 50 ms later, while the replacement's deletions are being typed, and the
        // next word at once after it.
        if (twice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            keyboard.key(XK_Tab);
            keyboard.type("soon");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        desktop->pumpEvents();
        const std::string all = valueOf(field);
        const size_t line = all.rfind('\n');
        return line == std::string::npos ? all : all.substr(line + 1);
    };
    const auto once = correctThenTab(false);
    ASSERT_TRUE(once) << "no correction for the misspelt word\n" << programLog();
    ASSERT_NE(*once, misspelt) << "Tab replaced nothing";
    ASSERT_EQ(once->rfind("I will ", 0), 0u);
    EXPECT_EQ(once->find('\t'), std::string::npos);
    const auto twice = correctThenTab(true);
    screenshot("11-tab-tab-correction.png");
    ASSERT_TRUE(twice) << programLog();
    // The same replacement, then the second Tab and the word as the user typed them (nothing was
    // shown for the Tab to accept).
    EXPECT_EQ(*twice, *once + "\tsoon") << programLog();

    // With "Double-Tab accepts the whole suggestion" on, the second Tab belongs to the gesture:
    // the first took everything there was, and the second types nothing.
    const fs::path settings = home / "config" / "Velmarin" / "defaults.json";
    std::string json = readAll(settings);
    const size_t end = json.rfind('}');
    ASSERT_NE(end, std::string::npos) << json;
    json.insert(end, R"(,"doubleTabAcceptsWholeSuggestion":true)");
    std::ofstream(home / "config" / "Velmarin" / "defaults.json.new") << json;
    fs::rename(home / "config" / "Velmarin" / "defaults.json.new", settings);
    const auto gesture = correctThenTab(true);
    screenshot("12-double-tab-correction.png");
    ASSERT_TRUE(gesture) << programLog();
    EXPECT_EQ(*gesture, *once + "soon") << "the second Tab of the double Tab reached the editor\n" << programLog();
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(AppEndToEnd, AKeyTheUserStillHoldsWhileTabsTextIsTypedLosesNothing) {
    fs::create_directories(artifacts);
    prepareHome(true, true);
    Program program(programPath(), home);
    startProgram(program, "ready");
    // What the first correction needs is built at the start, before any word is typed.
    EXPECT_TRUE(waitFor([&] { return programLog().find("spelling: prepared") != std::string::npos; }, 30))
        << "the spelling corrector was not prepared at the start\n" << programLog();
    UserKeyboard user; // only to put the focus into the editor
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    // Keys through the core keyboard, as a fast typist's overlapping keys arrive: the user starts
    // the next key at once after Tab and still holds it while Velmarin types, and that key is one
    // of the letters it types.
    CoreXTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready());
    auto line = [&] {
        desktop->pumpEvents();
        const std::string all = valueOf(field);
        const size_t at = all.rfind('\n');
        return at == std::string::npos ? all : all.substr(at + 1);
    };
    auto tabHolding = [&](const std::string& typedText, KeySym held) {
        keyboard.key(XK_Return);
        keyboard.type(typedText);
        if (!waitFor([&] { return text::endsWith(valueOf(field), typedText); }, 10, [&] { desktop->pumpEvents(); }))
            return false;
        if (!waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keyboard.key(XK_Tab);
        // Held long enough to be down whatever the machine's load (a person holds a key
        // 60-120 ms; the server's key repeat starts after 660 ms).
        keyboard.hold(held, std::chrono::milliseconds(400));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return true;
    };

    // A correction: the held "e" is still down when the corrected word's "e" is typed.
    ASSERT_TRUE(tabHolding("we will recieve ", XK_e)) << "no correction for the misspelt word\n" << programLog();
    screenshot("13-held-key-correction.png");
    EXPECT_EQ(line(), "we will receive e") << programLog();

    // A suggestion's next word, typed while the user holds one of its letters.
    ASSERT_TRUE(tabHolding(typed, XK_o)) << "no ghost\n" << programLog();
    screenshot("14-held-key-suggestion.png");
    const std::string log = programLog();
    const size_t at = log.rfind("accept: next word, len=");
    ASSERT_NE(at, std::string::npos) << log;
    const size_t accepted = std::stoul(log.substr(at + std::string("accept: next word, len=").size()));
    const std::string after = line();
    ASSERT_EQ(after.rfind(typed, 0), 0u);
    const std::string inserted = after.substr(std::string(typed).size());
    EXPECT_EQ(inserted.rfind(expectedWord, 0), 0u) << "inserted " << inserted.size() << " bytes, not the model's word";
    // Exactly the accepted word, then the user's key.
    EXPECT_EQ(text::graphemeCount(inserted), accepted + 1) << programLog();
    EXPECT_TRUE(text::endsWith(inserted, "o"));
    // Every key Velmarin typed arrived: none had to be put right afterwards.
    EXPECT_EQ(log.find("the field missed"), std::string::npos) << log;
    EXPECT_EQ(program.stop(), 0);
}

// Keys through the core XTest keyboard (an on-screen keyboard's, a remote desktop's) into the editor
// of a program started with the small model: the line the caret is on, and the sentence start
// typed on a line of its own.
class CoreKeysInEditor : public AppEndToEnd {
  protected:
    std::optional<Program> program;
    UserKeyboard user; // only to put the focus into the editor
    CoreXTestKeyboard keyboard;
    ElementRef field;

    void SetUp() override {
        AppEndToEnd::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(artifacts);
        prepareHome(true);
        program.emplace(programPath(), home);
        startProgram(*program, "ready");
        ASSERT_TRUE(user.ready());
        field = focusEditor(user);
        ASSERT_TRUE(field) << "the editor's text area never had the focus";
        ASSERT_TRUE(keyboard.ready());
    }
    void TearDown() override {
        if (program) {
            EXPECT_EQ(program->stop(), 0);
        }
        program.reset();
        AppEndToEnd::TearDown();
    }

    std::string line() {
        desktop->pumpEvents();
        const std::string all = valueOf(field);
        const size_t at = all.rfind('\n');
        return at == std::string::npos ? all : all.substr(at + 1);
    }
    bool ghostShown() { return !panelFrames(x, program->pid()).empty(); }
    // A new line with the sentence start on it, and a key right after it when one is given;
    // whether the text is all in the field.
    bool typeLine(const std::string& text, std::optional<KeySym> then = std::nullopt) {
        keyboard.key(XK_Return);
        keyboard.type(text);
        if (then) keyboard.key(*then);
        return waitFor([&] { return text::endsWith(valueOf(field), text); }, 10, [&] { desktop->pumpEvents(); });
    }
    // The sentence start, then its ghost, seen a moment before Tab as a person sees it.
    bool typeToGhost() {
        if (!typeLine(typed) || !waitFor([&] { return ghostShown(); }, ghostSeconds)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    }
};

TEST_F(CoreKeysInEditor, InGeditEscPressedBeforeTheGhostShowsKeepsItAway) {
    // The ghost comes a few hundred milliseconds after the last key; Esc right after that key is
    // before it. A round whose ghost still came first (a slow key under load) proves nothing and
    // is not counted.
    int rounds = 0, ghostsAfterEsc = 0;
    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(typeLine(typed, XK_Escape)) << programLog();
        if (ghostShown()) continue;
        ++rounds;
        PanelMapWatch watch(x, program->pid());
        if (watch.wait(2)) {
            ++ghostsAfterEsc;
            screenshot("20-ghost-after-esc.png");
        }
    }
    EXPECT_GE(rounds, 3) << "the ghost came before Esc in most rounds";
    EXPECT_EQ(ghostsAfterEsc, 0) << "of " << rounds << " rounds\n" << programLog();
    // Typing again brings suggestions back.
    keyboard.type("x");
    keyboard.key(XK_BackSpace);
    EXPECT_TRUE(waitFor([&] { return ghostShown(); }, ghostSeconds))
        << "no ghost once the user typed again\n" << programLog();
}

TEST_F(CoreKeysInEditor, InGeditShiftHeldThroughXTestAcrossAnAcceptStaysHeld) {
    // Shift goes down before Tab and stays down through the word Tab types and the two letters
    // after it, one typed while the word is on its way (kept and typed after it), one once it is in.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(typeToGhost()) << programLog();
        keyboard.down(XK_Shift_L);
        keyboard.key(XK_Tab);
        keyboard.key(XK_t);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        keyboard.key(XK_o);
        keyboard.up(XK_Shift_L);
        // And after Shift is let go, a plain letter.
        keyboard.key(XK_k);
        const std::string withWord = std::string(typed) + expectedWord;
        waitFor([&] { return text::endsWith(line(), "k"); }, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        screenshot("21-shift-across-accept.png");
        const std::string after = line();
        EXPECT_EQ(after.rfind(withWord, 0), 0u) << after.size() << " bytes\n" << programLog();
        EXPECT_TRUE(text::endsWith(after, "TOk"))
            << "typed with Shift held: \"" << after.substr(std::min(after.size(), withWord.size())) << "\"\n"
            << programLog();
    }
}

TEST_F(CoreKeysInEditor, InGeditAKeyHeldThroughXTestAfterTabKeepsRepeating) {
    ASSERT_TRUE(typeToGhost()) << programLog();
    // "x" goes down at once after Tab (it is kept while the word is typed, and typed after it) and
    // stays down for two seconds: the server repeats it after 660 ms, 25 times a second.
    keyboard.key(XK_Tab);
    keyboard.down(XK_x);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    keyboard.up(XK_x);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screenshot("22-held-key-after-tab.png");
    const std::string log = programLog();
    EXPECT_NE(log.find("hold ended, 1 keys kept"), std::string::npos)
        << "the key was not held back behind Tab\n" << log;
    const std::string after = line();
    ASSERT_EQ(after.rfind(std::string(typed) + expectedWord, 0), 0u) << after.size() << " bytes\n" << log;
    // Held for 2 s: the first press and a good number of repeats, whatever the load.
    const size_t xs = after.size() - (after.find_last_not_of('x') + 1);
    EXPECT_GE(xs, 8u) << "the held key stopped repeating";
    // Let go: nothing more comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(line(), after) << "the key kept repeating after it was let go";
}

TEST_F(AppEndToEnd, WithoutAModelAndWithoutTheNetworkTheStubStillSuggests) {
    fs::create_directories(artifacts);
    prepareHome(false);
    Program program(programPath(), home);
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
    Program program(programPath(), home);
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
    Program program(programPath(), home);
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

// The surrounding-context offer appears on its own while the user types in another app: it takes
// no key from that app (the typing, spaces included, stays in the editor) and turns nothing on.
// Quitting while it is open, Esc, a space and closing it all mean "Not Now".
TEST_F(AppEndToEnd, TheSurroundingContextOfferNeverTakesTheKeyboardAndOnlyTurnOnConsents) {
    fs::create_directories(artifacts);
    const fs::path settings = home / "config" / "Velmarin" / "defaults.json";
    auto offerPending = [&] {
        std::error_code ec;
        fs::remove(home / "data" / "Velmarin" / "velmarin.log", ec);
        prepareHome(false);
        std::string text = readAll(settings);
        const std::string shown = R"("surroundingContextNudgeShown":true,)";
        // Suggestions are off in the editor: no ghost holds keys while the user types there.
        text.replace(text.find(shown), shown.size(), R"("disabledAppBundleIDs":["org.xfce.mousepad","mousepad"],)");
        std::ofstream(settings) << text;
    };
    // The settings file is indented JSON: compared without its white space.
    auto turnedOn = [&] {
        std::string text = readAll(settings);
        std::erase_if(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        return text.find(R"("surroundingContextEnabled":true)") != std::string::npos;
    };
    auto offerOf = [&](Program& program) {
        Window offer = 0;
        waitFor([&] { return (offer = windowTitled(x, program.pid(), "Velmarin")) != 0; }, 1);
        return offer;
    };
    CoreInput input;
    ASSERT_TRUE(input.ready());

    // 1. Typing goes on in the editor from before the start until well after the offer appeared.
    offerPending();
    input.focus(editor);
    ElementRef field = focusedField();
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    const std::string before = valueOf(field);
    Program program(programPath(), home);
    ASSERT_GT(program.pid(), 0);
    const std::string words = "typing on while an offer comes up ";
    std::string typed;
    Window offer = 0;
    int afterOffer = 0;
    for (int i = 0; afterOffer < 30 && i < 600; ++i) {
        const char c = words[static_cast<size_t>(i) % words.size()];
        input.type(c);
        typed += c;
        if (offer) ++afterOffer;
        else offer = windowTitled(x, program.pid(), "Velmarin");
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
    }
    screenshot("10-offer-while-typing.png");
    ASSERT_TRUE(offer) << "no offer within the typing\n" << programLog();
    EXPECT_EQ(input.focused(), editor) << "the offer took the keyboard focus";
    EXPECT_TRUE(waitFor([&] { return valueOf(field) == before + typed; }, 5, [&] { desktop->pumpEvents(); }))
        << "keys typed in the editor went elsewhere: the editor holds " << text::utf16Length(valueOf(field))
        << " units of " << text::utf16Length(before + typed);
    EXPECT_FALSE(turnedOn()) << "a typed key answered the offer";
    ASSERT_TRUE(program.running());
    EXPECT_EQ(program.stop(), 0);
    EXPECT_FALSE(turnedOn()) << "quitting while the offer was open turned it on";
    EXPECT_NE(programLog().find("surrounding context offer: not now"), std::string::npos) << programLog();

    // 2. Clicked into (which gives it the keyboard), then answered by a key or closed.
    struct Case {
        const char* name;
        std::function<void(Window)> answer;
    };
    const std::vector<Case> cases = {
        {"Esc", [&](Window) { input.key(XK_Escape); }},
        {"a space", [&](Window) { input.key(XK_space); }},
        {"closed", [&](Window w) { input.requestClose(w); }},
    };
    for (const auto& c : cases) {
        offerPending();
        Program run(programPath(), home);
        ASSERT_GT(run.pid(), 0);
        Window w = 0;
        ASSERT_TRUE(waitFor([&] { return (w = offerOf(run)) != 0; }, startSeconds)) << c.name << "\n" << programLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Rect frame = windowFrame(x, w);
        input.click(Point{frame.x + 12, frame.y + 12}); // the alert's body, away from its buttons
        EXPECT_TRUE(waitFor([&] { return input.focused() == w; }, 3)) << c.name << ": a click did not give it the focus";
        c.answer(w);
        EXPECT_TRUE(waitFor([&] { return windowTitled(x, run.pid(), "Velmarin") == 0; }, 5))
            << c.name << " did not close the offer";
        EXPECT_TRUE(waitFor([&] { return programLog().find("surrounding context offer: not now") != std::string::npos; }, 3))
            << c.name << "\n" << programLog();
        EXPECT_FALSE(turnedOn()) << c.name << " turned it on";
        EXPECT_EQ(run.stop(), 0) << c.name;
    }
}

// Starting the program again while it runs leaves one running copy with one tray icon: the second
// start asks the first to open its settings window and ends with status 0. A left click on the
// icon opens its menu.
TEST_F(AppEndToEnd, ASecondStartHandsOverAndTheIconsMenuOpensOnALeftClick) {
    if (!trayHost) GTEST_SKIP() << "no tray host in this session";
    fs::create_directories(artifacts);
    prepareHome(false);
    Program first(programPath(), home);
    startProgram(first, "failed: ");
    // Every tray icon of the program's copies: small windows of a velmarin process in the tray.
    auto icons = [&](std::vector<pid_t> pids) {
        std::vector<Rect> found;
        for (pid_t pid : pids) {
            std::vector<Window> mine;
            windowsOf(x, DefaultRootWindow(x), pid, mine);
            for (Window w : mine)
                if (windowFrame(x, w).width <= 64) found.push_back(windowFrame(x, w));
        }
        return found;
    };
    ASSERT_TRUE(waitFor([&] { return icons({first.pid()}).size() == 1; }, 10)) << "no tray icon";

    Program second(programPath(), home);
    ASSERT_GT(second.pid(), 0);
    EXPECT_TRUE(waitFor([&] { return !second.running(); }, 15)) << "the second start keeps running";
    EXPECT_EQ(icons({first.pid(), second.pid()}).size(), 1u) << "more than one tray icon";
    EXPECT_EQ(second.stop(), 0) << readAll(home / "stderr.txt");
    Window settings = 0;
    EXPECT_TRUE(waitFor([&] { return (settings = windowTitled(x, first.pid(), "Velmarin Settings")) != 0; }, 10))
        << "the running copy did not open its settings window\n"
        << programLog();
    screenshot("11-second-start.png");
    EXPECT_TRUE(first.running());

    // A left click on the icon opens the menu.
    const std::vector<Rect> icon = icons({first.pid()});
    ASSERT_EQ(icon.size(), 1u);
    CoreInput input;
    ASSERT_TRUE(input.ready());
    input.click(Point{icon[0].x + icon[0].width / 2, icon[0].y + icon[0].height / 2});
    std::vector<Rect> popups;
    const bool menu = waitFor([&] { return !(popups = panelFrames(x, first.pid())).empty(); }, 5);
    screenshot("12-left-click-menu.png");
    ASSERT_TRUE(menu) << "a left click on the icon opened no menu";
    EXPECT_GT(popups.front().height, 200) << "the popup is not the menu";
    input.key(XK_Escape);
    EXPECT_EQ(first.stop(), 0);
}

// The program's latency marks ("latency: <stage> t=<ms>") in a piece of its log, in order, in seconds.
std::vector<std::pair<std::string, double>> latencyMarks(const std::string& log) {
    std::vector<std::pair<std::string, double>> out;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("latency: ");
        const size_t t = line.find(" t=");
        if (at == std::string::npos || t == std::string::npos || t < at) continue;
        out.emplace_back(line.substr(at + 9, t - at - 9), std::atof(line.c_str() + t + 3) / 1000);
    }
    return out;
}

// The session's apps by command name (as VELMARIN_APP_PIDS lists them); 0 when it started none.
pid_t sessionApp(const std::string& command) {
    const char* pids = std::getenv("VELMARIN_APP_PIDS");
    for (const std::string& p : text::split(pids ? pids : "", ' '))
        if (!p.empty() && readAll("/proc/" + p + "/comm").rfind(command, 0) == 0) return static_cast<pid_t>(std::stol(p));
    return 0;
}

void AppEndToEnd::secondApp(pid_t& pid, Window& window) {
    pid = sessionApp("DesktopFieldApp");
    ASSERT_GT(pid, 0) << "the session started no second app";
    ASSERT_TRUE(waitFor([&] { return !topLevelWindows(x, pid).empty(); }, startSeconds));
    window = topLevelWindows(x, pid).front();
    XMoveResizeWindow(x, window, 780, 40, 420, 300);
    XSync(x, False);
}

// Keeps a process stopped while it lives, and lets it go on whatever the test does meanwhile.
class Stopped {
  public:
    explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
        pid_ = 0;
    }

  private:
    pid_t pid_;
};

// An editor that stops answering (here: stopped outright) while its ghost is shown never holds the
// keyboard: the Tab pressed on the ghost goes on to it at once, unaccepted, a key typed into
// another app right after reaches that app at once, and the keys typed for the stopped editor
// stay with it: none of them, and no accepted word, ever reaches the other app.
TEST_F(AppEndToEnd, AStoppedEditorNeitherHoldsTheKeyboardNorHasItsKeysGivenToAnotherApp) {
    fs::create_directories(artifacts);
    prepareHome(true);
    pid_t otherPid = 0;
    Window other = 0;
    ASSERT_NO_FATAL_FAILURE(secondApp(otherPid, other));
    Program program(programPath(), home);
    startProgram(program, "ready");
    // The keys come through the core keyboard, as a physical keyboard's do.
    CoreXTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready());
    ElementRef otherField = focusedIn(other, otherPid);
    ASSERT_TRUE(otherField) << "the second app's line edit never had the focus";
    const std::string otherBefore = valueOf(otherField);
    ElementRef field = focusedIn(editor, editorPid);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    ASSERT_NO_FATAL_FAILURE(typePhraseUntilItsGhost(keyboard, field, program));
    const std::string before = valueOf(field);

    Stopped stopped(editorPid);
    // Tab on the ghost; a moment later (the time a person takes to turn to another app) a key for
    // the other app: it arrives at once, the keyboard long let go.
    const size_t logBeforeTab = programLog().size();
    keyboard.key(XK_Tab);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    focusWindow(x, other);
    keyboard.key(XK_x);
    const auto keyAt = std::chrono::steady_clock::now();
    const bool arrived =
        waitFor([&] { return valueOf(otherField) == otherBefore + "x"; }, 5, [&] { desktop->pumpEvents(); });
    const double keyToField = std::chrono::duration<double>(std::chrono::steady_clock::now() - keyAt).count();
    std::printf("[ measure  ] a key for another app 0.2 s after a Tab on a stopped editor's ghost arrived after %.0f ms\n",
                keyToField * 1000);
    EXPECT_TRUE(arrived) << "the key for the other app did not arrive while the editor was stopped; it holds "
                         << text::utf16Length(valueOf(otherField)) << " units\n" << programLog();
    // A bound on waiting, not a speed: the keyboard was held for seconds here.
    EXPECT_LT(keyToField, 1.0);

    // The Tab was acted on at once: from the tap's sight of it to the end of its handling.
    const auto marks = latencyMarks(programLog().substr(logBeforeTab));
    const auto tap = std::find_if(marks.begin(), marks.end(), [](const auto& m) { return m.first == "keyTap"; });
    const auto acted = std::find_if(tap, marks.end(), [](const auto& m) { return m.first == "accepted"; });
    ASSERT_TRUE(tap != marks.end() && acted != marks.end()) << programLog();
    std::printf("[ measure  ] Tab on a stopped editor's ghost acted on after %.0f ms\n", (acted->second - tap->second) * 1000);
    // A bound on waiting, not a speed (the figure is printed above): it waited for seconds here.
    EXPECT_LT(acted->second - tap->second, 1.0) << "the Tab waited on the stopped editor";

    // Keys typed for the stopped editor, then keys for the other app.
    focusWindow(x, editor);
    keyboard.type("secret\n");
    focusWindow(x, other);
    keyboard.type("ls");
    keyboard.key(XK_Return);
    EXPECT_TRUE(waitFor([&] { return valueOf(otherField) == otherBefore + "xls"; }, 3, [&] { desktop->pumpEvents(); }))
        << "the other app holds " << text::utf16Length(valueOf(otherField)) << " units";

    // The editor goes on and gets its own keys: what the Tab did there (the word accepted from what
    // it could still read, the Tab itself when it could not read the field in time, or nothing when
    // the focus had moved on before the Tab was acted on) and what was typed for it.
    stopped.resume();
    auto isMine = [&](const std::string& now) {
        return now == before + expectedWord + "secret\n" || now == before + "\tsecret\n" || now == before + "secret\n";
    };
    EXPECT_TRUE(waitFor([&] { return isMine(valueOf(field)); }, 10, [&] { desktop->pumpEvents(); }))
        << "the editor holds " << text::utf16Length(valueOf(field)) << " units after the " << text::utf16Length(before)
        << " it had\n" << programLog();
    // Nothing more comes later to the other app.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    desktop->pumpEvents();
    EXPECT_EQ(valueOf(otherField), otherBefore + "xls");
    screenshot("15-stopped-editor.png");
    // The editor answers again, and is read again: its next sentence gets a ghost.
    focusWindow(x, editor);
    keyboard.type(typed);
    EXPECT_TRUE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds))
        << "no ghost in the editor once it answered again\n" << programLog();
    EXPECT_EQ(program.stop(), 0);
}

// The user presses Tab on a ghost the moment the editor stops answering, types on for it and turns
// to another app 28 ms after the Tab: the keys typed for the stopped editor never reach the other
// app, in any of the trials, and one notice (not one per trial) tells how many keys were not typed.
TEST_F(AppEndToEnd, KeysTypedForAnEditorStoppedAtTabNeverReachTheAppTheUserTurnsTo) {
    fs::create_directories(artifacts);
    prepareHome(true);
    pid_t otherPid = 0;
    Window other = 0;
    ASSERT_NO_FATAL_FAILURE(secondApp(otherPid, other));
    Program program(programPath(), home);
    startProgram(program, "ready");
    ElementRef otherField = focusedIn(other, otherPid);
    ASSERT_TRUE(otherField) << "the second app's line edit never had the focus";
    constexpr int trials = 30;
    int strayTrials = 0;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        ElementRef field = focusedIn(editor, editorPid);
        ASSERT_TRUE(field) << "the editor's text area never had the focus";
        {
            CoreXTestKeyboard keyboard;
            ASSERT_TRUE(keyboard.ready());
            ASSERT_NO_FATAL_FAILURE(typePhraseUntilItsGhost(keyboard, field, program));
        }
        const std::string otherBefore = valueOf(otherField);
        {
            Stopped stopped(editorPid);
            // Tab and three letters 4 ms apart, and the turn to the other app 28 ms after the Tab.
            std::thread typist([&] {
                Display* user = XOpenDisplay(nullptr);
                if (!user) return;
                const auto start = std::chrono::steady_clock::now();
                auto at = [&](int ms) { std::this_thread::sleep_until(start + std::chrono::milliseconds(ms)); };
                auto key = [&](KeySym sym) { pressKey(user, sym, false); };
                key(XK_Tab);
                at(4), key(XK_q);
                at(8), key(XK_z);
                at(12), key(XK_q);
                at(28), focusWindow(user, other);
                XCloseDisplay(user);
            });
            typist.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        // The editor goes on; whatever the program still had of its keys is settled by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        desktop->pumpEvents();
        const std::string otherNow = valueOf(otherField);
        const bool stray = otherNow != otherBefore;
        strayTrials += stray;
        EXPECT_FALSE(stray) << "the other app got " << text::utf16Length(otherNow) - text::utf16Length(otherBefore)
                            << " units it was not typed\n" << programLog();
    }
    std::printf("[ measure  ] %d of %d trials put a key for the stopped editor into another app\n", strayTrials, trials);
    EXPECT_EQ(strayTrials, 0);
    // One notice for them all.
    int notices = 0;
    for (Window w : topLevelWindows(x, program.pid())) {
        XWindowAttributes attrs;
        char* name = nullptr;
        if (!XGetWindowAttributes(x, w, &attrs) || attrs.map_state != IsViewable || attrs.override_redirect) continue;
        if (XFetchName(x, w, &name) && name) {
            notices += std::string(name) == "Velmarin";
            XFree(name);
        }
    }
    screenshot("15b-stopped-editor-trials.png");
    EXPECT_LE(notices, 1) << "a notice was opened for every time keys were not typed";
    EXPECT_EQ(program.stop(), 0);
}

// The same in gedit, as a user types there: keys through the core keyboard at about eight a second,
// a suggestion and a correction taken with Tab, then sentences of the user's own.
TEST_F(AppEndToEnd, GeditLearnsSentencesTypedAmongAcceptsAndCorrections) {
    fs::create_directories(artifacts);
    prepareHome(true, true);
    switchPersonalizationOn();
    Program program(programPath(), home);
    startProgram(program, "ready");
    focusWindow(x, editor);
    ElementRef field = focusedField();
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    CoreXTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready());
    const auto pace = std::chrono::milliseconds(125);
    std::string all;
    auto typeAndWait = [&](const std::string& keys) {
        keyboard.type(keys, pace);
        all += keys;
        return waitFor([&] { return valueOf(field) == all; }, 10, [&] { desktop->pumpEvents(); });
    };
    // Waits for a ghost, then (a person sees it first) Tab; true once the field holds `taken`, all
    // of what Tab typed there.
    auto tabTakes = [&](const std::string& taken) {
        if (!waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        keyboard.key(XK_Tab);
        if (!waitFor([&] { return valueOf(field) == taken; }, 10, [&] { desktop->pumpEvents(); })) return false;
        all = taken;
        return true;
    };

    // A suggestion's next word taken with Tab, and the sentence finished by hand.
    ASSERT_TRUE(typeAndWait(typed)) << "the editor did not get every typed key";
    ASSERT_TRUE(tabTakes(all + expectedWord)) << "Tab did not take the suggestion\n" << programLog();
    ASSERT_TRUE(typeAndWait(" came to tea. "));
    // A misspelt word put right with Tab (the space after it stays), and the sentence finished by hand.
    ASSERT_TRUE(typeAndWait("I will recieve "));
    ASSERT_TRUE(tabTakes(all.substr(0, all.size() - std::string("recieve ").size()) + "receive "))
        << "Tab did not take the correction\n" << programLog();
    ASSERT_TRUE(typeAndWait("the letter soon. "));
    // Three sentences of the user's own at an even pace.
    const std::vector<std::string> sentences = {"The garden was quiet in the morning.",
                                                "Her sister walked slowly to the village.",
                                                "They spoke of nothing but the weather."};
    for (const auto& s : sentences) ASSERT_TRUE(typeAndWait(s + " ")) << "the editor did not get every typed key";
    // Every sentence of the field, the two finished after a Tab as well.
    std::vector<std::string> written;
    for (size_t at = 0, end; (end = all.find(". ", at)) != std::string::npos; at = end + 2)
        written.push_back(std::string(text::trimmed(all.substr(at, end + 1 - at))));
    ASSERT_EQ(written.size(), 5u) << all;
    const bool learned = waitFor([&] { return notLearned(written).empty(); }, 10);
    screenshot("16-learned-in-gedit.png");
    for (const auto& s : notLearned(written)) ADD_FAILURE() << "not learned: " << s;
    ASSERT_TRUE(learned) << programLog();
    EXPECT_EQ(program.stop(), 0);
}

// Typing into Velmarin's own Settings window is the user's own business there: no key is held,
// read back or answered, so the text typed just before a click on a button is all saved.
TEST_F(AppEndToEnd, TypingIntoItsOwnSettingsWindowThenClickingAButtonSavesEveryLetter) {
    fs::create_directories(artifacts);
    prepareHome(true);
    Program program(programPath(), home);
    startProgram(program, "ready");
    // A second start opens the running copy's settings window.
    {
        Program second(programPath(), home);
        ASSERT_TRUE(waitFor([&] { return !second.running(); }, 15));
    }
    Window settings = 0;
    ASSERT_TRUE(waitFor([&] { return (settings = windowTitled(x, program.pid(), "Velmarin Settings")) != 0; }, 10))
        << programLog();
    XMoveResizeWindow(x, settings, 60, 60, 900, 640);
    XSync(x, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ElementRef app = desktop->applicationElement(program.pid());
    ASSERT_TRUE(app) << "the program is not on the accessibility bus";
    // The first element of the program's windows with the role (and title, when given).
    auto find = [&](const std::string& role, const std::string& title) {
        ElementRef found;
        std::function<void(const ElementRef&, int)> walk = [&](const ElementRef& e, int depth) {
            if (found || depth > 40) return;
            if ((role.empty() || stringOf(e, "AXRole") == role) && (title.empty() || stringOf(e, "AXTitle") == title)) {
                found = e;
                return;
            }
            const AttributeAnswer children = e->attribute("AXChildren");
            if (const auto list = children.value.elements())
                for (const ElementRef& c : *list) walk(c, depth + 1);
        };
        waitFor(
            [&] {
                walk(app, 0);
                return static_cast<bool>(found);
            },
            10, [&] { desktop->pumpEvents(); });
        return found;
    };
    auto middle = [](const ElementRef& e) {
        const auto frame = e->attribute("AXFrame").value.rect();
        return frame ? Point{frame->midX(), frame->midY()} : Point{-1, -1};
    };
    CoreInput input;
    ASSERT_TRUE(input.ready());
    ElementRef tab = find("", "Snippets");
    ASSERT_TRUE(tab) << "no Snippets tab";
    input.click(middle(tab));
    ElementRef add = find("AXButton", "Add Snippet");
    ElementRef trigger = find("AXTextField", "");
    ElementRef expansion = find("AXTextArea", "");
    ASSERT_TRUE(add && trigger && expansion) << "the Snippets page's fields and button were not found";
    screenshot("16-settings-snippets.png");

    const fs::path store = home / "data" / "Velmarin" / "snippets.json";
    auto saved = [&] {
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(readAll(store)));
        std::vector<std::pair<std::string, std::string>> out;
        const QJsonArray entries = doc.isArray() ? doc.array() : doc.object().value("snippets").toArray();
        for (const QJsonValue& v : entries)
            out.emplace_back(v.toObject().value("trigger").toString().toStdString(),
                             v.toObject().value("expansion").toString().toStdString());
        return out;
    };
    const auto earlier = saved();
    CoreXTestKeyboard keyboard;
    ASSERT_TRUE(keyboard.ready());
    const size_t logBefore = programLog().size();
    input.click(middle(trigger));
    keyboard.type("hbr");
    input.click(middle(expansion));
    keyboard.type("12 Harbour Lane");
    // The click at once after the last key.
    input.click(middle(add));
    auto added = [&] {
        auto all = saved();
        std::erase_if(all, [&](const auto& e) { return std::find(earlier.begin(), earlier.end(), e) != earlier.end(); });
        return all;
    };
    const bool stored = waitFor([&] { return !added().empty(); }, 10);
    screenshot("17-settings-snippet-added.png");
    ASSERT_TRUE(stored) << "no snippet was saved\n" << readAll(store);
    const auto snippets = added();
    ASSERT_EQ(snippets.size(), 1u);
    EXPECT_EQ(snippets[0].first, "hbr");
    EXPECT_EQ(snippets[0].second, "12 Harbour Lane");
    // The keys typed there started no pass, and nothing read the window over the bus.
    const std::string typing = programLog().substr(logBefore);
    for (const char* line : {"latency: pass", "runPrediction", "focusRejected", "axEnable"})
        EXPECT_EQ(typing.find(line), std::string::npos) << line << "\n" << typing;
    EXPECT_EQ(program.stop(), 0);
}

// With personalization switched on, sentences the user types in the editor are learned: each one
// is in the store once the pause after it has passed, whether a full stop and a space or Return
// ended its line, and when the typing began right after the editor got the focus.
TEST_F(AppEndToEnd, SentencesTypedInTheEditorAreLearned) {
    fs::create_directories(artifacts);
    prepareHome(true);
    switchPersonalizationOn();

    // Learned next words only nudge the model's choice where it hesitates, and the small test
    // model rarely does: a strong nudge makes the offer below certain.
    Program program(programPath(), home, {"CORVEL_BOUNDARY_RERANK=8"});
    startProgram(program, "ready");
    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    ElementRef field = focusEditor(user);
    ASSERT_TRUE(field) << "the editor's text area never had the focus";
    user.key(XK_Return);
    const std::vector<std::string> sentences = {
        "The garden was quiet in the morning.", "Anne was glad to be home again.",
        "Her sister walked slowly to the village.", "They spoke of nothing but the weather.",
        "A letter came from Bath on Tuesday.", "Nobody at the house expected it."};
    const std::string typing = sentences[0] + " " + sentences[1] + "\n" + sentences[2] + " " + sentences[3] + " " +
                               sentences[4] + "\n" + sentences[5] + "\n";
    // Word by word, with the pauses of someone thinking: the program reads the field and asks the
    // model between the words, while the next keys are on their way.
    const int pauses[] = {150, 400, 180, 900, 200, 160};
    size_t word = 0;
    for (size_t at = 0; at < typing.size();) {
        const size_t end = std::min(typing.find_first_of(" \n", at), typing.size() - 1) + 1;
        user.type(std::string_view(typing).substr(at, end - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(pauses[word++ % std::size(pauses)]));
        at = end;
    }
    ASSERT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), typing); }, 10, [&] { desktop->pumpEvents(); }))
        << "the editor did not get every typed key";
    auto missing = [&] { return notLearned(sentences); };
    const bool all = waitFor([&] { return missing().empty(); }, 10);
    screenshot("13-learned.png");
    for (const auto& s : missing()) ADD_FAILURE() << "not learned: " << s;
    ASSERT_TRUE(all) << programLog();

    // What was learned is offered: the start of a learned sentence again, and Tab takes the word
    // that followed it there.
    const std::string again = "The garden was quiet in the ";
    user.type(again);
    ASSERT_TRUE(waitFor([&] { return text::endsWith(valueOf(field), typing + again); }, 10,
                        [&] { desktop->pumpEvents(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, ghostSeconds))
        << "no ghost after the start of a learned sentence\n" << programLog();
    screenshot("14-learned-offered.png");
    user.key(XK_Tab);
    const std::string withWord = typing + again + "morning";
    EXPECT_TRUE(waitFor([&] { return valueOf(field).find(withWord) != std::string::npos; }, 10,
                        [&] { desktop->pumpEvents(); }))
        << "Tab did not insert the learned next word\n" << programLog();
    EXPECT_EQ(program.stop(), 0);
}
