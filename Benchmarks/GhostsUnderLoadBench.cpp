// How many ghosts a loaded machine still shows in each editor: the program itself (a fresh home,
// tiny-llama) over GTK editors on a private X11 desktop while `--load` busy loops run. With
// `--cores LIST` (taskset's form, "0-3") the editors and the loops share those cores alone, so an
// editor is as starved as on a small machine under that load, whatever the size of this one. In every editor the same phrases are typed through the core XTest keyboard, each on a line
// of its own, and a phrase counts when a panel of the program (its ghost) is mapped within
// `--wait` seconds of its last key (and, stricter, within `--soon` seconds: before a user who
// waits for it types on); Esc then takes the ghost away. The editors take turns, the order swapped
// every round, all under the same load. The figures to compare are one editor's counts against
// another's, or one build's against another's, in runs side by side.
//
//   scripts/desktop-session.sh --timeout 900 -- build/Benchmarks/GhostsUnderLoadBench
//       --app build/Sources/CorvelApp/velmarin --shared ../shared
//       [--editors "gedit gnome-text-editor"] [--load 16] [--cores LIST] [--rounds 1] [--wait 5]
//       [--soon 1.5] [--keep-log FILE]
// Qt before the X11 headers, which define names Qt uses.
#include <QGuiApplication>

#include "VelmarinProgram.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kPhrases{
    "thank you very much for your",     "i will send you the",            "please let me know if you",
    "we went for a walk in the",        "it was a long day at the",       "the meeting has been moved to",
    "i hope you are doing",             "she opened the door and",        "can you tell me more about the",
    "we are looking forward to",        "the weather was cold and",       "he picked up the phone and",
    "i would like to thank you for",    "the children were playing in the", "after dinner we sat by the",
    "i am writing to ask about the",    "there was nothing left in the",  "she looked out of the",
    "we will have to wait until the",   "the report is due at the end of the",
};

// "0-3,8" as a set of cores; nothing for an empty or malformed list.
std::optional<cpu_set_t> coreSet(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    bool any = false;
    for (std::string part; std::getline(in, part, ',');) {
        const size_t dash = part.find('-');
        char* end = nullptr;
        const long from = std::strtol(part.c_str(), &end, 10);
        if (end == part.c_str()) return std::nullopt;
        const long to = dash == std::string::npos ? from : std::strtol(part.c_str() + dash + 1, nullptr, 10);
        if (from < 0 || to < from || to >= CPU_SETSIZE) return std::nullopt;
        for (long c = from; c <= to; ++c) CPU_SET(static_cast<int>(c), &set);
        any = true;
    }
    return any ? std::optional(set) : std::nullopt;
}

// Busy loops in `loops` processes (on `cores` when given), each ending by itself after `bound` at
// the latest.
class Load {
  public:
    Load(int loops, const std::optional<cpu_set_t>& cores, std::chrono::seconds bound) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (int i = 0; i < loops; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                if (cores) sched_setaffinity(0, sizeof(cpu_set_t), &*cores);
                volatile unsigned long spin = 0;
                while (std::chrono::steady_clock::now() < deadline)
                    for (int k = 0; k < 100000; ++k) spin = spin + 1;
                _exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

  private:
    std::vector<pid_t> pids_;
};

std::string loadAverage() {
    std::string all = readAll("/proc/loadavg");
    std::istringstream in(all);
    std::string one, five;
    in >> one >> five;
    return one + " " + five;
}

std::vector<std::string> editorCommand(const std::string& editor, const std::string& cores) {
    std::vector<std::string> command;
    if (!cores.empty()) command = {"taskset", "-c", cores};
    command.push_back(editor);
    if (editor == "gedit" || editor == "gnome-text-editor") command.push_back("--standalone");
    if (editor == "mousepad") command.push_back("--disable-server");
    return command;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

} // namespace

int main(int argc, char** argv) {
    std::string app, shared, keepLog, cores, editorList = "gedit gnome-text-editor";
    int loops = 16, rounds = 1;
    double wait = 5, soon = 1.5;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--app") app = argv[++i];
        else if (arg == "--shared") shared = argv[++i];
        else if (arg == "--keep-log") keepLog = argv[++i];
        else if (arg == "--editors") editorList = argv[++i];
        else if (arg == "--load") loops = std::clamp(std::atoi(argv[++i]), 0, 256);
        else if (arg == "--cores") cores = argv[++i];
        else if (arg == "--rounds") rounds = std::clamp(std::atoi(argv[++i]), 1, 20);
        else if (arg == "--wait") wait = std::clamp(std::atof(argv[++i]), 0.5, 60.0);
        else if (arg == "--soon") soon = std::clamp(std::atof(argv[++i]), 0.1, 60.0);
    }
    if (app.empty() || shared.empty() || !inDesktopSession()) {
        std::fprintf(stderr, "usage: GhostsUnderLoadBench --app PATH/velmarin --shared DIR [--editors \"gedit "
                             "gnome-text-editor\"] [--load N] [--cores LIST] [--rounds N] [--wait SECONDS] "
                             "[--soon SECONDS] [--keep-log FILE] (inside scripts/desktop-session.sh)\n");
        return 2;
    }
    const std::optional<cpu_set_t> coreMask = coreSet(cores);
    if (!cores.empty() && !coreMask) {
        std::fprintf(stderr, "GhostsUnderLoadBench: --cores wants a list such as 0-3 or 0,2\n");
        return 2;
    }
    std::vector<std::string> editors;
    {
        std::istringstream in(editorList);
        for (std::string e; in >> e;) editors.push_back(e);
    }
    const ModelProgramHome programHome(shared);
    const fs::path& home = programHome.path();
    if (home.empty()) {
        std::fprintf(stderr, "GhostsUnderLoadBench: no tiny-llama model in %s/models\n", shared.c_str());
        return 1;
    }
    Display* x = XOpenDisplay(nullptr);
    if (!x) return 1;
    // The session's keyring is made and unlocked first: storing the program's personalization key
    // in a new one would wait for a password prompt nobody can answer on this desktop.
    if (std::system("printf velmarin-bench | gnome-keyring-daemon --replace --unlock --components=secrets "
                    "--daemonize >/dev/null 2>&1") != 0)
        std::fprintf(stderr, "GhostsUnderLoadBench: no keyring daemon; the program may wait for a keyring prompt\n");
    Program program(app, home, {"LANG=en_US.UTF-8"});
    if (!waitUntilStarted(program, home, "ready", 180)) {
        const std::string log = programLog(home) + readAll(home / "stderr.txt");
        std::fprintf(stderr, "GhostsUnderLoadBench: the program did not get ready; its log ends:\n%s\n",
                     log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        return 1;
    }
    UserKeyboard user(UserKeyboard::coreDevices);
    if (!user.ready()) return 1;

    std::printf("ghosts under load: %d busy loops%s%s, %zu phrases per editor and round, %d round(s), a ghost "
                "counts within %.1f s\n",
                loops, cores.empty() ? "" : " sharing cores ", cores.c_str(), kPhrases.size(), rounds, wait);
    std::printf("load average before: %s\n", loadAverage().c_str());
    std::map<std::string, int> shown, shownSoon, typed;
    std::map<std::string, size_t> lateLines;
    {
        const Load load(loops, coreMask, std::chrono::seconds(1800));
        std::this_thread::sleep_for(std::chrono::seconds(5));
        for (int round = 0; round < rounds; ++round) {
            std::vector<std::string> order = editors;
            if (round % 2) std::reverse(order.begin(), order.end());
            for (const std::string& editor : order) {
                AppProcess process(editorCommand(editor, cores));
                if (!process.started() ||
                    !waitFor([&] { return !topLevelWindows(x, process.pid()).empty() &&
                                          windowFrame(x, topLevelWindows(x, process.pid()).front()).width > 300; },
                             90)) {
                    std::printf("  %s: no window\n", editor.c_str());
                    continue;
                }
                const Window window = topLevelWindows(x, process.pid()).front();
                XMoveResizeWindow(x, window, 40, 40, 900, 600);
                focusWindow(x, window);
                user.focus(window, windowFrame(x, window));
                std::this_thread::sleep_for(std::chrono::seconds(3));
                const size_t logBefore = programLog(home).size();
                int count = 0, countSoon = 0;
                for (const std::string& phrase : kPhrases) {
                    PanelMapWatch watch(x, static_cast<pid_t>(program.pid()));
                    user.type(phrase + " ");
                    const auto typedAt = std::chrono::steady_clock::now();
                    const bool ghost = watch.wait(wait);
                    count += ghost;
                    countSoon += ghost && std::chrono::duration<double>(std::chrono::steady_clock::now() - typedAt).count() <= soon;
                    user.key(XK_Escape);
                    waitFor([&] { return panelFrames(x, static_cast<pid_t>(program.pid())).empty(); }, 3);
                    user.key(XK_Return);
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                }
                const std::string log = programLog(home);
                const std::string during = log.size() > logBefore ? log.substr(logBefore) : std::string();
                lateLines[editor] += occurrences(during, "did not answer within");
                shown[editor] += count;
                shownSoon[editor] += countSoon;
                typed[editor] += static_cast<int>(kPhrases.size());
                std::printf("  round %d %-18s ghosts %2d of %zu, %2d of them within %.1f s (load average %s)\n",
                            round + 1, editor.c_str(), count, kPhrases.size(), countSoon, soon, loadAverage().c_str());
                std::fflush(stdout);
                process.stop();
            }
        }
    }
    const std::string log = programLog(home);
    if (!keepLog.empty()) std::ofstream(keepLog) << log;
    program.stop();
    XCloseDisplay(x);
    std::printf("ghosts shown, all rounds (within %.1f s / within %.1f s):\n", wait, soon);
    for (const std::string& editor : editors)
        std::printf("  %-18s %3d / %3d of %3d   (apps found late: %zu times)\n", editor.c_str(), shown[editor],
                    shownSoon[editor], typed[editor], lateLines[editor]);
    return 0;
}
