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

#include "DesktopSession.hpp"
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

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

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program, started without a shell in its own folders; SIGTERM and a bounded wait end it.
class Program {
  public:
    explicit Program(const fs::path& home) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
                v.rfind("XDG_CACHE_HOME=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
        env.push_back("CORVEL_DEBUG=1");
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string app = VELMARIN_APP;
        char* argv[] = {app.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (home / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, app.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            pid_ = 0;
            return false;
        }
        return true;
    }
    // The exit status after a SIGTERM; nothing when it had to be killed.
    std::optional<int> stop() {
        if (pid_ <= 0) return status_ && WIFEXITED(*status_) ? std::optional(WEXITSTATUS(*status_)) : std::nullopt;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                status_ = status;
                return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return std::nullopt;
    }

  private:
    pid_t pid_ = 0;
    std::optional<int> status_;
};

// One key press through the XTest keyboard of the connection's client pointer, with Shift held
// around it when asked.
void pressKey(Display* d, KeySym sym, bool shift) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
}

// Letters and spaces at a human pace.
void typeKeys(Display* d, std::string_view text) {
    for (char c : text) {
        if (c == ' ')
            pressKey(d, XK_space, false);
        else
            pressKey(d, XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), std::isupper(c));
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
    }
}

// A second master keyboard and pointer standing in for the user's own.
class UserKeyboard {
  public:
    UserKeyboard() {
        d_ = XOpenDisplay(nullptr);
        if (!d_) return;
        XIAddMasterInfo add{};
        add.type = XIAddMaster;
        add.name = const_cast<char*>("velmarin-e2e");
        add.send_core = True;
        add.enable = True;
        XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        XSync(d_, False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(d_, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            std::string name = devices[i].name;
            if (name == "velmarin-e2e pointer") pointer_ = devices[i].deviceid;
            if (name == "velmarin-e2e keyboard") keyboard_ = devices[i].deviceid;
        }
        XIFreeDeviceInfo(devices);
        if (pointer_ > 0) XISetClientPointer(d_, None, pointer_);
        XSync(d_, False);
    }
    ~UserKeyboard() {
        if (!d_) return;
        if (keyboard_ > 0) {
            XIRemoveMasterInfo remove{};
            remove.type = XIRemoveMaster;
            remove.deviceid = keyboard_;
            remove.return_mode = XIFloating;
            XIChangeHierarchy(d_, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
            XSync(d_, False);
        }
        XCloseDisplay(d_);
    }
    bool ready() const { return d_ && pointer_ > 0 && keyboard_ > 0; }

    void focus(Window w, const Rect& frame) {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(frame.x + frame.width / 2), static_cast<int>(frame.y + frame.height / 2),
                             CurrentTime);
        XISetFocus(d_, keyboard_, w, CurrentTime);
        XSync(d_, False);
    }

    void key(KeySym sym, bool shift = false) { pressKey(d_, sym, shift); }

    void click(Point at, unsigned int button = 1) {
        XTestFakeMotionEvent(d_, -1, static_cast<int>(at.x), static_cast<int>(at.y), CurrentTime);
        XTestFakeButtonEvent(d_, button, True, CurrentTime);
        XTestFakeButtonEvent(d_, button, False, CurrentTime);
        XSync(d_, False);
    }

    void type(std::string_view text) { typeKeys(d_, text); }

  private:
    Display* d_ = nullptr;
    int pointer_ = -1, keyboard_ = -1;
};

// Keys typed by another program through the core XTest keyboard, the one Velmarin types with too
// (as an on-screen keyboard or a remote-desktop server does): they are the user's typing.
class CoreXTestKeyboard {
  public:
    CoreXTestKeyboard() : d_(XOpenDisplay(nullptr)) {}
    ~CoreXTestKeyboard() {
        if (d_) XCloseDisplay(d_);
    }
    bool ready() const { return d_ != nullptr; }
    void key(KeySym sym) { pressKey(d_, sym, false); }
    void type(std::string_view text) { typeKeys(d_, text); }

  private:
    Display* d_;
};

bool saveScreenshot(Display* x, const fs::path& file) {
    Window root = DefaultRootWindow(x);
    XWindowAttributes attrs;
    XGetWindowAttributes(x, root, &attrs);
    XImage* image = XGetImage(x, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    if (!image) return false;
    QImage out(attrs.width, attrs.height, QImage::Format_RGB32);
    for (int y = 0; y < attrs.height; ++y)
        for (int px = 0; px < attrs.width; ++px) out.setPixel(px, y, static_cast<QRgb>(XGetPixel(image, px, y)) | 0xff000000u);
    XDestroyImage(image);
    fs::create_directories(file.parent_path());
    return out.save(QString::fromStdString(file.string()));
}

// The program's viewable override-redirect windows: its panels (the ghost among them).
std::vector<Rect> panelFrames(Display* x, pid_t pid) {
    std::vector<Rect> out;
    for (Window w : topLevelWindows(x, pid)) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(x, w, &attrs) && attrs.override_redirect) out.push_back(windowFrame(x, w));
    }
    return out;
}

// Every window of the process anywhere in the tree (a tray icon lives inside the tray's window).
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
    Display* x = nullptr;
    std::unique_ptr<QGuiApplication> qt;
    std::unique_ptr<AtspiDesktop> desktop;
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
        char pattern[] = "/tmp/velmarin-e2e.XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        home = pattern;
        x = XOpenDisplay(nullptr);
        ASSERT_TRUE(x);
        static int argc = 1;
        static char name[] = "AppEndToEndTests";
        static char* argv[] = {name, nullptr};
        qt = std::make_unique<QGuiApplication>(argc, argv);
        desktop = std::make_unique<AtspiDesktop>();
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
        desktop.reset();
        qt.reset();
        if (x) XCloseDisplay(x);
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
    void prepareHome(bool withModel, bool corrections = false) {
        fs::create_directories(home / "config" / "Velmarin");
        std::ofstream defaults(home / "config" / "Velmarin" / "defaults.json");
        defaults << R"({"acceptedEULAVersion":"2026-08-18","surroundingContextNudgeShown":true,)"
                 << R"("spellCorrectionEnabled":)" << (corrections ? "true" : "false")
                 << R"(,"modelHubBaseURL":"http://127.0.0.1:9/")";
        if (withModel) {
            const fs::path model = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
            ASSERT_TRUE(fs::exists(model / "config.json")) << "no tiny-llama model in the shared folder";
            const fs::path folder = home / "data" / "Velmarin" / "models" / "velmarin--tiny-llama" / "main";
            fs::create_directories(folder);
            for (const auto& entry : fs::directory_iterator(model))
                fs::copy_file(entry.path(), folder / entry.path().filename());
            defaults << R"(,"activeModelId":"velmarin/tiny-llama")";
        }
        defaults << "}";
    }

    // Starts the program and waits until its key tap runs and the model reached `state`.
    void startProgram(Program& program, const std::string& state) {
        ASSERT_GT(program.pid(), 0);
        const bool started = waitFor(
            [&] {
                const std::string log = programLog();
                return log.find("model state: " + state) != std::string::npos &&
                       log.find("keyMonitor tap installed = true") != std::string::npos;
            },
            startSeconds, [&] { ASSERT_TRUE(program.running()) << readAll(home / "stderr.txt"); });
        ASSERT_TRUE(started) << programLog();
    }

    ElementRef focusEditor(UserKeyboard& user) {
        focusWindow(x, editor);
        user.focus(editor, windowFrame(x, editor));
        return focusedField();
    }

    std::string programLog() { return readAll(home / "data" / "Velmarin" / "velmarin.log"); }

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
    Program program(home);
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
    Program program(home);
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

TEST_F(AppEndToEnd, TabTabOnACorrectionReplacesTheWordCleanlyThenTypesTheTab) {
    fs::create_directories(artifacts);
    prepareHome(true, true);
    Program program(home);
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
        // The second Tab 50 ms later, while the replacement's deletions are being typed.
        if (twice) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            keyboard.key(XK_Tab);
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
    // The same replacement, then the second Tab as the user typed it (nothing was shown to accept).
    EXPECT_EQ(*twice, *once + "\t") << programLog();
    EXPECT_EQ(program.stop(), 0);
}

TEST_F(AppEndToEnd, WithoutAModelAndWithoutTheNetworkTheStubStillSuggests) {
    fs::create_directories(artifacts);
    prepareHome(false);
    Program program(home);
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
    Program program(home);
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
    Program program(home);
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
