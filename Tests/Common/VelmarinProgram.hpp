// Velmarin itself on a headless desktop started by scripts/desktop-session.sh: the program started
// in folders of its own, a keyboard of the test's own standing in for the user's, screenshots, and
// the program's panels found among the X windows. Shared by the desktop tests that run the app.
#pragma once

#include "DesktopSession.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"

#include <QGuiApplication>
#include <QImage>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <poll.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace corvel::testsupport {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef VELMARIN_APP
// The program under test: the build's own, or another build named by VELMARIN_E2E_APP (the same
// checks against it).
inline std::string programPath() {
    return std::getenv("VELMARIN_E2E_APP") ? std::getenv("VELMARIN_E2E_APP") : VELMARIN_APP;
}
#endif

// The program, started without a shell in its own folders; SIGTERM and a bounded wait end it.
// `removedEnv` names variables of the test's environment the program does not get.
class Program {
  public:
    Program(const std::string& app, const fs::path& home, const std::vector<std::string>& extraEnv = {},
            const std::vector<std::string>& removedEnv = {}) {
        std::vector<std::string> env;
        auto removed = [&](const std::string& v) {
            for (const auto& name : removedEnv)
                if (v.rfind(name + "=", 0) == 0) return true;
            return false;
        };
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
                v.rfind("XDG_CACHE_HOME=", 0) == 0 || removed(v))
                continue;
            env.push_back(v);
        }
        env.push_back("HOME=" + home.string());
        env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
        env.push_back("XDG_DATA_HOME=" + (home / "data").string());
        env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
        env.push_back("CORVEL_DEBUG=1");
        for (const auto& v : extraEnv)
            env.push_back(v);
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = app;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (home / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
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
    // The exit status after `signal` (SIGTERM unless told); nothing when it ended by a signal or
    // had to be killed after 5 s.
    std::optional<int> stop(int signal = SIGTERM) {
        if (pid_ <= 0) return status_ && WIFEXITED(*status_) ? std::optional(WEXITSTATUS(*status_)) : std::nullopt;
        kill(pid_, signal);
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
inline void pressKey(Display* d, KeySym sym, bool shift) {
    const KeyCode code = XKeysymToKeycode(d, sym);
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(d, shiftCode, False, CurrentTime);
    XSync(d, False);
}

// Letters, spaces, full stops, commas and line feeds (Return) at a human pace: one key every `pace`.
inline void typeKeys(Display* d, std::string_view text, std::chrono::milliseconds pace = std::chrono::milliseconds(90)) {
    for (char c : text) {
        switch (c) {
        case ' ': pressKey(d, XK_space, false); break;
        case '.': pressKey(d, XK_period, false); break;
        case ',': pressKey(d, XK_comma, false); break;
        case ';': pressKey(d, XK_semicolon, false); break;
        case '\n': pressKey(d, XK_Return, false); break;
        default:
            pressKey(d, XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), std::isupper(c));
        }
        std::this_thread::sleep_for(pace);
    }
}

// A second master keyboard and pointer standing in for the user's own; or, with `coreDevices`, the
// core keyboard and pointer themselves (Chromium ignores the core keyboard, where the program
// types, while a second master exists).
class UserKeyboard {
  public:
    struct CoreDevices {};
    static constexpr CoreDevices coreDevices{};

    explicit UserKeyboard(CoreDevices) : core_(true) { d_ = XOpenDisplay(nullptr); }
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
    bool ready() const { return d_ && (core_ || (pointer_ > 0 && keyboard_ > 0)); }

    void focus(Window w, const Rect& frame) {
        if (core_) {
            XSetInputFocus(d_, w, RevertToParent, CurrentTime);
            XSync(d_, False);
            return;
        }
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
    bool core_ = false;
    int pointer_ = -1, keyboard_ = -1;
};

// Keys typed by another program through the core XTest keyboard, the one Velmarin types with too
// (as an on-screen keyboard, a remote-desktop server or a physical keyboard's events reach it):
// they are the user's typing.
class CoreXTestKeyboard {
  public:
    CoreXTestKeyboard() : d_(XOpenDisplay(nullptr)) {}
    ~CoreXTestKeyboard() {
        if (d_) XCloseDisplay(d_);
    }
    CoreXTestKeyboard(const CoreXTestKeyboard&) = delete;
    CoreXTestKeyboard& operator=(const CoreXTestKeyboard&) = delete;
    bool ready() const { return d_ != nullptr; }
    void key(KeySym sym, bool shift = false) { pressKey(d_, sym, shift); }
    void type(std::string_view text, std::chrono::milliseconds pace = std::chrono::milliseconds(90)) {
        typeKeys(d_, text, pace);
    }
    // A key pressed and, later, let go on its own: a modifier held across other keys, or a key
    // held long enough to repeat.
    void down(KeySym sym) { fake(sym, true); }
    void up(KeySym sym) { fake(sym, false); }
    // Presses the key and lets it go only after `held`, as a person still holding it does.
    void hold(KeySym sym, std::chrono::milliseconds held) {
        const KeyCode code = XKeysymToKeycode(d_, sym);
        XTestFakeKeyEvent(d_, code, True, CurrentTime);
        XSync(d_, False);
        std::this_thread::sleep_for(held);
        XTestFakeKeyEvent(d_, code, False, CurrentTime);
        XSync(d_, False);
    }

  private:
    void fake(KeySym sym, bool press) {
        XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), press ? True : False, CurrentTime);
        XSync(d_, False);
    }
    Display* d_;
};

inline bool saveScreenshot(Display* x, const fs::path& file) {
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
inline std::vector<Rect> panelFrames(Display* x, pid_t pid) {
    std::vector<Rect> out;
    for (Window w : topLevelWindows(x, pid)) {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(x, w, &attrs) && attrs.override_redirect) out.push_back(windowFrame(x, w));
    }
    return out;
}

// Reports a panel of the program the moment the server maps it, for a test that answers a ghost
// as fast as a client watching the screen could (a panel already on the screen counts at once).
class PanelMapWatch {
  public:
    PanelMapWatch(Display* x, pid_t pid) : x_(x), pid_(pid) {
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XSync(x_, False);
    }
    ~PanelMapWatch() {
        XSelectInput(x_, DefaultRootWindow(x_), NoEventMask);
        XSync(x_, True);
    }
    PanelMapWatch(const PanelMapWatch&) = delete;
    PanelMapWatch& operator=(const PanelMapWatch&) = delete;

    bool wait(double seconds) {
        if (!panelFrames(x_, pid_).empty()) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(x_)) {
                XEvent ev;
                XNextEvent(x_, &ev);
                if (ev.type == MapNotify && ev.xmap.override_redirect && windowPid(x_, ev.xmap.window) == pid_)
                    return true;
            }
            pollfd fd{ConnectionNumber(x_), POLLIN, 0};
            ::poll(&fd, 1, 5);
        }
        return false;
    }

  private:
    Display* x_;
    pid_t pid_;
};

// Every window of the process anywhere in the tree (a tray icon lives inside the tray's window).

// What a test on the desktop talks to: the X server, Qt (screenshots) and the accessibility bus.
struct DesktopClients {
    Display* x = nullptr;
    std::unique_ptr<QGuiApplication> qt;
    std::unique_ptr<AtspiDesktop> desktop;

    bool open() {
        x = XOpenDisplay(nullptr);
        if (!x) return false;
        static int argc = 1;
        static char name[] = "velmarin-desktop-test";
        static char* argv[] = {name, nullptr};
        qt = std::make_unique<QGuiApplication>(argc, argv);
        desktop = std::make_unique<AtspiDesktop>();
        return true;
    }
    void close() {
        desktop.reset();
        qt.reset();
        if (x) XCloseDisplay(x);
        x = nullptr;
    }
};

// A private folder for one run of the program (its home, config and data folders).
inline fs::path makeProgramHome() {
    char pattern[] = "/tmp/velmarin-desktop-test.XXXXXX";
    return mkdtemp(pattern) ? fs::path(pattern) : fs::path();
}

inline std::string programLog(const fs::path& home) {
    return readAll(home / "data" / "Velmarin" / "velmarin.log");
}

// A user who accepted the agreement before, with the small model installed or with none (and a
// model hub that cannot be reached: tests download nothing). False when the model is missing.
inline bool prepareProgramHome(const fs::path& home, bool withModel, const fs::path& sharedDir,
                               bool corrections = false) {
    fs::create_directories(home / "config" / "Velmarin");
    std::ofstream defaults(home / "config" / "Velmarin" / "defaults.json");
    defaults << R"({"acceptedEULAVersion":"2026-08-18","surroundingContextNudgeShown":true,)"
             << R"("spellCorrectionEnabled":)" << (corrections ? "true" : "false")
             << R"(,"modelHubBaseURL":"http://127.0.0.1:9/")";
    if (withModel) {
        const fs::path model = sharedDir / "models" / "tiny-llama";
        if (!fs::exists(model / "config.json")) return false;
        const fs::path folder = home / "data" / "Velmarin" / "models" / "velmarin--tiny-llama" / "main";
        fs::create_directories(folder);
        for (const auto& entry : fs::directory_iterator(model))
            fs::copy_file(entry.path(), folder / entry.path().filename());
        defaults << R"(,"activeModelId":"velmarin/tiny-llama")";
    }
    defaults << "}";
    return true;
}

// A benchmark's private home for the program with the small model installed, removed at the end;
// `path()` is empty when it could not be made or the model is missing.
class ModelProgramHome {
  public:
    explicit ModelProgramHome(const fs::path& sharedDir) : path_(makeProgramHome()) {
        if (!path_.empty() && !prepareProgramHome(path_, true, sharedDir)) remove();
    }
    ~ModelProgramHome() { remove(); }
    ModelProgramHome(const ModelProgramHome&) = delete;
    ModelProgramHome& operator=(const ModelProgramHome&) = delete;
    const fs::path& path() const { return path_; }

  private:
    void remove() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
        path_.clear();
    }
    fs::path path_;
};

// Waits until the program's key tap runs and its model reached `state` (bounded); false when it
// did not, or the program ended.
inline bool waitUntilStarted(Program& program, const fs::path& home, const std::string& state, double seconds) {
    if (program.pid() <= 0) return false;
    return waitFor(
        [&] {
            if (!program.running()) return true;
            const std::string log = programLog(home);
            return log.find("model state: " + state) != std::string::npos &&
                   log.find("keyMonitor tap installed = true") != std::string::npos;
        },
        seconds) &&
           program.running();
}

} // namespace corvel::testsupport
