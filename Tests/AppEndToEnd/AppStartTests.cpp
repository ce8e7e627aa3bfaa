// Velmarin's start on a private headless desktop in situations of ordinary machines: the desktop
// keyring (GNOME Keyring's own daemon, with its password prompter activatable on the session bus)
// with no keyring yet, a locked one and an unlocked one; a session without a runtime folder of
// the user's own; a support folder on a read-only file system; a setup left at its first page,
// walked with the keyboard and run again. The program starts with an agreement accepted earlier
// and no model unless a test says otherwise (temporary home, config and data folders).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "Keyring/LibsecretStore.hpp"
#include "Personalization/Personalizer.hpp"
#include "RunProgram.hpp"
#include "Support/Text.hpp"
#include "VelmarinProgram.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <filesystem>
#include <fstream>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double startSeconds = 60;
// A start that does not wait on the keyring takes a few seconds here; one that waits on a prompt
// never gets there. Generous for a loaded machine.
constexpr double readySeconds = 20;
constexpr const char* prompterName = "org.gnome.keyring.SystemPrompter";

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool busNameOwned(const std::string& name) {
    const auto out = runProgram({"dbus-send", "--session", "--print-reply=literal", "--reply-timeout=5000",
                                 "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus.NameHasOwner", "string:" + name});
    return out && out->find("true") != std::string::npos;
}

// Windows anywhere in the tree that belong to the keyring's prompter (by class or by process).
void prompterWindows(Display* x, Window parent, std::vector<Window>& out) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x, parent, &root, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        bool prompter = false;
        XClassHint hint{};
        if (XGetClassHint(x, children[i], &hint)) {
            prompter = (hint.res_name && std::string(hint.res_name) == "gcr-prompter") ||
                       (hint.res_class && std::string(hint.res_class) == "Gcr-prompter");
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        if (const auto pid = windowPid(x, children[i]))
            prompter = prompter || readAll("/proc/" + std::to_string(*pid) + "/comm").rfind("gcr-prompter", 0) == 0;
        if (prompter) out.push_back(children[i]);
        prompterWindows(x, children[i], out);
    }
    if (children) XFree(children);
}

// GNOME Keyring's daemon with its keyrings in `folder`, on the session bus; ended when destroyed.
class KeyringDaemon {
  public:
    // With a password, the login keyring is unlocked with it (made when missing).
    KeyringDaemon(const fs::path& folder, const std::optional<std::string>& password) {
        fs::create_directories(folder / "data");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("HOME=", 0) != 0 && v.rfind("XDG_DATA_HOME=", 0) != 0) env.push_back(v);
        }
        env.push_back("HOME=" + folder.string());
        env.push_back("XDG_DATA_HOME=" + (folder / "data").string());
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args{"/usr/bin/gnome-keyring-daemon"};
        if (password) args.insert(args.end(), {"--foreground", "--components=secrets", "--unlock"});
        else args.insert(args.end(), {"--start", "--foreground", "--components=secrets"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        const std::string log = (folder / "daemon.log").string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        if (password) {
            [[maybe_unused]] const ssize_t written = ::write(input[1], password->data(), password->size());
        }
        ::close(input[1]);
        if (pid_ > 0) ready_ = waitFor([] { return busNameOwned("org.freedesktop.secrets"); }, 30);
    }
    ~KeyringDaemon() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        waitFor([] { return !busNameOwned("org.freedesktop.secrets"); }, 10);
    }
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = 0;
    bool ready_ = false;
};

// Turns the desktop's accessibility switch (the one the setup's permission page waits for).
bool setAccessibility(bool on) {
    return runProgram({"dbus-send", "--session", "--print-reply=literal", "--reply-timeout=5000",
                       "--dest=org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set",
                       "string:org.a11y.Status", "string:IsEnabled",
                       std::string("variant:boolean:") + (on ? "true" : "false")})
        .has_value();
}

// The element of the program's windows that has the keyboard focus (none when no element has it)
// and what it is, as "role title".
// The first element below the app (depth first) that `wanted` takes, with its role and title.
std::pair<ElementRef, std::string> firstElement(const ElementRef& app,
                                                const std::function<bool(const ElementRef&, const std::string&)>& wanted) {
    std::pair<ElementRef, std::string> found;
    std::function<void(const ElementRef&, int)> walk = [&](const ElementRef& e, int depth) {
        if (found.first || depth > 30) return;
        if (depth > 0) {
            const AttributeAnswer role = e->attribute("AXRole");
            const AttributeAnswer title = e->attribute("AXTitle");
            const std::string what = (role.value.string() ? *role.value.string() : std::string("?")) + " " +
                                     (title.value.string() ? *title.value.string() : std::string());
            if (wanted(e, what)) {
                found = {e, what};
                return;
            }
        }
        if (const auto list = e->attribute("AXChildren").value.elements())
            for (const ElementRef& c : *list)
                walk(c, depth + 1);
    };
    walk(app, 0);
    return found;
}

std::pair<ElementRef, std::string> focusedElement(const ElementRef& app) {
    return firstElement(app, [](const ElementRef& e, const std::string&) {
        return e->attribute("AXFocused").value.boolean().value_or(false);
    });
}

// Whether the app shows a control of that role and title (such as "AXButton Back").
bool showsControl(const ElementRef& app, const std::string& control) {
    return firstElement(app, [&](const ElementRef&, const std::string& what) { return what == control; }).first != nullptr;
}

// True when the X keyboard focus is on a window of the process (or inside one).
bool keyboardFocusIn(Display* x, pid_t pid) {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(x, &w, &revert);
    while (w != None && w != PointerRoot && w != DefaultRootWindow(x)) {
        if (windowPid(x, w) == pid) return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x, w, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        w = parent;
    }
    return false;
}

std::optional<std::string> keyInKeyring() {
    return LibsecretStore().read(Personalizer::secretService, Personalizer::secretAccount);
}

} // namespace

class AppStart : public ::testing::Test {
  protected:
    fs::path home;
    fs::path keyrings;
    fs::path artifacts = std::getenv("VELMARIN_E2E_ARTIFACTS") ? std::getenv("VELMARIN_E2E_ARTIFACTS")
                                                               : VELMARIN_ARTIFACTS;
    DesktopClients clients;
    Display* x = nullptr;

    void SetUp() override {
        if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
        home = makeProgramHome();
        ASSERT_FALSE(home.empty());
        keyrings = home / "keyrings";
        ASSERT_TRUE(prepareProgramHome(home, false, VELMARIN_SHARED_DIR));
        ASSERT_TRUE(clients.open());
        x = clients.x;
        fs::create_directories(artifacts);
    }

    void TearDown() override {
        clients.close();
        if (home.empty()) return;
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::error_code ec;
        fs::copy_file(home / "data" / "Velmarin" / "velmarin.log", artifacts / (name + "-velmarin.log"),
                      fs::copy_options::overwrite_existing, ec);
        fs::copy_file(home / "stderr.txt", artifacts / (name + "-stderr.txt"), fs::copy_options::overwrite_existing, ec);
        fs::copy_file(keyrings / "daemon.log", artifacts / (name + "-keyring.log"), fs::copy_options::overwrite_existing,
                      ec);
        fs::remove_all(home, ec);
    }

    std::string log() { return programLog(home); }

    // Waits until the program's key tap runs and its model load ended (there is no model), as
    // the part of its log from `from` on tells; false when it did not, or the program ended.
    bool waitUntilReady(Program& program, size_t from, double seconds) {
        return program.pid() > 0 && waitFor(
                                        [&] {
                                            if (!program.running()) return true;
                                            const std::string run = log().substr(std::min(from, log().size()));
                                            return run.find("model state: failed: ") != std::string::npos &&
                                                   run.find("keyMonitor tap installed = true") != std::string::npos;
                                        },
                                        seconds) &&
               program.running();
    }

    // The prompter's windows now on the screen, and whether it runs on the bus at all.
    void expectNoKeyringPrompt(const std::string& when) {
        std::vector<Window> windows;
        prompterWindows(x, DefaultRootWindow(x), windows);
        EXPECT_TRUE(windows.empty()) << when << ": the keyring's prompt is on the screen";
        EXPECT_FALSE(busNameOwned(prompterName)) << when << ": the keyring started its prompter";
    }

    // Starts the program over the running keyring: it gets ready without any keyring window,
    // keeps none open, and SIGTERM ends it at once. The program's log of that run.
    std::string startWithoutAPrompt(const std::string& label) {
        const size_t logBefore = log().size();
        const auto started = std::chrono::steady_clock::now();
        Program program(programPath(), home);
        const bool ready = waitUntilReady(program, logBefore, readySeconds);
        const double readyAfter = secondsSince(started);
        saveScreenshot(x, artifacts / (label + ".png"));
        EXPECT_TRUE(ready) << label << ": not ready after " << readySeconds << " s\n" << log();
        std::printf("[ measure  ] %s: ready after %.2f s\n", label.c_str(), readyAfter);
        expectNoKeyringPrompt(label);
        // What the keyring does later is not waited for either.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        expectNoKeyringPrompt(label + ", a second later");
        const auto stopping = std::chrono::steady_clock::now();
        const std::optional<int> status = program.stop();
        const double stoppedAfter = secondsSince(stopping);
        std::printf("[ measure  ] %s: ended %.2f s after SIGTERM\n", label.c_str(), stoppedAfter);
        // Program::stop() waits 5 s before it kills; a program stuck on the keyring never ends.
        EXPECT_EQ(status, 0) << label << ": SIGTERM did not end the program";
        return log().substr(logBefore);
    }
};

// No keyring yet (a first login, an automatic login): storing into it would open "Choose
// password for new keyring".
TEST_F(AppStart, WithoutAKeyringYetTheStartAsksNothingAndWaitsForNothing) {
    KeyringDaemon daemon(keyrings, std::nullopt);
    ASSERT_TRUE(daemon.ready()) << readAll(keyrings / "daemon.log");
    const std::string run = startWithoutAPrompt("keyring-none");
    EXPECT_NE(run.find("feedback key lasts for this run"), std::string::npos) << run;
    EXPECT_FALSE(fs::exists(keyrings / "data" / "keyrings" / "login.keyring")) << "a keyring was made";
}

// An unlocked login keyring keeps the key: stored by the first start, read back by the second.
// Locked (as after an automatic login), the item is neither read nor unlocked: reading it would
// open "Unlock login keyring".
TEST_F(AppStart, AnUnlockedKeyringKeepsTheKeyAndALockedOneIsNeverAskedToUnlock) {
    std::string key;
    {
        KeyringDaemon daemon(keyrings, std::string("keyring password"));
        ASSERT_TRUE(daemon.ready()) << readAll(keyrings / "daemon.log");
        const std::string first = startWithoutAPrompt("keyring-unlocked-first");
        EXPECT_NE(first.find("feedback key stored in the keyring"), std::string::npos) << first;
        const auto stored = keyInKeyring();
        ASSERT_TRUE(stored) << "no key in the keyring";
        EXPECT_EQ(stored->size(), Personalizer::secretLength);
        key = *stored;

        const std::string second = startWithoutAPrompt("keyring-unlocked-second");
        EXPECT_NE(second.find("feedback key read from the keyring"), std::string::npos) << second;
        EXPECT_EQ(second.find("feedback key stored"), std::string::npos) << "stored again";
        EXPECT_EQ(keyInKeyring(), key) << "the key changed";
    }
    ASSERT_TRUE(fs::exists(keyrings / "data" / "keyrings" / "login.keyring"));
    KeyringDaemon locked(keyrings, std::nullopt);
    ASSERT_TRUE(locked.ready()) << readAll(keyrings / "daemon.log");
    EXPECT_EQ(keyInKeyring(), std::nullopt) << "the keyring is not locked";
    const std::string run = startWithoutAPrompt("keyring-locked");
    EXPECT_NE(run.find("feedback key lasts for this run"), std::string::npos) << run;
}

// Without a runtime folder of the user's own, a second start still finds the first, hands over
// and ends.
TEST_F(AppStart, TwoStartsWithoutAUsableRuntimeFolderEndAsOne) {
    const fs::path theirs = home / "their-runtime";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    struct Case {
        std::string name;
        std::vector<std::string> extraEnv;
    };
    std::vector<Case> cases = {{"XDG_RUNTIME_DIR unset", {}},
                               {"XDG_RUNTIME_DIR missing", {"XDG_RUNTIME_DIR=" + (home / "no-such").string()}}};
    // Another user's folder: only root can make one.
    if (::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0)
        cases.push_back({"XDG_RUNTIME_DIR of another user", {"XDG_RUNTIME_DIR=" + theirs.string()}});
    for (const auto& c : cases) {
        const size_t logBefore = log().size();
        Program first(programPath(), home, c.extraEnv, {"XDG_RUNTIME_DIR"});
        ASSERT_TRUE(waitUntilReady(first, logBefore, startSeconds))
            << c.name << "\n" << log().substr(logBefore) << readAll(home / "stderr.txt");
        Program second(programPath(), home, c.extraEnv, {"XDG_RUNTIME_DIR"});
        ASSERT_GT(second.pid(), 0);
        EXPECT_TRUE(waitFor([&] { return !second.running(); }, 20)) << c.name << ": the second start keeps running";
        EXPECT_EQ(second.stop(), 0) << c.name << ": " << readAll(home / "stderr.txt");
        EXPECT_NE(readAll(home / "stderr.txt").find("already running"), std::string::npos)
            << c.name << ": " << readAll(home / "stderr.txt");
        EXPECT_TRUE(first.running()) << c.name;
        EXPECT_EQ(first.stop(), 0) << c.name;
    }
}

// Ended by a signal a session sends (SIGTERM at a logout, SIGHUP from a closed terminal or an
// ended session, SIGINT from Ctrl+C), the program shuts down in order at once: it writes the
// store of learned sentences on the way out and ends with status 0, not killed by the signal.
TEST_F(AppStart, EachQuitSignalEndsTheProgramInOrderAndTheStoreIsWritten) {
    const fs::path store = home / "data" / "Velmarin" / "personalization.json";
    for (const auto& [name, signal] : {std::pair{"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}}) {
        std::error_code ec;
        fs::remove(store, ec);
        const size_t logBefore = log().size();
        Program program(programPath(), home);
        ASSERT_TRUE(waitUntilReady(program, logBefore, startSeconds))
            << name << "\n" << log().substr(std::min(logBefore, log().size())) << readAll(home / "stderr.txt");
        ASSERT_FALSE(fs::exists(store)) << name << ": the store was written before the signal";
        const auto stopping = std::chrono::steady_clock::now();
        // Program::stop() kills the program when it has not ended 5 s after the signal.
        EXPECT_EQ(program.stop(signal), 0) << name << ": the program did not end by itself with status 0";
        std::printf("[ measure  ] %s: ended %.2f s after the signal\n", name, secondsSince(stopping));
        EXPECT_TRUE(fs::exists(store)) << name << ": the store was not written on the way out";
        EXPECT_NE(log().substr(logBefore).find("app: quit"), std::string::npos) << name;
    }
}

// The program's windows titled `title` anywhere in the tree (a window manager puts them into
// frames of its own).
void windowsTitled(Display* x, Window parent, pid_t pid, const std::string& title, std::vector<Window>& out) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(x, parent, &root, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs;
        char* name = nullptr;
        if (XGetWindowAttributes(x, children[i], &attrs) && attrs.map_state == IsViewable &&
            windowPid(x, children[i]) == pid && XFetchName(x, children[i], &name) && name) {
            if (title == name) out.push_back(children[i]);
        }
        if (name) XFree(name);
        windowsTitled(x, children[i], pid, title, out);
    }
    if (children) XFree(children);
}

// A start-up window of the program: the first top-level window it shows, by its X title; its
// text as the accessibility bus gives it.
struct StartWindow {
    std::string title;
    std::string text;
};

// Starts the program in a mount namespace of its own where `folder` is mounted read-only, as on a
// read-only file system (root writes where the modes say no, a read-only mount stops it too).
std::string readOnlyWrapper(const fs::path& home, const fs::path& folder) {
    const fs::path wrapper = home / "read-only.sh";
    std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --map-root-user --mount sh -c 'mount --bind \"$0\" \"$0\" && "
                              "mount -o remount,bind,ro \"$0\" && exec \"$1\"' '"
                           << folder.string() << "' '" << programPath() << "'\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    return wrapper.string();
}

// The first window the program shows: the alert (X title "Velmarin") or the agreement; its text
// once the alert's title is on the bus. An empty title when none appeared.
StartWindow firstWindow(DesktopClients& clients, Program& program, const fs::path& screenshot) {
    StartWindow shown;
    waitFor(
        [&] {
            if (!program.running()) return true;
            for (const char* title : {"Velmarin", "Velmarin License Agreement"}) {
                std::vector<Window> windows;
                windowsTitled(clients.x, DefaultRootWindow(clients.x), program.pid(), title, windows);
                if (!windows.empty()) shown.title = title;
            }
            return !shown.title.empty();
        },
        startSeconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    saveScreenshot(clients.x, screenshot);
    if (shown.title.empty()) return shown;
    ElementRef app;
    waitFor([&] { return static_cast<bool>(app = clients.desktop->applicationElement(program.pid())); }, 10,
            [&] { clients.desktop->pumpEvents(); });
    if (!app) return shown;
    std::function<void(const ElementRef&, int)> walk = [&](const ElementRef& e, int depth) {
        if (depth > 20) return;
        for (const char* attribute : {"AXTitle", "AXValue", "AXDescription"}) {
            const AttributeAnswer answer = e->attribute(attribute);
            if (const std::string* s = answer.value.string()) shown.text += *s + "\n";
        }
        if (const auto list = e->attribute("AXChildren").value.elements())
            for (const ElementRef& c : *list) walk(c, depth + 1);
    };
    waitFor(
        [&] {
            shown.text.clear();
            walk(app, 0);
            return shown.text.find("Velmarin can't start") != std::string::npos;
        },
        10, [&] { clients.desktop->pumpEvents(); });
    return shown;
}

bool mountNamespacesWork() { return static_cast<bool>(runProgram({"unshare", "--map-root-user", "--mount", "true"})); }

// A support folder that is not private yet on a read-only file system: the start cannot go on,
// and says why and what to do in a window (a start from a menu or at login has no terminal).
TEST_F(AppStart, ASupportFolderThatCannotBeMadePrivateIsExplainedInAWindow) {
    if (!mountNamespacesWork()) GTEST_SKIP() << "no mount namespaces on this machine";
    const fs::path support = home / "data" / "Velmarin";
    fs::create_directories(support);
    ::chmod(support.c_str(), 0755);
    Program program(readOnlyWrapper(home, support), home);
    ASSERT_GT(program.pid(), 0);
    const StartWindow shown = firstWindow(clients, program, artifacts / "read-only-support.png");
    const std::string errors = readAll(home / "stderr.txt");
    ASSERT_EQ(shown.title, "Velmarin") << "no alert; the program " << (program.running() ? "runs" : "ended") << "\n"
                                       << errors;
    EXPECT_NE(errors.find("Couldn't make the folder private"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Read-only file system"), std::string::npos) << errors;

    // The window says it too, and what to do.
    EXPECT_NE(shown.text.find("Velmarin can't start"), std::string::npos) << shown.text;
    EXPECT_NE(shown.text.find("Couldn't make the folder private"), std::string::npos) << shown.text;
    EXPECT_NE(shown.text.find("Read-only file system"), std::string::npos) << shown.text;
    EXPECT_NE(shown.text.find("chmod 700"), std::string::npos) << shown.text;

    // It waits for the user; the program ends with its failure when the window closes.
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.stop(), 1);
}

// The setup window on the screen, with and without a window manager: it takes the keyboard when
// it appears, and each page starts with the focus on its way forward, so that Space goes on. A
// page whose way forward cannot be taken yet puts the focus on nothing that goes back or quits;
// once it can, the focus moves onto it.
TEST_F(AppStart, TheSetupWindowTakesTheKeyboardAndSpaceWalksItsPagesForward) {
    bool windowManager = false, trayHost = false;
    if (const char* pids = std::getenv("VELMARIN_APP_PIDS"))
        for (const std::string& p : text::split(pids, ' ')) {
            if (p.empty()) continue;
            const std::string comm = readAll("/proc/" + p + "/comm");
            if (comm.rfind("openbox", 0) == 0) windowManager = true;
            if (comm.rfind("trayer", 0) == 0) trayHost = true;
        }
    if (windowManager) {
        ASSERT_TRUE(waitFor([&] { return windowManagerRuns(x); }, 15)) << "openbox did not start";
    }
    const std::string run = windowManager ? "setup-under-openbox" : "setup-without-window-manager";

    // An earlier start accepted the agreement and opened the setup; the model it offers is on
    // disk already (the small test model in its folder), so every page can be walked offline.
    const fs::path defaults = home / "config" / "Velmarin" / "defaults.json";
    const QByteArray welcome =
        QJsonDocument(QJsonObject{{"version", 1}, {"currentStep", "welcome"}, {"downloadConfirmed", false}})
            .toJson(QJsonDocument::Compact);
    std::ofstream(defaults) << R"({"acceptedEULAVersion":"2026-08-18","surroundingContextNudgeShown":true,)"
                            << R"("modelHubBaseURL":"http://127.0.0.1:9/","onboardingStateV1":{"$data":")"
                            << welcome.toBase64().toStdString() << "\"}}";
    const fs::path model = fs::path(VELMARIN_SHARED_DIR) / "models" / "tiny-llama";
    ASSERT_TRUE(fs::exists(model / "model.safetensors")) << "no tiny-llama model in the shared folder";
    const fs::path copy = home / "data" / "Velmarin" / "models" / "Quenmoor--gemma-4-E2B-6bit" / "main";
    fs::create_directories(copy);
    for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
        fs::copy_file(model / file, copy / file);
    auto stored = [&]() -> std::string {
        const QJsonObject d = QJsonDocument::fromJson(QByteArray::fromStdString(readAll(defaults))).object();
        const QJsonObject state =
            QJsonDocument::fromJson(
                QByteArray::fromBase64(
                    d.value("onboardingStateV1").toObject().value("$data").toString().toLatin1()))
                .object();
        if (!state.value("completedAt").isUndefined() && !state.value("completedAt").isNull()) return "done";
        return state.value("currentStep").toString().toStdString();
    };

    Program program(programPath(), home);
    std::vector<Window> windows;
    ASSERT_TRUE(waitFor(
                    [&] {
                        windows.clear();
                        windowsOf(x, DefaultRootWindow(x), program.pid(), windows);
                        return !windows.empty() || !program.running();
                    },
                    startSeconds) &&
                program.running())
        << "no setup window\n"
        << readAll(home / "stderr.txt");
    ElementRef app;
    ASSERT_TRUE(
        waitFor([&] { return static_cast<bool>(app = clients.desktop->applicationElement(program.pid())); },
                10, [&] { clients.desktop->pumpEvents(); }))
        << "the program is not on the accessibility bus";

    // Waits for the focus to settle on `expected`, an element of the page now shown (the page
    // before may have had one of the same title, still there until the page is redrawn), and
    // says what it found.
    std::string focused;
    ElementRef before;
    auto focusSettlesOn = [&](const std::string& expected) {
        return waitFor(
            [&] {
                auto [element, what] = focusedElement(app);
                focused = what;
                if (!element || what != expected || (before && element->isSameElement(*before))) return false;
                before = element;
                return true;
            },
            10, [&] { clients.desktop->pumpEvents(); });
    };
    auto space = [&] { pressKey(x, XK_space, false); };
    auto waitStep = [&](const std::string& step) { return waitFor([&] { return stored() == step; }, 10); };

    // The window took the keyboard by itself: nothing here focused it.
    EXPECT_TRUE(waitFor([&] { return keyboardFocusIn(x, program.pid()); }, 10))
        << run << ": the setup window has no keyboard";
    EXPECT_TRUE(focusSettlesOn("AXButton Continue")) << run << ", welcome page: focus on " << focused;
    saveScreenshot(x, artifacts / (run + "-1-welcome.png"));
    ASSERT_TRUE(keyboardFocusIn(x, program.pid()));
    space();
    ASSERT_TRUE(waitStep("model")) << run << ": Space on the welcome page did not go on (stored: " << stored()
                                   << ")";
    ASSERT_TRUE(program.running()) << run << ": Space on the welcome page ended the program";

    // The model's copy is on disk: the page's way forward is Continue, not a download.
    EXPECT_TRUE(focusSettlesOn("AXButton Continue")) << run << ", model page: focus on " << focused;
    space();
    ASSERT_TRUE(waitStep("preferences")) << run << ": Space on the model page did not go on";

    EXPECT_TRUE(focusSettlesOn("AXButton Continue")) << run << ", preferences page: focus on " << focused;
    // The desktop's accessibility switched off: the permission page waits for it.
    ASSERT_TRUE(setAccessibility(false));
    space();
    ASSERT_TRUE(waitStep("permission")) << run << ": Space on the preferences page did not go on";
    EXPECT_TRUE(focusSettlesOn("AXButton Open Accessibility Settings"))
        << run << ", permission page while waiting: focus on " << focused;
    saveScreenshot(x, artifacts / (run + "-2-permission-waiting.png"));
    // Switched on: the page shows it, and Continue takes the focus.
    ASSERT_TRUE(setAccessibility(true));
    EXPECT_TRUE(focusSettlesOn("AXButton Continue"))
        << run << ", permission page once granted: focus on " << focused;
    saveScreenshot(x, artifacts / (run + "-3-permission-granted.png"));
    space();
    ASSERT_TRUE(waitStep("preparation")) << run << ": Space on the permission page did not go on";

    EXPECT_TRUE(focusSettlesOn("AXButton Continue")) << run << ", preparation page: focus on " << focused;
    space();
    ASSERT_TRUE(waitStep("completion")) << run << ": Space on the preparation page did not go on";

    EXPECT_TRUE(focusSettlesOn("AXButton Finish setup")) << run << ", done page: focus on " << focused;
    space();
    ASSERT_TRUE(waitStep("done")) << run << ": Space on the done page did not finish the setup";
    ASSERT_TRUE(program.running());

    // "Run Setup Again" from the status icon's menu, with the program running: the same window,
    // the same focus, and Space goes on rather than quitting the program.
    if (!trayHost) GTEST_SKIP() << "no tray host in this session: the setup was not run again";
    Rect icon;
    ASSERT_TRUE(waitFor(
        [&] {
            windows.clear();
            windowsOf(x, DefaultRootWindow(x), program.pid(), windows);
            for (Window w : windows)
                if (windowFrame(x, w).width <= 64) icon = windowFrame(x, w);
            return icon.width > 0;
        },
        10))
        << "no status icon";
    // The menu's rows follow a poll of 1.5 s; then it opens with a right click, and from the
    // bottom (Up from none picks the last row) Quit, About, Calibrate, then Run Setup Again.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    XTestFakeMotionEvent(x, -1, static_cast<int>(icon.x + icon.width / 2),
                         static_cast<int>(icon.y + icon.height / 2), CurrentTime);
    XTestFakeButtonEvent(x, 3, True, CurrentTime);
    XTestFakeButtonEvent(x, 3, False, CurrentTime);
    XSync(x, False);
    ASSERT_TRUE(waitFor([&] { return !panelFrames(x, program.pid()).empty(); }, 5))
        << "the menu did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < 4; ++i)
        pressKey(x, XK_Up, false);
    pressKey(x, XK_Return, false);
    EXPECT_TRUE(waitFor(
        [&] { return keyboardFocusIn(x, program.pid()) && panelFrames(x, program.pid()).empty(); }, 10))
        << run << ": the rerun's window has no keyboard";
    EXPECT_TRUE(focusSettlesOn("AXButton Continue"))
        << run << ", welcome page run again: focus on " << focused;
    saveScreenshot(x, artifacts / (run + "-4-welcome-again.png"));
    EXPECT_FALSE(showsControl(app, "AXButton Back")) << run << ": the setup run again does not start on its welcome page";
    space();
    // The run again is not stored: the model page is told by its Back button, which the welcome
    // page does not have.
    EXPECT_TRUE(waitFor([&] { return showsControl(app, "AXButton Back"); }, 10, [&] { clients.desktop->pumpEvents(); }))
        << run << ": Space on the welcome page run again did not go on";
    EXPECT_TRUE(focusSettlesOn("AXButton Continue")) << run << ", model page run again: focus on " << focused;
    EXPECT_TRUE(program.running()) << run << ": Space on the welcome page run again ended the program";
    EXPECT_EQ(program.stop(), 0);
}

// A first start in an empty home that cannot be written (mode 555, mounted read-only): nothing
// could be saved, not even the agreement, so before the agreement a window says so and what to do.
TEST_F(AppStart, AFirstStartInAHomeThatCannotBeWrittenSaysSoBeforeTheAgreement) {
    if (!mountNamespacesWork()) GTEST_SKIP() << "no mount namespaces on this machine";
    fs::remove_all(home / "config");
    fs::remove_all(home / "data");
    const std::string wrapper = readOnlyWrapper(home, home);
    ::chmod(home.c_str(), 0555);
    Program program(wrapper, home);
    ASSERT_GT(program.pid(), 0);
    const StartWindow shown = firstWindow(clients, program, artifacts / "read-only-home.png");
    ::chmod(home.c_str(), 0700);
    const std::string errors = readAll(home / "stderr.txt");
    ASSERT_EQ(shown.title, "Velmarin") << "the first window is not the alert; the program "
                                       << (program.running() ? "runs" : "ended") << "\n" << errors;
    for (const std::string& told : {std::string("Velmarin can't start"),
                                    "Couldn't create the folder \u201C" + (home / "config").string() + "\u201D",
                                    std::string("Read-only file system"), std::string("nothing could be saved"),
                                    std::string("XDG_CONFIG_HOME")})
        EXPECT_NE(shown.text.find(told), std::string::npos) << told << "\n" << shown.text;
    EXPECT_NE(errors.find("nothing could be saved"), std::string::npos) << errors;
    EXPECT_TRUE(program.running());
    EXPECT_EQ(program.stop(), 1);
    EXPECT_FALSE(fs::exists(home / "config")) << "something was made in the home";
}

// Whether the keyboard focus is in `w` (the window itself or one inside it).
bool focusIsIn(Display* x, Window w) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    for (Window at = focus; at != None && at != PointerRoot;) {
        if (at == w) return true;
        Window root = 0, up = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x, at, &root, &up, &children, &n)) return false;
        if (children) XFree(children);
        if (up == root) return false;
        at = up;
    }
    return false;
}

// An alert at start (a settings file that had to be set aside, a store that cannot be read) is
// for the user who just started the program: it has the keyboard focus, so Return dismisses it
// instead of going to whatever window is behind. Run with a window manager (openbox) and without.
TEST_F(AppStart, AlertsAtStartHaveTheKeyboardFocusAndReturnDismissesThem) {
    struct Case {
        std::string name;
        fs::path file;
        std::string told; // the program's log line
    };
    const std::vector<Case> cases = {
        {"a store that cannot be read", home / "data" / "Velmarin" / "personalization.json",
         "app: told the user that learned sentences couldn't be read"},
        {"a settings file set aside", home / "config" / "Velmarin" / "defaults.json",
         "app: told the user that the settings file couldn't be read"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(prepareProgramHome(home, false, VELMARIN_SHARED_DIR));
        std::error_code ec;
        fs::remove(home / "data" / "Velmarin" / "personalization.json", ec);
        fs::create_directories(c.file.parent_path());
        std::ofstream(c.file) << "{\"this is\": not JSON";
        const size_t logBefore = log().size();
        Program program(programPath(), home);
        ASSERT_GT(program.pid(), 0);
        std::vector<Window> alerts;
        const bool shown = waitFor(
            [&] {
                alerts.clear();
                windowsTitled(x, DefaultRootWindow(x), program.pid(), "Velmarin", alerts);
                return !alerts.empty() || !program.running();
            },
            startSeconds);
        ASSERT_TRUE(shown && !alerts.empty()) << c.name << ": no alert\n" << log().substr(std::min(logBefore, log().size()));
        EXPECT_NE(log().substr(logBefore).find(c.told), std::string::npos) << c.name << "\n" << log().substr(logBefore);
        const Window alert = alerts.front();
        const bool focused = waitFor([&] { return focusIsIn(x, alert); }, 5);
        saveScreenshot(x, artifacts / ("start-alert-" + std::to_string(&c - cases.data()) + ".png"));
        EXPECT_TRUE(focused) << c.name << ": the alert does not have the keyboard focus";
        pressKey(x, XK_Return, false);
        EXPECT_TRUE(waitFor(
            [&] {
                std::vector<Window> left;
                windowsTitled(x, DefaultRootWindow(x), program.pid(), "Velmarin", left);
                return std::find(left.begin(), left.end(), alert) == left.end();
            },
            5))
            << c.name << ": Return did not dismiss the alert";
        EXPECT_EQ(program.stop(), 0) << c.name;
    }
}
