// Sets up Qt, the desktop services and the app shell, runs the event loop, and flushes on the way
// out (also when ended by SIGTERM, SIGINT or SIGHUP).
#include "App.hpp"

#include "AppShell/AppDelegate.hpp"
#include "AppWindows/AgreementWindow.hpp"
#include "AppStack.hpp"
#include "InfoWindows/InfoWindows.hpp"
#include "InfoWindows/OnboardingWindow.hpp"
#include "Keyring/LibsecretStore.hpp"
#include "MLXPredictor/HTTPSModelDownloader.hpp"
#include "MLXPredictor/ModelDownloadRegistry.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "PlatformLinux/SessionChecks.hpp"
#include "PlatformLinux/SingleInstance.hpp"
#include "PlatformQt/WidgetSupport.hpp"
#include "PointerWatcher.hpp"
#include "QtMainQueue.hpp"
#include "QtShellHost.hpp"
#include "SettingsWindow/SettingsWindow.hpp"
#include "Spelling/LanguageDetector.hpp"
#include "Support/AppInfo.hpp"
#include "Support/CorvelPaths.hpp"
#include "Support/Defaults.hpp"
#include "Support/Errors.hpp"
#include "Support/Log.hpp"

#include <QApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace corvel {

namespace {

constexpr int frontmostCheckMilliseconds = 400;
// What a second start asks of the running copy.
constexpr const char* openSettingsRequest = "open-settings";

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    // A settings write waiting for another process's lock on the folder gives up at once.
    FileDefaults::noteQuitRequested();
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP (the terminal closed, the session ended) end the event loop normally,
// so the shutdown steps run and what was learned since the last save is written.
void installQuitSignals(QObject* parent) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        // A modal alert runs a loop of its own that quit() does not end: close it first.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) dialog->reject();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Started under nohup, a hang-up stays ignored.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
}

// A start that cannot go on: the reason goes to standard error and the log, and into a window,
// since a program started from a menu or at login has no terminal anyone reads. The window is for
// the user who started the program and takes the keyboard; closing it (or SIGTERM) ends the
// program with status 1.
int refuseToStart(int argc, char** argv, const std::string& reason) {
    std::fprintf(stderr, "velmarin: %s\n", reason.c_str());
    clog("app: " + reason);
    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("Velmarin");
    QApplication::setDesktopFileName("velmarin");
    installQuitSignals(&qtApp);
    widgets::runAlert("Velmarin can't start", QString::fromStdString(reason), {"Quit"}, 0, true);
    return 1;
}

} // namespace

int runApp(int argc, char** argv) {
    const session::DisplayCheck display = session::checkDisplay();
    if (!display.usable) {
        std::fprintf(stderr, "velmarin: %s\n", display.problem.value_or("no X11 display").c_str());
        return 1;
    }
    if (display.problem) clog("app: " + *display.problem);
    // Settings, learned sentences and models live in the program's own folders: private to the
    // user, and never in a folder someone else owns.
    // Without them nothing could be saved, not even the agreement: that is said before it is asked.
    try {
        CorvelPaths::makeOwnFoldersPrivate();
        CorvelPaths::ensureOwnFoldersWritable();
    } catch (const FileError& e) {
        return refuseToStart(argc, argv, e.what());
    }

    // One running copy per user and display: a second start hands over to the first and ends.
    const char* runtimeDirectory = std::getenv("XDG_RUNTIME_DIR");
    const char* displayName = std::getenv("DISPLAY");
    SingleInstance instance(runtimeDirectory ? runtimeDirectory : "", displayName ? displayName : "");
    switch (instance.claim()) {
    case SingleInstance::Claim::heldByAnother:
        if (const auto shown = instance.askRunningCopy(openSettingsRequest, 5)) {
            // What the running copy brought forward: its answer names the window.
            if (*shown == "agreement")
                std::fprintf(stderr, "velmarin: already running; its agreement window was brought forward\n");
            else if (*shown == "setup")
                std::fprintf(stderr, "velmarin: already running; its setup window was brought forward\n");
            else if (*shown == "settings" || *shown == "ok")
                std::fprintf(stderr, "velmarin: already running; its Settings window was opened\n");
            else
                std::fprintf(stderr, "velmarin: already running\n");
            return 0;
        }
        std::fprintf(stderr, "velmarin: another copy runs for this display but does not answer; end it first\n");
        return 1;
    case SingleInstance::Claim::unavailable:
        // Two copies would both watch the keyboard, show ghosts and write the same files.
        return refuseToStart(argc, argv,
                             "Velmarin can't make sure that only one copy of it runs: " + instance.problem() +
                                 ". Remove that folder, or start Velmarin with XDG_RUNTIME_DIR set to a folder "
                                 "only you can use.");
    case SingleInstance::Claim::acquired:
        if (!instance.problem().empty()) clog("app: " + instance.problem());
        break;
    }

    QApplication qtApp(argc, argv);
    QApplication::setApplicationName("Velmarin");
    QApplication::setApplicationVersion(QString::fromStdString(AppInfo::version()));
    QApplication::setDesktopFileName("velmarin");
    QApplication::setQuitOnLastWindowClosed(false);
    installQuitSignals(&qtApp);

    Personalizer::installSecretStore(makeSystemSecretStore());

    QtMainQueue queue;
    // Every accessibility read runs on this thread, which also runs the key tap and ends its holds:
    // no call may keep it (and with it the keyboard) waiting on a stopped or busy app.
    AtspiDesktop::Options desktopOptions;
    desktopOptions.ownerThreadCallSeconds = 0.04;
    AtspiDesktop desktop(desktopOptions);
    AppStack stack(queue, desktop);
    QtShellHost host(desktop, stack);

    AppDelegate::Dependencies deps;
    deps.queue = &queue;
    deps.defaults = &standardDefaults();
    deps.host = &host;
    deps.buildStack = [&stack](const MLXPredictor::Configuration& c, const StackInputs& i) { return stack.build(c, i); };
    deps.modelsDirectory = CorvelPaths::modelsDirectory();
    deps.personalizationFile = CorvelPaths::personalizationFile();
    deps.snippetsFile = CorvelPaths::snippetsFile();
    deps.detectLanguage = LanguageDetector(stack.recognizer()).settled();
    deps.supportEmail = std::string(AppInfo::supportEmail);
    // The settings window, made anew over the stores each time it is presented.
    ModelDownloadRegistry downloads(
        queue, ModelDownloadRegistry::downloaderFunction(HTTPSModelDownloader(CorvelPaths::modelsDirectory())));
    std::weak_ptr<AppDelegate> weakDelegate;
    deps.windows.settings = [&queue, &stack, &desktop, &downloads, &weakDelegate](const SettingsLaunch& launch) {
        auto delegate = weakDelegate.lock();
        if (!delegate) return;
        SettingsServices services;
        services.config = &delegate->appConfig();
        services.personalizer = delegate->personalizer().get();
        services.snippetStore = &delegate->snippetStore();
        services.mainQueue = &queue;
        services.spelling = stack.spellLanguages().get();
        services.downloads = &downloads;
        services.modelsDirectory = CorvelPaths::modelsDirectory();
        services.ownBundleID = AppDelegate::ownBundleID;
        services.runningAppName = [&desktop](const std::string& bundleID) -> std::optional<std::string> {
            for (const auto& app : desktop.runningApplications())
                if (app.bundleID == bundleID && app.name) return app.name;
            return std::nullopt;
        };
        services.supportsTwoModels = MLXPredictor::supportsTwoModels();
        SettingsCallbacks callbacks;
        callbacks.currentAppProvider = launch.currentApp;
        callbacks.currentSiteProvider = launch.currentSite;
        callbacks.onSelect = launch.onSelectModel;
        callbacks.onModelWordBoundaryChange = launch.onModelWordBoundaryChange;
        callbacks.statusProvider = [status = launch.status](std::function<void(std::string)> answer) {
            answer(status());
        };
        SettingsWindow::present(launch.activeModelId, services, callbacks, launch.focus);
    };
    deps.windows.about = [] { AboutWindow::present(); };
    deps.windows.help = [] { HelpWindow::present(); };
    deps.windows.whatsNew = [] { WhatsNewWindow::present(); };
    deps.windows.onboarding = [&queue, &downloads, models = deps.modelsDirectory](const OnboardingLaunch& launch) {
        OnboardingWindow::present(launch, queue, models, downloads);
    };
    deps.windows.raiseOnboarding = [] {
        if (QWidget* window = OnboardingWindow::existing()) {
            window->show();
            window->raise();
            window->activateWindow();
        }
    };
    deps.windows.closeOnboarding = [] { OnboardingWindow::close(); };
    deps.windows.raiseAgreement = [] { AgreementWindow::raiseOpen(); };
    HelpWindow::openAccessibilitySettings = [&host] { host.openAccessibilitySettings(); };
    HelpWindow::openSettings = [&weakDelegate] {
        if (auto delegate = weakDelegate.lock()) delegate->presentSettings(SettingsFocus::none());
    };
    auto delegate = AppDelegate::create(std::move(deps));
    weakDelegate = delegate;
    host.setDelegate(delegate);

    std::unique_ptr<QSocketNotifier> secondStarts;
    if (instance.listeningSocket() >= 0) {
        secondStarts = std::make_unique<QSocketNotifier>(instance.listeningSocket(), QSocketNotifier::Read);
        QObject::connect(secondStarts.get(), &QSocketNotifier::activated, &qtApp, [&instance, &weakDelegate] {
            instance.takeRequest([&weakDelegate](const std::string& request) -> std::string {
                auto delegate = weakDelegate.lock();
                if (request != openSettingsRequest || !delegate) return "nothing";
                return AppDelegate::toString(delegate->secondStartRequested());
            });
        });
    }

    // The frontmost app and the key grabs follow a light poll; AT-SPI events are delivered on the way.
    QTimer frontmost;
    QObject::connect(&frontmost, &QTimer::timeout, &qtApp, [&] {
        desktop.pumpEvents();
        stack.tick();
    });
    frontmost.start(frontmostCheckMilliseconds);

    PointerWatcher pointer([&stack](std::optional<Point> at) { stack.mouseDown(at); }, [&stack] { stack.scrolled(); });
    stack.setHeldModifiers([&pointer] { return pointer.heldModifiers(); });

    clog("app: starting version " + AppInfo::version());
    delegate->applicationDidFinishLaunching();
    const int status = QApplication::exec();
    delegate->applicationWillTerminate();
    clog("app: quit");
    return status;
}

} // namespace corvel
