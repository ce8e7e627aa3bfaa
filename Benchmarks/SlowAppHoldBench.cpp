// How late the keys typed right after an accepted word reach a slow app: the program itself (a
// fresh home, tiny-llama, the debug log on) over a GTK 3 text view that takes 30-200 ms over every
// key (Benchmarks/slow-field-app.py) on a private X11 desktop. Words are typed through a second
// XInput master's XTest keyboard; after each one, once the ghost had time to come, Tab and then two
// letters 40 ms apart. What the user sees: from the moment a letter is sent to the moment the app
// receives it (both on the monotonic clock), and for the first letter after an accepted word the
// time from the app's receipt of the word's last letter to its receipt of the letter, less the
// app's own time over that last letter (the wait the program adds after the word).
//
//   scripts/desktop-session.sh --timeout 300 -- build/Benchmarks/SlowAppHoldBench
//       --app build/Sources/CorvelApp/velmarin --shared ../shared [--rounds N] [--keep-log FILE]
// Qt before the X11 headers, which define names Qt uses.
#include <QGuiApplication>

#include "TypingScript.hpp"
#include "VelmarinProgram.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

// The server's time now: a property change on a window of ours comes back stamped with it.
Time serverTime(Display* d, Window w) {
    static const Atom stamp = XInternAtom(d, "VELMARIN_BENCH_STAMP", False);
    XChangeProperty(d, w, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    XWindowEvent(d, w, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

struct Press {
    Time time = 0;
    std::string key;
    double receivedMs = 0; // monotonic clock
    double pauseMs = 0;    // the app's own time over the key
};

std::vector<Press> appLog(const fs::path& file) {
    std::vector<Press> out;
    std::istringstream in(readAll(file));
    Press p;
    while (in >> p.time >> p.key >> p.receivedMs >> p.pauseMs) out.push_back(p);
    return out;
}

double monotonicMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

int main(int argc, char** argv) {
    std::string app, shared, keepLog;
    int rounds = 16;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--app") app = argv[++i];
        else if (arg == "--shared") shared = argv[++i];
        else if (arg == "--keep-log") keepLog = argv[++i];
        else if (arg == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));
    }
    if (app.empty() || shared.empty() || !inDesktopSession()) {
        std::fprintf(stderr, "usage: SlowAppHoldBench --app PATH/velmarin --shared DIR [--rounds N] [--keep-log FILE] "
                             "(inside scripts/desktop-session.sh)\n");
        return 2;
    }
    const ModelProgramHome programHome(shared);
    const fs::path& home = programHome.path();
    if (home.empty()) {
        std::fprintf(stderr, "SlowAppHoldBench: no tiny-llama model in %s/models\n", shared.c_str());
        return 1;
    }
    Display* x = XOpenDisplay(nullptr);
    if (!x) return 1;
    const fs::path keys = home / "slow-app-keys.txt";
    // Debian's own Python, which has the GTK bindings (a Python of pyenv or a venv first in PATH has not).
    AppProcess field({"/usr/bin/python3", std::string(VELMARIN_SOURCE_DIR) + "/Benchmarks/slow-field-app.py", keys.string()});
    if (!field.started() || !waitFor([&] { return !topLevelWindows(x, field.pid()).empty(); }, 60)) {
        std::fprintf(stderr, "SlowAppHoldBench: the slow app did not start (python3-gi, gir1.2-gtk-3.0)\n");
        return 1;
    }
    const Window window = topLevelWindows(x, field.pid()).front();
    XMoveResizeWindow(x, window, 40, 40, 900, 420);
    Window stampWindow = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x, stampWindow, PropertyChangeMask);
    XSync(x, False);

    // The session's keyring is made and unlocked first: storing the program's personalization key
    // in a new one would wait for a password prompt nobody can answer on this desktop.
    if (std::system("printf velmarin-bench | gnome-keyring-daemon --replace --unlock --components=secrets "
                    "--daemonize >/dev/null 2>&1") != 0)
        std::fprintf(stderr, "SlowAppHoldBench: no keyring daemon; the program may wait for a keyring prompt\n");
    Program program(app, home);
    if (!waitUntilStarted(program, home, "ready", 180)) {
        const std::string log = programLog(home) + readAll(home / "stderr.txt");
        std::fprintf(stderr, "SlowAppHoldBench: the program did not get ready (model and key tap); its log ends:\n%s\n",
                     log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        return 1;
    }
    UserKeyboard user;
    if (!user.ready()) return 1;
    focusWindow(x, window);
    user.focus(window, windowFrame(x, window));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));

    // Each round: a word and its space, time for the slow app and the ghost, Tab, two letters.
    std::vector<Time> letterPressed, tabPressed;
    std::vector<double> letterSentMs, tabSentMs;
    const std::vector<KeySym> letters{XK_z, XK_q};
    for (int r = 0; r < rounds; ++r) {
        const std::string& word = bench::kWords[static_cast<size_t>(r) % bench::kWords.size()];
        for (char c : word) {
            user.key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), std::isupper(c));
            std::this_thread::sleep_for(std::chrono::duration<double>(bench::kKeyInterval));
        }
        user.key(XK_space);
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        tabSentMs.push_back(monotonicMs());
        user.key(XK_Tab);
        tabPressed.push_back(serverTime(x, stampWindow));
        for (KeySym letter : letters) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            letterSentMs.push_back(monotonicMs());
            user.key(letter);
            letterPressed.push_back(serverTime(x, stampWindow));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        user.key(XK_space);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string log = programLog(home);
    if (!keepLog.empty()) std::ofstream(keepLog) << log;
    program.stop();
    XCloseDisplay(x);

    // Each letter is the first press of its key the app received at or after it was pressed (the
    // stamp comes a moment after the press).
    const std::vector<Press> received = appLog(keys);
    std::vector<double> delays, sentToReceived, firstSentToReceived, afterWord, afterWordWithApp;
    int tabsReachingTheApp = 0;
    for (size_t i = 0; i < letterPressed.size(); ++i) {
        const size_t round = i / 2;
        // A round whose Tab reached the app accepted nothing: its letters were never held.
        const Time tabFrom = tabPressed[round] > 20 ? tabPressed[round] - 20 : 0;
        const Time tabTo = round + 1 < tabPressed.size() ? tabPressed[round + 1] - 20 : ~Time(0);
        const bool tabToApp = std::any_of(received.begin(), received.end(), [&](const Press& p) {
            return p.key == "Tab" && p.time >= tabFrom && p.time < tabTo;
        });
        if (i % 2 == 0) tabsReachingTheApp += tabToApp;
        if (tabToApp) continue;
        const std::string name = i % 2 == 0 ? "z" : "q";
        const Time pressed = letterPressed[i] > 20 ? letterPressed[i] - 20 : 0;
        const auto got = std::find_if(received.begin(), received.end(),
                                      [&](const Press& p) { return p.key == name && p.time >= pressed; });
        if (got == received.end()) continue;
        delays.push_back(std::max(0.0, static_cast<double>(got->time) - static_cast<double>(letterPressed[i])));
        sentToReceived.push_back(got->receivedMs - letterSentMs[i]);
        if (i % 2 != 0) continue;
        firstSentToReceived.push_back(got->receivedMs - letterSentMs[i]);
        // The accepted word's last letter: the last key the app received after the Tab was sent
        // and before this letter.
        const Press* last = nullptr;
        for (auto p = received.begin(); p != got; ++p)
            if (p->receivedMs >= tabSentMs[round]) last = &*p;
        if (!last) continue;
        afterWordWithApp.push_back(got->receivedMs - last->receivedMs);
        afterWord.push_back(std::max(0.0, got->receivedMs - (last->receivedMs + last->pauseMs)));
    }
    size_t accepted = 0;
    for (size_t at = 0; (at = log.find("accept: next word", at)) != std::string::npos; ++at) ++accepted;
    std::printf("slow app hold (GTK 3 text view, 30-200 ms a key, velmarin, tiny-llama): rounds=%d accepted=%zu "
                "tabs-to-app=%d letters=%zu found=%zu\n",
                rounds, accepted, tabsReachingTheApp, letterPressed.size(), delays.size());
    std::printf("  key delay after Tab  p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms\n", percentile(delays, 0.5),
                percentile(delays, 0.9), percentile(delays, 1.0));
    auto line = [](const char* what, const std::vector<double>& v) {
        std::printf("  %-38s p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms  (n=%zu)\n", what, percentile(v, 0.5),
                    percentile(v, 0.9), percentile(v, 1.0), v.size());
    };
    line("letter sent -> received", sentToReceived);
    line("first letter sent -> received", firstSentToReceived);
    line("word's last letter -> first letter", afterWordWithApp);
    line("  of which beyond the app's own time", afterWord);
    return delays.empty() ? 1 : 0;
}
