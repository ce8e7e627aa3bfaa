// The information windows and the setup window rendered to PNG: sizes, that titles and controls
// are drawn where expected and nothing is clipped; the legal print, the agreement reset, and the
// snapshot paths (symlinks replaced, never followed; unwritable places fail).
#include "InfoWindows/InfoWindows.hpp"
#include "InfoWindows/OnboardingWindow.hpp"
#include "InfoWindows/SnapshotModes.hpp"
#include "ModelManager/ModelCacheManager.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Onboarding/EULAAcceptance.hpp"
#include "Support/Defaults.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

// PNGs go to $VELMARIN_SNAPSHOT_DIR when set (kept for looking at), else a temporary folder.
struct Output {
    fs::path dir;
    bool keep = false;
    Output() {
        if (const char* d = std::getenv("VELMARIN_SNAPSHOT_DIR"); d && *d) {
            dir = d;
            keep = true;
        } else {
            dir = fs::temp_directory_path() / ("infowindows-" + std::to_string(::getpid()));
        }
        fs::create_directories(dir);
    }
    ~Output() {
        if (!keep) fs::remove_all(dir);
    }
    fs::path operator/(const std::string& name) const { return dir / name; }
};

struct ResourceDir {
    fs::path dir = VELMARIN_APP_RESOURCES_DIR; // as laid out beside the program
    ResourceDir() { ::setenv("CORVEL_RESOURCES_DIR", dir.c_str(), 1); }
    explicit ResourceDir(const fs::path& d) : dir(d) { ::setenv("CORVEL_RESOURCES_DIR", dir.c_str(), 1); }
    ~ResourceDir() { ::unsetenv("CORVEL_RESOURCES_DIR"); }
};

// The texts a view shows once its coalesced redraws (at most one per 100 ms) have run, joined by
// "|"; buttons with "[on]" or "[off]" after them.
std::string visibleTexts(QWidget& view) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 250)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    QStringList all;
    for (QLabel* l : view.findChildren<QLabel*>())
        if (l->isVisibleTo(&view)) all << l->text();
    for (QPushButton* b : view.findChildren<QPushButton*>())
        if (b->isVisibleTo(&view)) all << b->text() + (b->isEnabled() ? "[on]" : "[off]");
    return all.join("|").toStdString();
}

// Share of pixels in the rectangle (image pixels) that differ clearly from the background.
double inkShare(const QImage& image, QRect r) {
    r = r.intersected(image.rect());
    if (r.isEmpty()) return 0;
    const QColor bg = image.pixelColor(image.width() - 2, image.height() - 2);
    int ink = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                    std::abs(c.blue() - bg.blue()) >
                90)
                ++ink;
        }
    return static_cast<double>(ink) / (r.width() * r.height());
}

QImage load(const fs::path& path) {
    QImage image(QString::fromStdString(path.string()));
    return image;
}

// Every visible button, field and label lies inside the view and gets at least the height it
// asks for.
void expectNothingClipped(QWidget& root, const std::string& what) {
    const QRect bounds = root.rect();
    for (QWidget* w : root.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&root)) continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QLineEdit*>(w) && !qobject_cast<QLabel*>(w))
            continue;
        const QRect r(w->mapTo(&root, QPoint(0, 0)), w->size());
        EXPECT_TRUE(bounds.contains(r))
            << what << ": " << w->metaObject()->className() << " "
            << (qobject_cast<QLabel*>(w)            ? qobject_cast<QLabel*>(w)->text().toStdString()
                : qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text().toStdString()
                                                    : std::string())
            << " at " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        const int wanted =
            w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->minimumSizeHint().height();
        EXPECT_GE(w->height(), wanted) << what << ": " << w->metaObject()->className() << " squeezed";
        const auto* l = qobject_cast<QLabel*>(w);
        if ((l && !l->wordWrap()) || qobject_cast<QAbstractButton*>(w)) {
            EXPECT_GE(w->width(), w->minimumSizeHint().width())
                << what << ": " << (l ? l->text().toStdString() : std::string("button")) << " cut short";
        }
    }
}

// The readiness rows line their titles up, whatever the row's state or the title's length.
void expectReadinessTitlesAligned(QWidget& view) {
    std::map<std::string, int> titleX;
    for (QLabel* l : view.findChildren<QLabel*>())
        if (l->text() == "Accessibility permission" ||
            l->text().startsWith(QString::fromUtf8("Model \u2014 ")))
            titleX[l->text().left(5).toStdString()] = l->mapTo(&view, QPoint(0, 0)).x();
    ASSERT_EQ(titleX.size(), 2u);
    EXPECT_EQ(titleX["Acces"], titleX["Model"]);
}

struct FakeShell {
    ManualMainQueue queue;
    bool trusted = false;
    std::optional<std::string> failure; // every download fails with this text
    bool onDisk = false;                // a complete copy is in the models folder
    std::optional<std::string> initialModel; // the model active when the setup opens (a rerun)
    std::vector<std::string> missing;        // what a copy in the models folder lacks
    bool slowProcessor = false;              // no AVX2 and FMA (or 64-bit Arm)
    std::shared_ptr<OnboardingViewModel> make(OnboardingStep step, SystemCompatibility compatibility,
                                              std::optional<int64_t> free = 120'000'000'000) {
        SystemProfile profile;
        profile.hasSupportedProcessor = true;
        profile.operatingSystemVersion = {6, 8, 0};
        profile.availableDiskBytes = free;
        profile.processorIsSlow = slowProcessor;
        OnboardingViewModel::Callbacks c;
        c.isAccessibilityTrusted = [this] { return trusted; };
        c.languageSummary = [] { return std::string("English, German, Polish"); };
        c.availableDiskBytes = [free] { return free; };
        c.downloadModel = [this](const std::string&, std::function<void(double)>,
                                 std::function<void(OnboardingViewModel::DownloadOutcome)> done) {
            if (failure) done({false, failure});
            return std::function<void()>();
        };
        c.localCopy = [this](const std::string& id) {
            return OnboardingViewModel::LocalCopy{
                onDisk, "~/.local/share/Velmarin/models/" + *ModelCacheManager::folderName(id) + "/main/", missing};
        };
        OnboardingViewModel::Initial initial;
        initial.startingStep = step;
        initial.surroundingContext = true;
        initial.selectedModelId = initialModel;
        return OnboardingViewModel::create(queue, profile, compatibility,
                                           ModelRecommendationPolicy{12, 24, 3}.recommend(profile), initial,
                                           c);
    }
};

} // namespace

TEST(RenderInfoWindows, AboutWhatsNewHelpAndLegalDocumentsAsPng) {
    Snapshot::ensureApplication();
    ResourceDir resources;
    Output out;
    std::ostringstream log;

    EXPECT_EQ(SnapshotModes::aboutSnapshot(out / "about.png", log), 0);
    const QImage about = load(out / "about.png");
    ASSERT_EQ(about.size(), QSize(920, 1120));
    EXPECT_GT(inkShare(about, QRect(360, 48, 200, 176)), 0.02);  // the icon
    EXPECT_GT(inkShare(about, QRect(300, 230, 320, 60)), 0.02);  // "Velmarin"
    EXPECT_GT(inkShare(about, QRect(48, 600, 824, 340)), 0.005); // the legal rows

    EXPECT_EQ(SnapshotModes::whatsNewSnapshot(out / "whatsnew.png", log), 0);
    const QImage whatsNew = load(out / "whatsnew.png");
    ASSERT_EQ(whatsNew.size(), QSize(1120, 1240));
    EXPECT_GT(inkShare(whatsNew, QRect(40, 40, 600, 50)), 0.02); // the title block

    EXPECT_EQ(SnapshotModes::helpSnapshot(out / "help.png", log), 0);
    const QImage help = load(out / "help.png");
    ASSERT_EQ(help.width(), 1240);
    EXPECT_GT(help.height(), 4000);                           // the whole page, not one window's worth
    EXPECT_GT(inkShare(help, QRect(48, 48, 112, 112)), 0.05); // the icon
    EXPECT_GT(inkShare(help, QRect(180, 50, 400, 60)), 0.02); // "Velmarin Help"

    for (const std::string doc : {"EULA", "ACKNOWLEDGMENTS", "CHANGELOG", "NOT-THERE"}) {
        EXPECT_EQ(SnapshotModes::legalSnapshot(doc, out / ("legal-" + doc + ".png"), log), 0) << doc;
        const QImage legal = load(out / ("legal-" + doc + ".png"));
        ASSERT_EQ(legal.size(), QSize(1280, 1280));
        EXPECT_GT(inkShare(legal, QRect(40, 40, 700, 50)), 0.02) << doc; // title or the missing message
    }
    EXPECT_EQ(
        log.str(),
        "wrote " + (out / "about.png").string() + "\nwrote " + (out / "whatsnew.png").string() +
            "\nwindow content size: 620\u00d7660\nwrote " + (out / "help.png").string() +
            "\nwindow content size: 640\u00d7640\nwrote " + (out / "legal-EULA.png").string() +
            "\nwindow content size: 640\u00d7640\nwrote " + (out / "legal-ACKNOWLEDGMENTS.png").string() +
            "\nwindow content size: 640\u00d7640\nwrote " + (out / "legal-CHANGELOG.png").string() +
            "\nwindow content size: 640\u00d7640\nwrote " + (out / "legal-NOT-THERE.png").string() + "\n");

    std::ostringstream squiggle;
    EXPECT_EQ(SnapshotModes::squiggleDemo(out / "squiggle.png", squiggle), 0);
    const QImage demo = load(out / "squiggle.png");
    ASSERT_EQ(demo.size(), QSize(480, 90));
    // Red and blue zigzags under the words.
    int red = 0, blue = 0;
    for (int y = 55; y < 70; ++y)
        for (int x = 0; x < 480; ++x) {
            const QColor c = demo.pixelColor(x, y);
            if (c.red() > 180 && c.green() < 150 && c.blue() < 150) ++red;
            if (c.blue() > 180 && c.red() < 120) ++blue;
        }
    EXPECT_GT(red, 20);
    EXPECT_GT(blue, 5);
}

TEST(RenderOnboarding, EveryStepAndTheUnsupportedScreensAsPngWithNothingClipped) {
    Snapshot::ensureApplication();
    ResourceDir resources;
    Output out;
    FakeShell shell;
    struct Case {
        std::string name;
        OnboardingStep step;
        SystemCompatibility compatibility;
        std::function<void(OnboardingViewModel&)> prepare;
        std::optional<std::string> initialModel = {};
        bool slowProcessor = false;
    };
    const std::vector<Case> cases = {
        {"welcome", OnboardingStep::welcome, SystemCompatibility::supported(), {}},
        {"model", OnboardingStep::model, SystemCompatibility::supported(), {}},
        {"model-custom", OnboardingStep::model, SystemCompatibility::supported(),
         [](OnboardingViewModel& vm) {
             vm.useCustomModel();
             vm.setCustomModelText("owner model");
         }},
        // Run again with a custom model active: that model is the one selected.
        {"model-rerun-custom", OnboardingStep::model, SystemCompatibility::supported(),
         [](OnboardingViewModel& vm) {
             EXPECT_TRUE(vm.usingCustomModel());
             EXPECT_EQ(vm.customModelText(), "mlx-community/Qwen3-0.6B-4bit");
         },
         std::string("mlx-community/Qwen3-0.6B-4bit")},
        // A processor without the fast path: set up as any other, with the warning on the model.
        {"model-slow-processor", OnboardingStep::model, SystemCompatibility::supported(),
         [](OnboardingViewModel& vm) {
             EXPECT_EQ(vm.warning(vm.selectedModelId()), std::string(slowProcessorWarning));
         },
         std::nullopt, true},
        {"preferences", OnboardingStep::preferences, SystemCompatibility::supported(), {}},
        {"behaviour", OnboardingStep::behaviour, SystemCompatibility::supported(), {}},
        {"permission", OnboardingStep::permission, SystemCompatibility::supported(), {}},
        {"preparation", OnboardingStep::preparation, SystemCompatibility::supported(), {}},
        {"completion", OnboardingStep::completion, SystemCompatibility::supported(), {}},
        // A download that failed twice: the message, where a copy goes, and which attempt failed.
        {"preparation-failed", OnboardingStep::preparation, SystemCompatibility::supported(),
         [&shell](OnboardingViewModel& vm) {
             shell.failure = "The network request failed: Could not resolve host: huggingface.co";
             for (int attempt = 0; attempt < 2; ++attempt) {
                 vm.retryDownload();
                 shell.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
             }
         }},
        // Offline with a copy placed by hand that lacks a shard: the page names it.
        {"preparation-incomplete-copy", OnboardingStep::preparation, SystemCompatibility::supported(),
         [&shell](OnboardingViewModel& vm) {
             shell.failure = "The network request failed: Could not resolve host: huggingface.co";
             shell.missing = {"model-00002-of-00002.safetensors"};
             vm.retryDownload();
             shell.queue.advance(OnboardingViewModel::minimumAttemptSeconds);
             EXPECT_NE(vm.phase().message.find("is incomplete. Missing: model-00002-of-00002.safetensors."),
                       std::string::npos)
                 << vm.phase().message;
             EXPECT_FALSE(vm.canFinish());
         }},
        {"preparation-on-disk", OnboardingStep::preparation, SystemCompatibility::supported(),
         [&shell](OnboardingViewModel&) {
             shell.onDisk = true;
             shell.trusted = true;
         }},
        {"unsupported-cpu", OnboardingStep::welcome, SystemCompatibility::unsupportedArchitecture(), {}},
        {"unsupported-os", OnboardingStep::model, SystemCompatibility::unsupportedOS(5), {}},
    };
    for (const auto& c : cases) {
        shell.initialModel = c.initialModel;
        shell.slowProcessor = c.slowProcessor;
        auto vm = shell.make(c.step, c.compatibility);
        if (c.prepare) c.prepare(*vm);
        const fs::path png = out / ("onboarding-" + c.name + ".png");
        ASSERT_TRUE(OnboardingWindow::snapshot(vm, png)) << c.name;
        const QImage image = load(png);
        ASSERT_EQ(image.size(), QSize(1040, 960)) << c.name;
        EXPECT_GT(inkShare(image, QRect(56, 56, 500, 60)), 0.03) << c.name;   // the large title
        EXPECT_GT(inkShare(image, QRect(600, 840, 384, 64)), 0.05) << c.name; // the forward button

        std::unique_ptr<QWidget> view(OnboardingWindow::makeView(vm));
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(OnboardingWindow::contentWidth, OnboardingWindow::contentHeight);
        view->show();
        QApplication::processEvents();
        QApplication::processEvents();
        expectNothingClipped(*view, c.name);
        if (c.name == "preparation") expectReadinessTitlesAligned(*view);
        shell.failure.reset();
        shell.missing.clear();
        shell.onDisk = false;
        shell.trusted = false;
    }
}

TEST(RenderOnboarding, PagesFollowTheViewModel) {
    Snapshot::ensureApplication();
    FakeShell shell;
    auto vm = shell.make(OnboardingStep::preparation, SystemCompatibility::supported(), 1'000'000'000);
    std::unique_ptr<QWidget> view(OnboardingWindow::makeView(vm));
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(520, 480);
    view->show();
    const auto texts = [&] { return visibleTexts(*view); };
    // Shown: polling starts and the download is tried; the disk is too full for the model.
    std::string t = texts();
    EXPECT_NE(t.find("Not yet granted"), std::string::npos) << t;
    EXPECT_NE(t.find("This model needs about 6.5 GB free, but only 1.0 GB is available."), std::string::npos)
        << t;
    EXPECT_NE(t.find("Retry download[on]"), std::string::npos) << t;
    EXPECT_NE(t.find("Continue[off]"), std::string::npos) << t;
    expectReadinessTitlesAligned(*view);
    shell.trusted = true;
    shell.queue.advance(1.0);
    t = texts();
    EXPECT_NE(t.find("Granted"), std::string::npos) << t;
    vm->changeModel();
    t = texts();
    EXPECT_NE(t.find("Choose a model"), std::string::npos) << t;
    EXPECT_NE(t.find("Recommended for this computer"), std::string::npos) << t;
    EXPECT_NE(t.find("1 GB free"), std::string::npos) << t;
    EXPECT_NE(t.find("Needs about 6.5 GB free (with room to spare); only 1.0 GB available."),
              std::string::npos)
        << t;
}

// A copy that was already on disk is not called downloaded on any page.
TEST(RenderOnboarding, ACopyFoundOnDiskIsNotCalledDownloaded) {
    Snapshot::ensureApplication();
    FakeShell shell;
    shell.onDisk = true;
    auto vm = shell.make(OnboardingStep::permission, SystemCompatibility::supported());
    vm->ensureDownloadRunning();
    ASSERT_TRUE(vm->foundOnDisk());
    std::unique_ptr<QWidget> view(OnboardingWindow::makeView(vm));
    view->setAttribute(Qt::WA_DontShowOnScreen);
    view->resize(520, 480);
    view->show();
    const std::string t = visibleTexts(*view);
    EXPECT_NE(t.find("Found on this computer"), std::string::npos) << t;
    EXPECT_EQ(t.find("Model downloaded"), std::string::npos) << t;
    // The model page too: the row is found, and its button only continues.
    vm->changeModel();
    const std::string page = visibleTexts(*view);
    EXPECT_NE(page.find("Choose a model"), std::string::npos) << page;
    EXPECT_NE(page.find("Found on this computer"), std::string::npos) << page;
    EXPECT_EQ(page.find("GB download"), std::string::npos) << page;
    EXPECT_NE(page.find("Continue[on]"), std::string::npos) << page;
    EXPECT_EQ(page.find("Download and continue"), std::string::npos) << page;
}

TEST(SnapshotModes, PrintLegalPrintsTheBlocksOrTheMissingLine) {
    const fs::path dir = fs::temp_directory_path() / ("legal-print-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "EULA.txt") << "Terms\n=====\nIntro text.\nScope\n-\n  \u2022 First point  \n";
    std::ofstream(dir / "CHANGELOG.txt") << "1.0\n===\n";
    std::ofstream(dir.parent_path() / "outside.txt") << "secret\n";
    ResourceDir resources(dir);
    std::ostringstream out;
    EXPECT_EQ(SnapshotModes::printLegal("EULA", out), 0);
    EXPECT_EQ(out.str(),
              "version: 2026-08-18   blocks: 4\ntitle: Terms\nparagraph: Intro text.\nheading: Scope\n"
              "bullet: First point\n");
    out.str("");
    EXPECT_EQ(SnapshotModes::printLegal("CHANGELOG", out), 0);
    EXPECT_EQ(out.str(), "version: 2026-08-18   blocks: 1\ntitle: 1.0\n");
    for (const std::string name : {"NOPE", "../outside", "sub/EULA", ".."}) {
        out.str("");
        EXPECT_EQ(SnapshotModes::printLegal(name, out), 1) << name;
        EXPECT_EQ(out.str(),
                  name + ".txt is not bundled \u2014 " + (dir / (name + ".txt")).string() + " is missing.\n");
    }
    fs::remove_all(dir);
    fs::remove(dir.parent_path() / "outside.txt");
}

TEST(SnapshotModes, ResetEulaClearsTheRecordAndSaysSoEvenWhenNothingWasStored) {
    MemoryDefaults defaults;
    EULAAcceptance record;
    record.defaults = &defaults;
    record.accept();
    ASSERT_TRUE(record.isAccepted());
    for (int i = 0; i < 2; ++i) {
        std::ostringstream out;
        EXPECT_EQ(SnapshotModes::resetEula(defaults, out), 0);
        EXPECT_EQ(out.str(), "EULA acceptance cleared \u2014 the agreement will be shown on next launch.\n");
        EXPECT_FALSE(record.isAccepted());
        EXPECT_FALSE(defaults.contains(EULAAcceptance::versionKey));
        EXPECT_FALSE(defaults.contains(EULAAcceptance::dateKey));
    }
}

// A full disk or a read-only settings folder: the record is not cleared where the next start
// reads it, and the mode says so instead of reporting success.
TEST(SnapshotModes, ResetEulaThatCannotBeSavedSaysSoAndFails) {
    struct FullDisk final : Defaults {
        std::optional<std::string> saveProblem() const override { return "No space left on device"; }
    } defaults;
    std::ostringstream out;
    EXPECT_EQ(SnapshotModes::resetEula(defaults, out), 1);
    EXPECT_EQ(out.str(), "The agreement record could not be cleared on disk (No space left on device). Free some "
                         "disk space or make the settings folder writable, then try again.\n");
}

// Every rendering mode writes its PNG like every other output file: a plain path is written (and
// a file of the user's replaced), while a symbolic link or a file of another user at the path is
// refused and left exactly as it was.
TEST(SnapshotModes, OutputPathsRefuseALinkOrAnotherUsersFileAndFailCleanly) {
    Snapshot::ensureApplication();
    ResourceDir resources;
    Output out;
    using Mode = std::function<int(const fs::path&, std::ostream&)>;
    const std::vector<std::pair<std::string, Mode>> modes = {
        {"about", [](const fs::path& p, std::ostream& o) { return SnapshotModes::aboutSnapshot(p, o); }},
        {"whatsnew", [](const fs::path& p, std::ostream& o) { return SnapshotModes::whatsNewSnapshot(p, o); }},
        {"help", [](const fs::path& p, std::ostream& o) { return SnapshotModes::helpSnapshot(p, o); }},
        {"legal", [](const fs::path& p, std::ostream& o) { return SnapshotModes::legalSnapshot("EULA", p, o); }},
        {"squiggle", [](const fs::path& p, std::ostream& o) { return SnapshotModes::squiggleDemo(p, o); }},
    };
    const bool canGiveAway = [&] {
        const fs::path probe = out / "probe";
        std::ofstream(probe) << "x";
        return ::chown(probe.c_str(), 65534, 65534) == 0;
    }();
    for (const auto& [name, run] : modes) {
        const fs::path victim = out / (name + "-victim.txt");
        std::ofstream(victim) << "keep me";
        const fs::path link = out / (name + "-link.png");
        fs::create_symlink(victim, link);
        std::ostringstream log;
        EXPECT_EQ(run(link, log), 1) << name << ": " << log.str();
        EXPECT_NE(log.str().find("failed"), std::string::npos) << name;
        EXPECT_TRUE(fs::is_symlink(link)) << name;
        std::ifstream in(victim);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me")
            << name;

        if (canGiveAway) {
            const fs::path foreign = out / (name + "-foreign.png");
            std::ofstream(foreign) << "theirs";
            ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
            std::ostringstream refused;
            EXPECT_EQ(run(foreign, refused), 1) << name;
            std::ifstream theirs(foreign);
            const std::string kept((std::istreambuf_iterator<char>(theirs)), std::istreambuf_iterator<char>());
            EXPECT_TRUE(kept == "theirs") << name << ": replaced by " << kept.size() << " bytes";
        }

        const fs::path mine = out / (name + ".png");
        std::ofstream(mine) << "old";
        std::ostringstream wrote;
        EXPECT_EQ(run(mine, wrote), 0) << name << ": " << wrote.str();
        EXPECT_FALSE(load(mine).isNull()) << name;
    }

    std::ostringstream failed;
    EXPECT_EQ(SnapshotModes::aboutSnapshot(out / "no-such-folder" / "about.png", failed), 1);
    EXPECT_EQ(failed.str(), "failed to render the About window\n");
    failed.str("");
    EXPECT_EQ(SnapshotModes::whatsNewSnapshot(out / "no-such-folder" / "w.png", failed), 1);
    EXPECT_EQ(failed.str(), "failed to render the What's New window\n");
    failed.str("");
    EXPECT_EQ(SnapshotModes::helpSnapshot(out / "no-such-folder" / "h.png", failed), 1);
    EXPECT_EQ(failed.str(), "window content size: 620\u00d7660\nfailed to render the Help window\n");
    failed.str("");
    EXPECT_EQ(SnapshotModes::legalSnapshot("EULA", out / "no-such-folder" / "l.png", failed), 1);
    EXPECT_EQ(failed.str(), "window content size: 640\u00d7640\nfailed to render EULA\n");
    EXPECT_FALSE(fs::exists(out / "no-such-folder"));
}

TEST(WindowsAreMadeOnce, SecondRequestBringsTheSameWindowForward) {
    Snapshot::ensureApplication();
    ResourceDir resources;
    AboutWindow::present();
    QWidget* about = AboutWindow::existing();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->windowTitle(), "About Velmarin");
    about->move(about->pos() + QPoint(13, 7));
    const QPoint moved = about->pos();
    about->close();
    AboutWindow::present();
    EXPECT_EQ(AboutWindow::existing(), about);
    EXPECT_EQ(about->pos(), moved); // not centred again

    WhatsNewWindow::present();
    WhatsNewWindow::present();
    ASSERT_NE(WhatsNewWindow::existing(), nullptr);
    EXPECT_EQ(WhatsNewWindow::existing()->windowTitle(), "What's New in Velmarin");
    HelpWindow::present();
    ASSERT_NE(HelpWindow::existing(), nullptr);
    EXPECT_EQ(HelpWindow::existing()->windowTitle(), "Velmarin Help");
    EXPECT_EQ(HelpWindow::existing()->minimumSize(), QSize(520, 420));

    LegalDocumentWindow::show("EULA", "Velmarin License Agreement");
    QWidget* eula = LegalDocumentWindow::existing("EULA");
    LegalDocumentWindow::show("EULA", "another title");
    EXPECT_EQ(LegalDocumentWindow::existing("EULA"), eula);
    EXPECT_EQ(eula->windowTitle(), "Velmarin License Agreement");
    LegalDocumentWindow::show("ACKNOWLEDGMENTS", "Acknowledgments & Third-Party Licenses");
    EXPECT_NE(LegalDocumentWindow::existing("ACKNOWLEDGMENTS"), eula);
    EXPECT_EQ(AboutWindow::versionLine("1.2", std::string("57")), "Version 1.2 (57)");
    EXPECT_EQ(AboutWindow::versionLine("1.2", std::nullopt), "Version 1.2");
    for (QWidget* w : QApplication::topLevelWidgets())
        w->hide();
}

// Without a window manager there is no title bar to close a window with: Esc closes every
// information window, also when it reaches the window from a control inside that has no use for it.
TEST(WindowsAreMadeOnce, EscClosesTheInformationWindows) {
    Snapshot::ensureApplication();
    ResourceDir resources;
    const std::vector<std::pair<std::string, std::function<QWidget*()>>> windows = {
        {"About", [] { AboutWindow::present(); return AboutWindow::existing(); }},
        {"What's New", [] { WhatsNewWindow::present(); return WhatsNewWindow::existing(); }},
        {"Help", [] { HelpWindow::present(); return HelpWindow::existing(); }},
        {"EULA", [] { LegalDocumentWindow::show("EULA", "Velmarin License Agreement"); return LegalDocumentWindow::existing("EULA"); }},
    };
    for (const auto& [name, open] : windows) {
        for (bool fromInside : {false, true}) {
            QWidget* window = open();
            ASSERT_NE(window, nullptr) << name;
            ASSERT_TRUE(window->isVisible()) << name;
            QWidget* target = window;
            if (fromInside)
                for (auto* area : window->findChildren<QAbstractScrollArea*>()) target = area;
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(target, &esc);
            EXPECT_FALSE(window->isVisible()) << name << (fromInside ? " (from a control inside)" : "");
            window->hide();
        }
    }
}

TEST(OnboardingDownloads, GoThroughTheSharedRegistryAndFollowADownloadAlreadyRunning) {
    ManualMainQueue queue;
    std::deque<std::function<void()>> jobs;
    std::vector<std::string> started;
    std::function<void(const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&)> body;
    ModelDownloadRegistry registry(
        queue,
        [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler& progress,
            const CancellationToken& t) {
            started.push_back(id);
            if (body) body(progress, t);
        },
        [&](std::function<void()> job) { jobs.push_back(std::move(job)); });

    SystemProfile profile;
    profile.hasSupportedProcessor = true;
    profile.availableDiskBytes = 100'000'000'000;
    OnboardingViewModel::Callbacks c;
    c.downloadModel = OnboardingWindow::registryDownload(registry);
    OnboardingViewModel::Initial initial;
    initial.startingStep = OnboardingStep::model;
    auto vm =
        OnboardingViewModel::create(queue, profile, SystemCompatibility::supported(),
                                    ModelRecommendationPolicy{12, 24, 3}.recommend(profile), initial, c);

    // Another part of the program is already fetching the model: no second download starts.
    ASSERT_TRUE(registry.start(vm->selectedModelId()));
    vm->downloadAndContinue();
    EXPECT_EQ(jobs.size(), 1u);
    body = [](const HTTPSModelDownloader::ProgressHandler& progress, const CancellationToken&) {
        progress(DownloadProgress{4, 1});
        progress(DownloadProgress{4, 4});
    };
    auto job = std::move(jobs.front());
    jobs.pop_front();
    job();
    queue.runUntilIdle();
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(vm->phase(), OnboardingViewModel::Phase::ready());

    // A failure reaches the page with the downloader's text; retry starts it through the registry.
    body = [](const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {
        throw std::runtime_error("The model hub answered 404.");
    };
    vm->retryDownload();
    ASSERT_EQ(jobs.size(), 1u);
    job = std::move(jobs.front());
    jobs.pop_front();
    job();
    queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    EXPECT_EQ(vm->phase(), OnboardingViewModel::Phase::failed("The model hub answered 404."));

    // Choosing another model asks the registry to stop the download.
    body = [](const HTTPSModelDownloader::ProgressHandler& progress, const CancellationToken&) {
        for (int i = 0; i < 4; ++i)
            progress(DownloadProgress{4, i});
    };
    vm->retryDownload();
    EXPECT_TRUE(registry.isDownloading(vm->selectedModelId()));
    vm->changeModel();
    job = std::move(jobs.front());
    jobs.pop_front();
    job();
    queue.runUntilIdle();
    EXPECT_EQ(registry.status(vm->selectedModelId())->phase, ModelDownloadRegistry::Status::Phase::cancelled);
    EXPECT_EQ(vm->phase(), OnboardingViewModel::Phase::idle());

    // Stopped from elsewhere (the settings window's cancel): a failure the page can retry.
    vm->downloadAndContinue();
    ASSERT_TRUE(registry.cancel(vm->selectedModelId()));
    job = std::move(jobs.front());
    jobs.pop_front();
    job();
    queue.advance(OnboardingViewModel::minimumAttemptSeconds);
    EXPECT_EQ(vm->phase(), OnboardingViewModel::Phase::failed("The download was stopped."));
}

// The window's callbacks look in the models folder with the same test the running app loads by:
// a complete copy (catalog or custom model) is ready with no download started, an incomplete one
// is downloaded, and a failure tells the folder a copy goes in.
TEST(OnboardingDownloads, ACompleteCopyInTheModelsFolderIsReadyWithoutTheNetwork) {
    const fs::path models = fs::temp_directory_path() / ("onboarding-local-" + std::to_string(::getpid()));
    fs::remove_all(models);
    auto place = [&](const std::string& folder, std::vector<std::string> files) {
        fs::create_directories(models / folder);
        for (const auto& f : files) std::ofstream(models / folder / f) << "x";
    };
    place("owner--custom/main", {"config.json", "tokenizer.json", "model.safetensors"});
    place(*ModelCacheManager::folderName(ModelCatalog::defaultModelId) + "/rev-a",
          {"config.json", "tokenizer.json", "model.safetensors"});
    place("owner--staged/main", {"config.json", "tokenizer.json", "model.safetensors", "model.safetensors.partial"});
    // A sharded copy with its second shard left out: downloaded (resumed), and the failure names the shard.
    place("owner--sharded/main", {"config.json", "tokenizer.json", "model-00001-of-00002.safetensors"});
    std::ofstream(models / "owner--sharded/main/model.safetensors.index.json")
        << R"({"weight_map":{"a":"model-00001-of-00002.safetensors","b":"model-00002-of-00002.safetensors"}})";

    struct Case {
        std::string id;
        bool custom;
        bool downloads;
    };
    for (const Case& c : {Case{"owner/custom", true, false}, Case{std::string(ModelCatalog::defaultModelId), false, false},
                          Case{"owner/staged", true, true}, Case{"owner/sharded", true, true},
                          Case{"owner/absent", true, true}}) {
        ManualMainQueue queue;
        std::vector<std::string> started;
        ModelDownloadRegistry registry(
            queue,
            [&](const std::string& id, const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {
                started.push_back(id);
                throw std::runtime_error("The network request failed.");
            },
            [](std::function<void()> job) { job(); });
        OnboardingLaunch launch;
        launch.startingStep = OnboardingStep::model;
        launch.initialSelectedModelId = c.custom ? std::nullopt : std::optional(c.id);
        auto vm = OnboardingWindow::makeViewModel(launch, queue, models, registry);
        if (c.custom) {
            vm->setCustomModelText(c.id);
            vm->useCustomModel();
        }
        vm->downloadAndContinue();
        queue.advance(OnboardingViewModel::minimumAttemptSeconds);
        EXPECT_EQ(started.size(), c.downloads ? 1u : 0u) << c.id;
        if (!c.downloads) {
            EXPECT_EQ(vm->phase(), OnboardingViewModel::Phase::ready()) << c.id;
            continue;
        }
        ASSERT_EQ(vm->phase().kind, OnboardingViewModel::Phase::Kind::failed) << c.id;
        const std::string folder = (models / *ModelCacheManager::folderName(c.id) / "main").string() + "/";
        EXPECT_NE(vm->phase().message.find(folder), std::string::npos) << vm->phase().message;
        const bool namesShard = vm->phase().message.find("is incomplete. Missing: model-00002-of-00002.safetensors.") !=
                                std::string::npos;
        EXPECT_EQ(namesShard, c.id == "owner/sharded") << vm->phase().message;
    }
    fs::remove_all(models);
}

TEST(WindowsAreMadeOnce, TheSetupWindowIsRaisedNotRebuiltAndClosedByFinishing) {
    Snapshot::ensureApplication();
    ManualMainQueue queue;
    ModelDownloadRegistry registry(
        queue, [](const std::string&, const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {},
        [](std::function<void()>) {});
    int finished = 0;
    OnboardingLaunch launch;
    launch.startingStep = OnboardingStep::completion;
    launch.callbacks.isAccessibilityTrusted = [] { return true; };
    launch.callbacks.finish = [&] {
        ++finished;
        OnboardingWindow::close();
    };
    OnboardingWindow::present(launch, queue, fs::temp_directory_path(), registry);
    QWidget* window = OnboardingWindow::existing();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Welcome to Velmarin");
    EXPECT_EQ(window->size(), QSize(520, 480));
    OnboardingWindow::present(launch, queue, fs::temp_directory_path(), registry);
    EXPECT_EQ(OnboardingWindow::existing(), window);

    QPushButton* finish = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == "Finish setup") finish = b;
    ASSERT_NE(finish, nullptr);
    finish->click();
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(OnboardingWindow::existing(), nullptr);
    // The window goes now, while the queue its view model runs on still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Esc leaves a first run's setup open; a rerun's window closes like any other (Esc, its close
// button), tells the app, and goes, so the next "Run Setup Again…" opens a fresh one.
TEST(WindowsAreMadeOnce, ASetupRerunCanBeClosedAndAFirstRunCannot) {
    Snapshot::ensureApplication();
    ManualMainQueue queue;
    ModelDownloadRegistry registry(
        queue, [](const std::string&, const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {},
        [](std::function<void()>) {});
    enum class How { firstRunEsc, rerunEsc, rerunCloseButton };
    for (How how : {How::firstRunEsc, How::rerunEsc, How::rerunCloseButton}) {
        const bool rerun = how != How::firstRunEsc;
        int closedWithoutFinishing = 0;
        OnboardingLaunch launch;
        launch.isRerun = rerun;
        launch.closedWithoutFinishing = [&] { ++closedWithoutFinishing; };
        OnboardingWindow::present(launch, queue, fs::temp_directory_path(), registry);
        QWidget* window = OnboardingWindow::existing();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->windowFlags().testFlag(Qt::WindowCloseButtonHint), rerun);
        if (how == How::rerunCloseButton) {
            QCloseEvent close;
            QApplication::sendEvent(window, &close);
        } else {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(window, &esc);
        }
        QApplication::processEvents();
        if (rerun) {
            EXPECT_EQ(closedWithoutFinishing, 1);
            EXPECT_EQ(OnboardingWindow::existing(), nullptr);
        } else {
            EXPECT_EQ(closedWithoutFinishing, 0);
            EXPECT_TRUE(window->isVisible()) << "Esc closed a first run's setup";
            OnboardingWindow::close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
