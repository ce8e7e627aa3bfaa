// Keystroke-to-ghost latency on a real desktop: the program itself (a fresh home, tiny-llama
// installed as its active model, the debug log on) over Mousepad on a private X11 desktop. The
// same sentence as CoordinatorLatencyBench is typed key by key, 120 ms apart, through a second
// XInput master's XTest keyboard, with a pause after each word's space. For every word it reports
// the time from sending the space to the ghost's first paint, split into stages by the program's
// "latency:" marks (CLOCK_MONOTONIC milliseconds, the clock this driver reads too):
//
//   key report   the key sent -> the coordinator handles its report (keyTap: the raw event arrived)
//   key handling the report -> the delayed pass is scheduled (what the coordinator does with a key)
//   delay        that -> the pass starts (the balanced delay)
//   field read   the pass's read of the field (with the re-reads of the catch-up gate, if any)
//   pass         the read -> the model request (the gates, the prompt)
//   model        the request -> the first streamed answer reaches the main queue
//   re-read      the answer -> the re-read of the field before it is shown
//   show         the re-read -> the overlay is told to show the ghost
//   draw         that -> the ghost window paints
//
// Run inside scripts/desktop-session.sh with the editor as an --app or --early-app (Kate, a Qt 5
// app, must start before the accessibility bus), Benchmarks/real-road.sh does; Firefox is started
// here, on a local page whose text area holds the document, with a private profile.
//   RealRoadBench --app build/Sources/CorvelApp/velmarin --shared ../shared
//                 [--editor mousepad|kate|firefox]   (default mousepad; the caret goes to the end of
//                                                     the text the editor opened)
//                 [--document FILE]   (Firefox: the text area's text; the others open it themselves)
//                 [--label TEXT]      (names the run in the report)
//                 [--keep-log FILE]   (a copy of the program's debug log: lengths and times only)
// Qt before the X11 headers, which define names Qt uses.
#include <QGuiApplication>
#include <QImage>

#include "FirefoxPage.hpp"
#include "TypingScript.hpp"
#include "VelmarinProgram.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

using bench::kKeyInterval;
using bench::kWordPause;
using bench::kWords;

double monotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + now.tv_nsec / 1e6;
}

struct Mark {
    std::string stage;
    double t = 0;
};

// The "latency: <stage> t=<ms>" lines of the program's debug log, in order.
std::vector<Mark> marks(const std::string& log) {
    std::vector<Mark> out;
    std::istringstream in(log);
    std::string line;
    const std::string tag = "[Velmarin] latency: ";
    while (std::getline(in, line)) {
        if (line.rfind(tag, 0) != 0) continue;
        const size_t space = line.find(" t=", tag.size());
        if (space == std::string::npos) continue;
        out.push_back({line.substr(tag.size(), space - tag.size()), std::atof(line.c_str() + space + 3)});
    }
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

} // namespace

int main(int argc, char** argv) {
    std::string app, shared, keepLog, editorName = "mousepad", document, label;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--app") app = argv[++i];
        else if (arg == "--shared") shared = argv[++i];
        else if (arg == "--keep-log") keepLog = argv[++i];
        else if (arg == "--editor") editorName = argv[++i];
        else if (arg == "--document") document = argv[++i];
        else if (arg == "--label") label = argv[++i];
    }
    const bool browser = editorName == "firefox";
    if (app.empty() || shared.empty() || (editorName != "mousepad" && editorName != "kate" && !browser)) {
        std::fprintf(stderr, "usage: RealRoadBench --app PATH/velmarin --shared DIR (holding models/tiny-llama) "
                             "[--editor mousepad|kate|firefox] [--document FILE] [--label TEXT] [--keep-log FILE] "
                             "(inside scripts/desktop-session.sh with the editor)\n");
        return 2;
    }
    if (label.empty()) label = editorName;
    if (!inDesktopSession()) {
        std::fprintf(stderr, "RealRoadBench: run it inside scripts/desktop-session.sh\n");
        return 2;
    }
    const ModelProgramHome programHome(shared);
    const fs::path& home = programHome.path();
    if (home.empty()) {
        std::fprintf(stderr, "RealRoadBench: no tiny-llama model in %s/models\n", shared.c_str());
        return 1;
    }
    const fs::path logFile = home / "data" / "Velmarin" / "velmarin.log";

    Display* x = XOpenDisplay(nullptr);
    if (!x) return 1;
    pid_t editorPid = 0;
    std::unique_ptr<AppProcess> firefox;
    if (browser) {
        firefox = std::make_unique<AppProcess>(firefoxOnPage(home / "firefox", textAreaPage(readAll(document))));
        editorPid = firefox->pid();
    } else if (const char* pids = std::getenv("VELMARIN_APP_PIDS")) {
        std::istringstream in(pids);
        std::string p;
        while (in >> p)
            if (readAll("/proc/" + p + "/comm").rfind(editorName, 0) == 0) editorPid = static_cast<pid_t>(std::stol(p));
    }
    if (editorPid == 0 || !waitFor([&] { return !topLevelWindows(x, editorPid).empty(); }, 60)) {
        std::fprintf(stderr, "RealRoadBench: no %s window (start Mousepad with --app \"mousepad --disable-server\", "
                             "Kate with --early-app \"kate -n FILE\")\n", editorName.c_str());
        return 1;
    }
    const Window editor = topLevelWindows(x, editorPid).front();
    XMoveResizeWindow(x, editor, 40, 40, 900, 420);
    XSync(x, False);
    if (!browser) {
        // The caret to the end of the document the editor opened (the page puts it there itself).
        focusWindow(x, editor);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const KeyCode control = XKeysymToKeycode(x, XK_Control_L), end = XKeysymToKeycode(x, XK_End);
        XTestFakeKeyEvent(x, control, True, CurrentTime);
        XTestFakeKeyEvent(x, end, True, CurrentTime);
        XTestFakeKeyEvent(x, end, False, CurrentTime);
        XTestFakeKeyEvent(x, control, False, CurrentTime);
        XSync(x, False);
    }

    // The program, in its own folders, with the debug log (and so its timing marks) on.
    Program program(app, home);
    if (!waitUntilStarted(program, home, "ready", 90)) {
        std::fprintf(stderr, "RealRoadBench: the program did not get ready (model and key tap)\n");
        return 1;
    }

    UserKeyboard user;
    if (!user.ready()) return 1;
    focusWindow(x, editor);
    user.focus(editor, windowFrame(x, editor));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The typing script; the time each word's space was sent.
    std::vector<double> spaceSent;
    for (const std::string& word : kWords) {
        for (char c : word) {
            user.key(XStringToKeysym(std::string(1, static_cast<char>(std::tolower(c))).c_str()), std::isupper(c));
            std::this_thread::sleep_for(std::chrono::duration<double>(kKeyInterval));
        }
        spaceSent.push_back(monotonicMs());
        user.key(XK_space);
        std::this_thread::sleep_for(std::chrono::duration<double>(kWordPause));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.stop();
    firefox.reset();
    XCloseDisplay(x);

    // Each word's window: from its space to the next word's first key (at least the pause).
    const std::vector<Mark> all = marks(readAll(logFile));
    if (!keepLog.empty()) {
        std::error_code ec;
        fs::copy_file(logFile, keepLog, fs::copy_options::overwrite_existing, ec);
    }
    const std::vector<std::string> stages{"key report", "key handling", "delay", "field read", "pass", "model",
                                          "re-read",    "show",  "draw",       "key to ghost"};
    std::map<std::string, std::vector<double>> figures;
    std::vector<double> keyTap, catchUps;
    int withGhost = 0;
    for (size_t w = 0; w < spaceSent.size(); ++w) {
        const double from = spaceSent[w], to = from + kWordPause * 1000;
        auto next = [&](const std::string& stage, double after) -> std::optional<double> {
            for (const Mark& m : all)
                if (m.stage == stage && m.t >= after && m.t < to) return m.t;
            return std::nullopt;
        };
        // The last pass of the word that got as far as a request is the one whose answer shows.
        auto key = next("key", from);
        const std::optional<double> debounce = next("debounce", key.value_or(to));
        auto tap = next("keyTap", from);
        auto show = next("show", from);
        if (!key || !show) continue;
        auto drawn = next("drawn", *show);
        std::optional<double> request, pass, read;
        for (const Mark& m : all)
            if (m.stage == "request" && m.t >= *key && m.t < *show) request = m.t;
        if (!request || !drawn) continue;
        for (const Mark& m : all) {
            if (m.t < *key || m.t > *request) continue;
            if (m.stage == "pass" && !pass) pass = m.t;
            if (m.stage == "read") read = m.t;
        }
        auto partial = next("partial", *request);
        auto reread = partial ? next("reread", *partial) : std::nullopt;
        if (!debounce || !pass || !read || !partial || !reread || *reread > *show) continue;
        int retries = 0;
        for (const Mark& m : all)
            if (m.stage == "catchUp" && m.t >= *pass && m.t <= *request) ++retries;
        ++withGhost;
        if (tap) keyTap.push_back(*tap - from);
        catchUps.push_back(retries);
        figures["key report"].push_back(*key - from);
        figures["key handling"].push_back(*debounce - *key);
        figures["delay"].push_back(*pass - *debounce);
        figures["field read"].push_back(*read - *pass);
        figures["pass"].push_back(*request - *read);
        figures["model"].push_back(*partial - *request);
        figures["re-read"].push_back(*reread - *partial);
        figures["show"].push_back(*show - *reread);
        figures["draw"].push_back(*drawn - *show);
        figures["key to ghost"].push_back(*drawn - from);
    }
    std::printf("real road (%s, velmarin, tiny-llama, balanced delay): words=%zu with-ghost=%d\n", label.c_str(),
                spaceSent.size(), withGhost);
    for (const std::string& s : stages)
        std::printf("  %-13s p50 %7.1f ms  p90 %7.1f ms\n", s.c_str(), percentile(figures[s], 0.5),
                    percentile(figures[s], 0.9));
    std::printf("  (raw key event reached the app: p50 %.1f ms; catch-up re-reads per pass: p50 %.0f, max %.0f)\n",
                percentile(keyTap, 0.5), percentile(catchUps, 0.5), percentile(catchUps, 1.0));
    // One line for scripts: the run's label and its key-to-ghost median.
    std::printf("key-to-ghost %s p50 %.1f\n", label.c_str(), percentile(figures["key to ghost"], 0.5));
    return withGhost > 0 ? 0 : 1;
}
