// Helpers for tests that run real apps on a headless X11 desktop started by
// scripts/desktop-session.sh: launching apps as child processes that are always ended, bounded
// waits on real time (the apps run in real time; nothing here can be virtual), and X11 window
// lookups by process.
#pragma once

#include "CoreModel/Geometry.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvel::testsupport {

// True inside scripts/desktop-session.sh (DISPLAY, session bus and accessibility bus are ready).
inline bool inDesktopSession() {
    const char* v = std::getenv("VELMARIN_DESKTOP_SESSION");
    return v && std::string(v) == "1" && std::getenv("DISPLAY");
}

// Polls `condition` every few milliseconds until it holds or `seconds` pass; `between` runs
// before each poll (to deliver the events the condition depends on).
inline bool waitFor(const std::function<bool()>& condition, double seconds,
                    const std::function<void()>& between = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (between) between();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A child process started without a shell; ended (TERM, then KILL after a bounded wait) when
// stopped or destroyed. Its output goes to /dev/null.
class AppProcess {
  public:
    explicit AppProcess(const std::vector<std::string>& argv) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;
    ~AppProcess() { stop(); }

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }

    // Waits (bounded) for the process to end by itself; its exit code, or nothing when it was
    // killed by a signal or is still running (it is then stopped).
    std::optional<int> wait(double seconds) {
        if (pid_ <= 0) return std::nullopt;
        int status = 0;
        std::optional<int> code;
        const bool ended = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        if (!ended) {
            stop();
            return std::nullopt;
        }
        pid_ = 0;
        if (WIFEXITED(status)) code = WEXITSTATUS(status);
        return code;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = 0;
    }

  private:
    pid_t pid_ = 0;
};

// --- X11 windows ----------------------------------------------------------------------------------

inline std::optional<long> windowPid(Display* d, Window w) {
    Atom netWmPid = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, netWmPid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
        Success)
        return std::nullopt;
    std::optional<long> out;
    if (data && count == 1 && format == 32) out = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return out;
}

// The viewable top-level windows of a process, largest first.
inline std::vector<Window> topLevelWindows(Display* d, pid_t pid) {
    std::vector<std::pair<long, Window>> found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return {};
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        if (windowPid(d, children[i]) != pid) continue;
        found.push_back({static_cast<long>(attrs.width) * attrs.height, children[i]});
    }
    if (children) XFree(children);
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<Window> out;
    for (auto& f : found)
        out.push_back(f.second);
    return out;
}

// Every viewable window of the process anywhere in the tree (a tray icon lives inside the tray's
// window; under a window manager the top-level windows sit inside its frames).
inline void windowsOf(Display* x, Window parent, pid_t pid, std::vector<Window>& out) {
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

// True once a window manager announces itself on the root window.
inline bool windowManagerRuns(Display* d) {
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success &&
                       count == 1;
    if (data) XFree(data);
    return found;
}

inline Rect windowFrame(Display* d, Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, w, &attrs)) return {};
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    return Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attrs.width),
                static_cast<double>(attrs.height)};
}

// Raises the window and gives it the keyboard focus (there is no window manager to do it).
inline void focusWindow(Display* d, Window w) {
    XRaiseWindow(d, w);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XSync(d, False);
}

} // namespace corvel::testsupport
