// Renders every settings tab through the snapshot path on a real X server (Xvfb, the xcb
// platform, the DejaVu font) and checks each picture: the tab's title drawn where the page
// starts, and no control clipped (every widget inside its parent and the window, every button's
// and check box's text fitting its width). The PNGs go to a temporary folder, kept when
// CORVEL_KEEP_RENDERINGS names a folder to copy them to.
#include "SettingsWindow/SettingsWindow.hpp"

#include "XWheel.hpp"

#include "MLXPredictor/ModelDownloadRegistry.hpp"
#include "Platform/SpellChecker.hpp"
#include "Spelling/SpellCheckerLanguages.hpp"
#include "Support/Defaults.hpp"
#include "Support/Files.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

pid_t xvfbPid = 0;

void stopXvfb() {
    if (xvfbPid > 0) {
        ::kill(xvfbPid, SIGTERM);
        int status = 0;
        ::waitpid(xvfbPid, &status, 0);
        xvfbPid = 0;
    }
}

// Starts Xvfb on a free display (it writes the number it chose to the pipe) and returns ":N".
std::string startXvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    pid_t pid = ::fork();
    if (pid == 0) {
        // A test that aborts (a sanitizer report, a failed assertion in a helper) skips atexit:
        // the server must not outlive it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return "";
    }
    xvfbPid = pid;
    std::atexit(stopXvfb);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) return "";
    return ":" + number;
}

QApplication* application() {
    static QApplication* app = []() -> QApplication* {
        std::string display = startXvfb();
        if (display.empty()) return nullptr;
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        static int argc = 1;
        static char name[] = "SettingsWindowTests";
        static char* argv[] = {name, nullptr};
        auto* created = new QApplication(argc, argv);
        QApplication::setFont(QFont("DejaVu Sans", 10));
        return created;
    }();
    return app;
}

struct ScriptedPrompts final : SettingsPrompts {
    bool confirmClearLearnedData() override { return false; }
    void showGrammarNotice() override {}
    std::optional<fs::path> chooseExportFile() override { return std::nullopt; }
    std::optional<DesktopApp> chooseApp() override { return std::nullopt; }
    void openFolder(const fs::path&) override {}
    bool confirmDeleteModel(const std::string&, const fs::path&, int64_t) override { return false; }
};

class SettingsRenderingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app = application();
        ASSERT_NE(app, nullptr) << "Xvfb could not be started (package xvfb, scripts/deps/settings.txt)";
        dir = fs::temp_directory_path() / ("settings-render-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "models");
        writeModel("Quenmoor--gemma-4-E2B-6bit", 2'000'000);
        writeModel("someone--tiny-writer", 300'000);

        config = std::make_unique<AppConfigStore>(defaults);
        config->noteApp("org.gnome.TextEditor", std::string("Text Editor"));
        config->noteApp("org.mozilla.firefox", std::string("Firefox <b>Nightly</b>"));
        config->setInstructions("Write formally.", "org.gnome.TextEditor");
        config->setEnabled(false, "org.mozilla.firefox");
        config->setWebsiteEnabled(false, "example.com");
        config->setWebsiteEnabled(false, "news.example.org");
        config->setWritingLanguages({"en", "pl", "fi"});

        snippets = std::make_unique<SnippetStore>(std::nullopt);
        snippets->add(
            Snippet{Uuid::random(), ";addr", "221B Baker Street\nLondon NW1 6XE\nUnited Kingdom\nEarth"});
        snippets->add(Snippet{Uuid::random(), ";sig", "Best regards,\n<i>Ada</i>"});
        personalizer = std::make_unique<Personalizer>(std::nullopt, Personalizer::Config::standard(),
                                                      Personalizer::LanguageDetector{}, std::string(32, 'k'));
        personalizer->record(
            "The quarterly report is ready for review. Please send me your comments by Friday.", "en",
            "org.gnome.TextEditor", std::nullopt, Personalizer::Origin::userAuthored);

        auto checker = std::make_shared<ScriptedSpellChecker>();
        for (const char* id : {"en_US", "en_GB", "pl_PL", "de_DE", "fi_FI", "cs_CZ"})
            checker->setDictionary(id, {{"hello", "word"}, {}, {}, false});
        checker->setDictionary("xx", {{}, {}, {}, true});
        spelling = std::make_unique<SpellCheckerLanguages>(checker);
    }

    void TearDown() override {
        std::error_code ec;
        if (const char* keep = std::getenv("CORVEL_KEEP_RENDERINGS"); keep && *keep) {
            fs::create_directories(keep, ec);
            for (const auto& entry : fs::directory_iterator(dir, ec))
                if (entry.path().extension() == ".png")
                    fs::copy_file(entry.path(), fs::path(keep) / entry.path().filename(),
                                  fs::copy_options::overwrite_existing, ec);
        }
        fs::remove_all(dir, ec);
    }

    void writeModel(const std::string& folder, size_t bytes) {
        fs::create_directories(dir / "models" / folder / "main");
        std::ofstream(dir / "models" / folder / "main" / "model.safetensors") << std::string(bytes, 'w');
        for (const char* companion : {"config.json", "tokenizer.json"})
            std::ofstream(dir / "models" / folder / "main" / companion);
    }

    // A view model on the fixture's stores; with `owner`, its modal panels are that window's
    // (real alerts), and with `downloads`, its Download buttons use that registry.
    std::shared_ptr<ModelSettingsViewModel> makeModel(const std::string& activeModel, SettingsWindow* owner = nullptr,
                                                      ModelDownloadRegistry* downloads = nullptr) {
        SettingsServices services;
        services.config = config.get();
        services.personalizer = personalizer.get();
        services.snippetStore = snippets.get();
        services.mainQueue = &queue;
        services.spelling = spelling.get();
        services.prompts = &prompts;
        services.modelsDirectory = dir / "models";
        services.loginItem = {[] { return false; }, [](bool) { return true; }, [] { return false; }, [] {}};
        SettingsCallbacks callbacks;
        callbacks.currentSiteProvider = [] { return std::optional<std::string>("docs.example.net"); };
        callbacks.statusProvider = [this](std::function<void(std::string)> reply) { reply(statusReply); };
        services.downloads = downloads;
        if (owner) return owner->makeViewModel(activeModel, services, callbacks);
        return ModelSettingsViewModel::make(activeModel, services, callbacks);
    }

    // Renders and checks one tab; returns the image for further checks.
    QImage renderAndCheck(const std::shared_ptr<ModelSettingsViewModel>& model, SettingsTab tab,
                          const std::string& file, const std::string& expectedTitle,
                          bool scrolledDown = false) {
        fs::path out = dir / file;
        QImage seen;
        bool ok = renderSettingsSnapshot(model, tab, out, [&](SettingsWindow& window, const QImage& image) {
            seen = image;
            checkLayout(window, expectedTitle, image, scrolledDown);
        });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(fs::exists(out));
        QImage read(QString::fromStdString(out.string()));
        EXPECT_EQ(read.size(), QSize(SettingsWindow::contentWidth * 2, SettingsWindow::contentHeight * 2));
        return seen;
    }

    static void checkLayout(SettingsWindow& window, const std::string& expectedTitle, const QImage& image,
                            bool scrolledDown) {
        SCOPED_TRACE(expectedTitle);
        // The title: the page's first line, at the page's top-left, drawn in ink.
        auto* title = qobject_cast<QLabel*>(window.pageTitle());
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text().toStdString(), expectedTitle);
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        QRect titleRect(title->mapTo(&window, QPoint(0, 0)), title->size());
        if (scrolledDown) {
            // The page was scrolled to a section further down: the title is above the view.
            EXPECT_LT(titleRect.bottom(), 0);
        } else {
            checkTitleDrawn(window, titleRect, image);
        }
        checkNothingClipped(window);
    }

    static void checkTitleDrawn(SettingsWindow& window, const QRect& titleRect, const QImage& image) {
        EXPECT_GE(titleRect.left(), SettingsWindow::sidebarWidth);
        EXPECT_LE(titleRect.left(), SettingsWindow::sidebarWidth + 40);
        EXPECT_LE(titleRect.top(), 40);
        QColor background = window.palette().color(QPalette::Window);
        int ink = 0;
        for (int y = titleRect.top() * 2; y < titleRect.bottom() * 2; ++y)
            for (int x = titleRect.left() * 2; x < titleRect.right() * 2; ++x) {
                QColor c = image.pixelColor(x, y);
                if (std::abs(c.lightness() - background.lightness()) > 100) ++ink;
            }
        EXPECT_GT(ink, 150) << "no title text drawn at the top of the page";
    }

    static void checkNothingClipped(SettingsWindow& window) {
        const QRect windowRect = window.rect();
        for (QWidget* w : window.findChildren<QWidget*>()) {
            if (!w->isVisibleTo(&window) || w->isWindow()) continue;
            QWidget* parent = w->parentWidget();
            bool scrolledContent = parent && parent->objectName() == "qt_scrollarea_viewport";
            std::string what =
                w->metaObject()->className() + std::string(" '") +
                (qobject_cast<QAbstractButton*>(w) ? qobject_cast<QAbstractButton*>(w)->text().toStdString()
                 : qobject_cast<QLabel*>(w)        ? qobject_cast<QLabel*>(w)->text().left(40).toStdString()
                                                   : w->objectName().toStdString()) +
                "'";
            if (scrolledContent) {
                EXPECT_LE(w->width(), parent->width()) << what << " wider than its scroll area";
                continue;
            }
            if (parent && parent != &window) {
                EXPECT_TRUE(parent->rect().contains(w->geometry())) << what << " sticks out of its parent";
            }
            // Widgets on screen (not scrolled away) lie inside the window.
            QRect onWindow(w->mapTo(&window, QPoint(0, 0)), w->size());
            bool insideScroll = false;
            for (QWidget* a = parent; a && a != &window; a = a->parentWidget())
                if (a->objectName() == "qt_scrollarea_viewport") insideScroll = true;
            if (!insideScroll) {
                EXPECT_TRUE(windowRect.contains(onWindow)) << what << " outside the window";
            } else {
                EXPECT_TRUE(onWindow.left() >= 0 && onWindow.right() <= windowRect.right())
                    << what << " outside the window";
            }

            if (auto* button = qobject_cast<QAbstractButton*>(w); button && !button->text().isEmpty()) {
                int needed = button->fontMetrics().horizontalAdvance(button->text());
                EXPECT_LE(needed, button->width()) << what << " text clipped";
            }
            if (auto* label = qobject_cast<QLabel*>(w);
                label && !label->wordWrap() && !label->text().isEmpty()) {
                int needed = label->fontMetrics().horizontalAdvance(label->text().split('\n').first());
                EXPECT_LE(needed, label->width() + 1) << what << " text clipped";
            }
            if (auto* label = qobject_cast<QLabel*>(w)) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << what;
            }
        }
    }

    QApplication* app = nullptr;
    fs::path dir;
    MemoryDefaults defaults;
    std::unique_ptr<AppConfigStore> config;
    std::unique_ptr<SnippetStore> snippets;
    std::unique_ptr<Personalizer> personalizer;
    std::unique_ptr<SpellCheckerLanguages> spelling;
    ManualMainQueue queue;
    ScriptedPrompts prompts;
    std::string statusReply = "ready \u2713";
};

// Runs the event loop for about `milliseconds`.
void settle(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < milliseconds)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Shows the window on the X server and waits (bounded) until it is mapped and holds the focus.
bool showAndActivate(SettingsWindow& window) {
    window.show();
    window.activateWindow();
    QElapsedTimer waited;
    waited.start();
    while (!window.isActiveWindow() && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    return window.isActiveWindow();
}

// `notches` turns of the wheel down (the page moves up) with the pointer over the middle of
// `target`, made by the X server itself, so they arrive as a user's would (fewer when `target`
// goes away meanwhile).
void turnWheelDown(QPointer<QWidget> target, int notches) {
    for (int i = 0; i < notches && target; ++i) {
        // Aimed anew each time: the page moves under the pointer.
        const QPoint at = target->mapToGlobal(QPoint(target->width() / 2, target->height() / 2));
        ASSERT_TRUE(corvel::testing::xWheelDownAt(at.x(), at.y()));
        settle(80);
    }
}

} // namespace

TEST_F(SettingsRenderingTest, TheWheelScrollsThePageOverControlsWithoutTheFocus) {
    SettingsWindow window;
    auto model = makeModel(std::string(ModelCatalog::instructE2BModelId));
    model->setSelectedTab(SettingsTab::advanced);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    QPointer<QComboBox> promptStyle;
    for (auto* combo : window.findChildren<QComboBox*>())
        if (combo->itemText(0).startsWith("Automatic (")) promptStyle = combo;
    ASSERT_NE(promptStyle, nullptr);
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QScrollBar* bar = scroll->verticalScrollBar();
    scroll->ensureWidgetVisible(promptStyle, 0, 0);
    QApplication::processEvents();
    const int before = bar->value();
    ASSERT_LT(before, bar->maximum()) << "the page must have room to scroll for this check";
    const std::string style = model->promptStyleOverride();
    const int index = promptStyle->currentIndex();
    window.setFocus(Qt::OtherFocusReason);
    ASSERT_FALSE(promptStyle->hasFocus());

    turnWheelDown(promptStyle.data(), 6);
    EXPECT_EQ(model->promptStyleOverride(), style) << "the wheel changed an unfocused drop-down";
    EXPECT_EQ(config->promptStyleOverride().value_or(""), style);
    ASSERT_NE(promptStyle, nullptr) << "a changed setting rebuilt the page";
    EXPECT_EQ(promptStyle->currentIndex(), index);
    EXPECT_GT(bar->value(), before) << "the page did not scroll";

    // Every drop-down and slider of every page behaves so, and none takes the focus from the wheel.
    for (SettingsTab tab : allSettingsTabs) {
        model->setSelectedTab(tab);
        window.rebuildNow();
        for (QWidget* control : window.pageArea()->findChildren<QWidget*>()) {
            if (!qobject_cast<QComboBox*>(control) && !qobject_cast<QAbstractSlider*>(control)) continue;
            if (qobject_cast<QScrollBar*>(control)) continue;
            EXPECT_NE(control->focusPolicy(), Qt::WheelFocus) << title(tab);
            const int value = qobject_cast<QComboBox*>(control) ? qobject_cast<QComboBox*>(control)->currentIndex()
                                                                 : qobject_cast<QAbstractSlider*>(control)->value();
            QWheelEvent wheel(QPointF(2, 2), control->mapToGlobal(QPointF(2, 2)), QPoint(), QPoint(0, -120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(control, &wheel);
            const int after = qobject_cast<QComboBox*>(control) ? qobject_cast<QComboBox*>(control)->currentIndex()
                                                                 : qobject_cast<QAbstractSlider*>(control)->value();
            EXPECT_EQ(after, value) << title(tab) << ": " << control->metaObject()->className();
        }
    }

    // With the focus, the drop-down is the user's to turn.
    model->setSelectedTab(SettingsTab::advanced);
    window.rebuildNow();
    for (auto* combo : window.findChildren<QComboBox*>())
        if (combo->itemText(0).startsWith("Automatic (")) promptStyle = combo;
    promptStyle->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(promptStyle->hasFocus());
    turnWheelDown(promptStyle.data(), 1);
    EXPECT_NE(model->promptStyleOverride(), style) << "a focused drop-down takes the wheel";
    window.close();
}

TEST_F(SettingsRenderingTest, AlertsCarryTheirTitleInBoldInTheirBody) {
    SettingsWindow window;
    auto model = makeModel(std::string(ModelCatalog::defaultModelId), &window);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    bool seen = false;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        // Closed whatever the checks find.
        struct Closer {
            QMessageBox* box;
            ~Closer() {
                if (box->isVisible()) box->reject();
            }
        } closer{box};
        QLabel* title = nullptr;
        for (auto* l : box->findChildren<QLabel*>())
            if (l->isVisible() && l->text() == "Clear Learned Data?") title = l;
        ASSERT_NE(title, nullptr) << "the title is not in the alert's body";
        EXPECT_TRUE(title->font().bold());
        EXPECT_EQ(title->textFormat(), Qt::PlainText);
        bool message = false;
        for (auto* l : box->findChildren<QLabel*>())
            if (l->isVisible() && l->text().startsWith("Velmarin will forget every sentence")) {
                message = true;
                // Two sentences read in two or three lines, not a narrow column.
                EXPECT_LE(l->height(), l->fontMetrics().lineSpacing() * 3 + 4) << l->width();
            }
        EXPECT_TRUE(message);
        box->grab().save(QString::fromStdString((dir / "clear-learned-alert.png").string()));
        // Return keeps the data: Cancel is the default, erasing takes a click on Clear.
        ASSERT_NE(box->defaultButton(), nullptr);
        EXPECT_EQ(box->defaultButton()->text(), "Cancel");
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(box, &enter);
        EXPECT_FALSE(box->isVisible()) << "Return answers the alert";
        seen = true;
    });
    const auto before = model->learnedCount();
    model->clearLearnedData();
    EXPECT_TRUE(seen);
    EXPECT_GE(model->learnedCount(), 1) << "nothing is cleared without the click";
    EXPECT_EQ(model->learnedCount(), before);
    window.close();
}

TEST_F(SettingsRenderingTest, AppPickerRowsAreOneHeightWithNamesInOneColumn) {
    // Three apps: one with an image for its icon, one whose icon is missing, one without any.
    const fs::path apps = dir / "data" / "applications";
    fs::create_directories(apps);
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(40, 120, 220));
    ASSERT_TRUE(icon.save(QString::fromStdString((dir / "icon.png").string())));
    std::ofstream(apps / "with-icon.desktop")
        << "[Desktop Entry]\nType=Application\nName=Alpha Notes\nIcon=" << (dir / "icon.png").string() << "\n";
    std::ofstream(apps / "missing-icon.desktop")
        << "[Desktop Entry]\nType=Application\nName=Beta Mail\nIcon=/nonexistent/beta.png\n";
    std::ofstream(apps / "no-icon.desktop") << "[Desktop Entry]\nType=Application\nName=Gamma Chat\n";
    // A theme that has its icon only at 16 points, smaller than the slot; and a name in lower case.
    const fs::path themeDir = dir / "icons" / "testtheme";
    fs::create_directories(themeDir / "16x16" / "apps");
    std::ofstream(themeDir / "index.theme") << "[Icon Theme]\nName=testtheme\nDirectories=16x16/apps\n\n"
                                               "[16x16/apps]\nSize=16\nType=Fixed\n";
    QImage small(16, 16, QImage::Format_ARGB32);
    small.fill(QColor(220, 60, 40));
    ASSERT_TRUE(small.save(QString::fromStdString((themeDir / "16x16" / "apps" / "small-app.png").string())));
    std::ofstream(apps / "small.desktop") << "[Desktop Entry]\nType=Application\nName=delta Draw\nIcon=small-app\n";
    const QStringList savedSearch = QIcon::themeSearchPaths();
    const QString savedTheme = QIcon::themeName();
    QIcon::setThemeSearchPaths({QString::fromStdString((dir / "icons").string())});
    QIcon::setThemeName("testtheme");
    const std::string savedHome = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    const std::string savedDirs = std::getenv("XDG_DATA_DIRS") ? std::getenv("XDG_DATA_DIRS") : "";
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);

    SettingsWindow window;
    auto model = makeModel(std::string(ModelCatalog::defaultModelId), &window);
    model->setSelectedTab(SettingsTab::apps);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    bool seen = false;
    QTimer::singleShot(0, [&] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        struct Closer {
            QWidget* dialog;
            ~Closer() { static_cast<QDialog*>(dialog)->reject(); }
        } closer{dialog};
        auto* list = dialog->findChild<QListWidget*>();
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 4);
        settle(50);
        std::set<int> heights;
        QStringList names;
        for (int row = 0; row < list->count(); ++row) {
            QListWidgetItem* item = list->item(row);
            names << item->text();
            heights.insert(list->visualItemRect(item).height());
            EXPECT_FALSE(item->icon().isNull()) << item->text().toStdString() << ": no room kept for an icon";
            // Every icon fills the whole slot, so every name starts at the same place; a smaller
            // one is drawn in the middle of it.
            EXPECT_EQ(item->icon().actualSize(list->iconSize()), list->iconSize()) << item->text().toStdString();
            if (item->text() == "delta Draw") {
                const QImage drawn = item->icon().pixmap(list->iconSize()).toImage();
                QRect ink;
                for (int y = 0; y < drawn.height(); ++y)
                    for (int x = 0; x < drawn.width(); ++x)
                        if (qAlpha(drawn.pixel(x, y)) > 128) ink |= QRect(x, y, 1, 1);
                ASSERT_FALSE(ink.isNull());
                EXPECT_NEAR(ink.center().x(), drawn.width() / 2.0, 2.0) << "the small icon is not centred";
            }
        }
        EXPECT_EQ(names.join("|").toStdString(), "Alpha Notes|Beta Mail|delta Draw|Gamma Chat")
            << "names are listed without regard to case";
        EXPECT_EQ(heights.size(), 1u) << "rows of different heights";
        dialog->grab().save(QString::fromStdString((dir / "app-picker.png").string()));
        seen = true;
    });
    model->addAppFromPicker();
    EXPECT_TRUE(seen);
    window.close();
    QIcon::setThemeSearchPaths(savedSearch);
    QIcon::setThemeName(savedTheme);
    ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", savedDirs.c_str(), 1);
    if (savedHome.empty()) ::unsetenv("XDG_DATA_HOME");
    if (savedDirs.empty()) ::unsetenv("XDG_DATA_DIRS");
}

// "Use" on a custom model that is not on disk: while it is fetched the page says the current model
// stays active and offers Cancel; offline, the failure is told under the field, which keeps the id.
TEST_F(SettingsRenderingTest, ACustomModelBeingFetchedAndItsFailureAreToldUnderTheField) {
    std::deque<std::function<void()>> jobs;
    ModelDownloadRegistry registry(
        queue,
        [](const std::string&, const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {
            throw std::runtime_error("Could not resolve host huggingface.co");
        },
        [&jobs](std::function<void()> job) { jobs.push_back(std::move(job)); });
    SettingsWindow window;
    const std::string working(ModelCatalog::defaultModelId);
    auto model = makeModel(working, &window, &registry);
    model->setSelectedTab(SettingsTab::model);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    model->setCustomId("mlx-community/Qwen3-0.6B-4bit");
    model->useCustom();
    settle(50);
    const auto texts = [&] {
        QStringList all;
        for (auto* l : window.findChildren<QLabel*>())
            if (l->isVisibleTo(&window)) all << l->text().remove(QChar(0x200B));
        return all.join("|").toStdString();
    };
    EXPECT_NE(texts().find("The current model stays active until it is."), std::string::npos) << texts();
    bool cancel = false;
    for (auto* b : window.findChildren<QPushButton*>())
        if (b->isVisibleTo(&window) && b->text() == "Cancel") cancel = true;
    EXPECT_TRUE(cancel);
    checkNothingClipped(window);
    window.grab().save(QString::fromStdString((dir / "model-custom-fetching.png").string()));

    ASSERT_EQ(jobs.size(), 1u);
    jobs.front()();
    queue.runUntilIdle();
    settle(50);
    EXPECT_EQ(model->activeModelId(), working) << "the working model stays";
    EXPECT_NE(texts().find("Could not resolve host"), std::string::npos) << texts();
    EXPECT_EQ(texts().find("stays active until it is"), std::string::npos);
    bool kept = false;
    for (auto* field : window.findChildren<QLineEdit*>())
        if (field->text() == "mlx-community/Qwen3-0.6B-4bit") kept = true;
    EXPECT_TRUE(kept) << "the field keeps the id";
    window.grab().save(QString::fromStdString((dir / "model-custom-failed.png").string()));
    window.close();
}

// A refused snippet says why beside the trigger field, and the page still fits.
TEST_F(SettingsRenderingTest, ARefusedSnippetSaysWhyBesideTheField) {
    auto model = makeModel(std::string(ModelCatalog::defaultModelId));
    model->setNewTrigger("my addr");
    model->setNewExpansion("221B Baker Street");
    model->addSnippet();
    ASSERT_TRUE(model->snippetEntryError());
    bool seen = false;
    renderSettingsSnapshot(model, SettingsTab::snippets, dir / "snippets-refused.png",
                           [&](SettingsWindow& window, const QImage&) {
                               checkNothingClipped(window);
                               auto* reason = window.findChild<QLabel*>("snippetEntryError");
                               ASSERT_NE(reason, nullptr);
                               EXPECT_TRUE(reason->isVisibleTo(&window));
                               EXPECT_EQ(reason->text().toStdString(), *model->snippetEntryError());
                               seen = true;
                           });
    EXPECT_TRUE(seen);
}

TEST_F(SettingsRenderingTest, ADownloadErrorIsShownAtTheModelThatFailedAndScrolledIntoView) {
    ModelDownloadRegistry registry(
        queue,
        [](const std::string&, const HTTPSModelDownloader::ProgressHandler&, const CancellationToken&) {
            throw std::runtime_error("Could not resolve host huggingface.co");
        },
        [](std::function<void()> job) { job(); });
    SettingsWindow window;
    auto model = makeModel(std::string(ModelCatalog::instructE2BModelId), &window, &registry);
    model->setSelectedTab(SettingsTab::model);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    // A catalog model that is not the active one, taken off the disk.
    std::optional<CatalogModel> failing;
    for (const auto& m : model->catalog())
        if (m.repoId != model->activeModelId()) failing = m;
    ASSERT_TRUE(failing.has_value());
    std::string folder = failing->repoId;
    if (const auto slash = folder.find('/'); slash != std::string::npos) folder.replace(slash, 1, "--");
    fs::remove_all(dir / "models" / folder);
    model->refreshDisk();
    QApplication::processEvents();
    ASSERT_NE(model->diskState(failing->repoId).kind, ModelSettingsViewModel::DiskState::Kind::downloaded);
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    scroll->verticalScrollBar()->setValue(0);

    model->fastDownload(*failing);
    queue.advance(1.0);
    QApplication::processEvents();
    QApplication::processEvents();
    ASSERT_TRUE(model->downloadError().has_value());
    auto* error = window.findChild<QLabel*>("downloadError");
    ASSERT_NE(error, nullptr) << "no download error on the page";
    EXPECT_NE(error->text().indexOf("Could not resolve host"), -1) << error->text().toStdString();
    // In the card of the model that failed.
    QWidget* card = error->parentWidget();
    ASSERT_NE(card, nullptr);
    bool named = false;
    for (auto* l : card->findChildren<QLabel*>())
        if (l->text().toStdString() == failing->displayName) named = true;
    EXPECT_TRUE(named) << "the error is not in " << failing->displayName << "'s card";
    // Within the visible part of the page.
    scroll = window.findChild<QScrollArea*>();
    const QRect shown(error->mapTo(scroll->viewport(), QPoint(0, 0)), error->size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(shown))
        << "error at " << shown.y() << ", view " << scroll->viewport()->height() << " tall";
    window.renderContent().save(QString::fromStdString((dir / "model-download-error.png").string()));
    window.close();
}

// A copy that lacks a file is neither called downloaded nor left to fail on "Use": its card says
// what is missing and offers to fetch the rest.
TEST_F(SettingsRenderingTest, AnIncompleteCopyNamesWhatItLacksInItsCard) {
    fs::remove(dir / "models" / "Quenmoor--gemma-4-E2B-6bit" / "main" / "tokenizer.json");
    SettingsWindow window;
    auto model = makeModel("someone/tiny-writer", &window);
    model->setSelectedTab(SettingsTab::model);
    window.setViewModel(model);
    ASSERT_TRUE(showAndActivate(window));
    auto* note = window.findChild<QLabel*>("missingFiles");
    ASSERT_NE(note, nullptr) << "no card says what is missing";
    EXPECT_EQ(note->text().toStdString(), "Missing: tokenizer.json");
    QWidget* card = note->parentWidget();
    ASSERT_NE(card, nullptr);
    QStringList texts;
    for (auto* l : card->findChildren<QLabel*>()) texts << l->text();
    for (auto* b : card->findChildren<QPushButton*>()) texts << b->text();
    EXPECT_FALSE(texts.filter("Downloaded").size()) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.filter("Incomplete").size()) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Download")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Use")) << texts.join(" | ").toStdString();
    checkNothingClipped(window);
    window.close();
}

TEST_F(SettingsRenderingTest, EveryTabRendersWithItsTitleAndNothingClipped) {
    const std::pair<SettingsTab, const char*> tabs[] = {{SettingsTab::general, "General"},
                                                        {SettingsTab::apps, "Apps"},
                                                        {SettingsTab::contextAwareness, "Context awareness"},
                                                        {SettingsTab::performance, "Performance"},
                                                        {SettingsTab::model, "Local Model"},
                                                        {SettingsTab::snippets, "Snippets"},
                                                        {SettingsTab::advanced, "Advanced"}};
    for (const auto& [tab, expected] : tabs) {
        auto model = makeModel(std::string(ModelCatalog::defaultModelId));
        renderAndCheck(model, tab, "base-" + std::string(title(tab)) + ".png", expected);
    }
}

TEST_F(SettingsRenderingTest, ExpandedLanguagesAndInstructionTunedModelPagesFit) {
    auto languages = makeModel(std::string(ModelCatalog::defaultModelId));
    languages->apply(SettingsFocus::languages());
    renderAndCheck(languages, SettingsTab::general, "general-languages.png", "General", true);

    const std::string instruct(ModelCatalog::instructE2BModelId);
    auto apps = makeModel(instruct);
    apps->apply(SettingsFocus::app(std::string("org.gnome.TextEditor"), std::nullopt));
    renderAndCheck(apps, SettingsTab::apps, "apps-selected.png", "Apps");

    auto advanced = makeModel(instruct);
    advanced->setGrammarModel(std::string(ModelCatalog::defaultGrammarModelId));
    renderAndCheck(advanced, SettingsTab::advanced, "advanced-grammar.png", "Advanced");

    auto model = makeModel(instruct);
    renderAndCheck(model, SettingsTab::model, "model-instruct.png", "Local Model");
}

TEST_F(SettingsRenderingTest, SnapshotModeParsesItsArgumentsAndWritesThroughATemporaryFile) {
    auto parsed = SettingsSnapshotRequest::parse({"general", "/x/out.png"});
    EXPECT_EQ(parsed.tab, SettingsTab::general);
    EXPECT_EQ(parsed.output, fs::path("/x/out.png"));
    parsed = SettingsSnapshotRequest::parse({"CONTEXT AWARENESS"});
    EXPECT_EQ(parsed.tab, SettingsTab::contextAwareness);
    EXPECT_EQ(parsed.output, fs::path("/tmp/settings.png"));
    parsed = SettingsSnapshotRequest::parse({"--model", "general"});
    EXPECT_EQ(parsed.tab, SettingsTab::advanced);
    parsed = SettingsSnapshotRequest::parse({"nonsense", "snippets", "a.png", "b.png"});
    EXPECT_EQ(parsed.tab, SettingsTab::advanced);
    EXPECT_EQ(parsed.output, fs::path("a.png"));

    // A symbolic link at the target is refused, and both it and what it points at stay as they were.
    fs::path victim = dir / "victim.txt";
    std::ofstream(victim) << "keep me";
    fs::path target = dir / "out.png";
    fs::create_symlink(victim, target);
    setStandardDefaults(std::make_shared<MemoryDefaults>());
    std::ostringstream refused;
    EXPECT_EQ(runSettingsSnapshot({"performance", target.string()}, refused), 1);
    EXPECT_EQ(refused.str(), "failed to render Settings\n");
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(readFile(victim), "keep me");

    // A plain path is written through a temporary file renamed into place.
    fs::remove(target);
    std::ofstream(target) << "old";
    std::ostringstream out;
    int code = runSettingsSnapshot({"performance", target.string()}, out);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out.str(), "wrote " + target.string() + " (Performance)\n");
    EXPECT_FALSE(QImage(QString::fromStdString(target.string())).isNull());
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_NE(entry.path().filename().string().rfind(".out.png.tmp-", 0), 0u) << "no temporary file is left";

    std::ostringstream failed;
    EXPECT_EQ(runSettingsSnapshot({(dir / "missing-folder" / "x.png").string()}, failed), 1);
    EXPECT_EQ(failed.str(), "failed to render Settings\n");
}

// A recorder showing "Ctrl+Shift+G" has room around its title like any push button.
TEST_F(SettingsRenderingTest, ShortcutRecordersLeaveRoomAroundTheirTitle) {
    auto model = makeModel(std::string(ModelCatalog::instructE2BModelId));
    bool checked = false;
    renderSettingsSnapshot(model, SettingsTab::advanced, dir / "recorders.png", [&](SettingsWindow& window, const QImage&) {
        for (const char* name : {"fixNearestRecorder", "fixAllRecorder"}) {
            auto* recorder = window.findChild<QPushButton*>(name);
            ASSERT_NE(recorder, nullptr) << name;
            const int text = recorder->fontMetrics().horizontalAdvance(recorder->text());
            EXPECT_GE(recorder->width() - text, 20) << recorder->text().toStdString() << " has almost no padding";
            const int recording = recorder->fontMetrics().horizontalAdvance(QString::fromUtf8("Press keys\u2026"));
            EXPECT_GE(recorder->width() - recording, 20);
        }
        EXPECT_EQ(window.findChild<QPushButton*>("fixAllRecorder")->text().toStdString(), "Ctrl+Shift+G");
        if (auto* scroll = window.findChild<QScrollArea*>())
            scroll->ensureWidgetVisible(window.findChild<QPushButton*>("fixAllRecorder"));
        QApplication::processEvents();
        window.grab().save(QString::fromStdString((dir / "recorders-shown.png").string()));
        checked = true;
    });
    EXPECT_TRUE(checked);
}

TEST_F(SettingsRenderingTest, ShortcutRecorderTakesOnlyUsableCombinations) {
    auto model = makeModel(std::string(ModelCatalog::instructE2BModelId));
    bool checked = false;
    renderSettingsSnapshot(
        model, SettingsTab::advanced, dir / "recorder.png", [&](SettingsWindow& window, const QImage&) {
            auto* nearest = window.findChild<QPushButton*>("fixNearestRecorder");
            ASSERT_NE(nearest, nullptr);
            EXPECT_EQ(nearest->text().toStdString(), "Ctrl+G");
            auto press = [&](int key, Qt::KeyboardModifiers modifiers) {
                QKeyEvent event(QEvent::KeyPress, key, modifiers);
                QApplication::sendEvent(nearest, &event);
            };
            nearest->click();
            EXPECT_EQ(nearest->text().toStdString(), "Press keys\u2026");
            press(Qt::Key_A, Qt::NoModifier);
            press(Qt::Key_A, Qt::ShiftModifier);
            press(Qt::Key_G, Qt::ControlModifier | Qt::ShiftModifier); // the other action's shortcut
            press(Qt::Key_F5, Qt::ControlModifier);
            EXPECT_EQ(nearest->text().toStdString(), "Press keys\u2026") << "refused keys keep it recording";
            EXPECT_EQ(config->grammarFixNearestShortcut(), KeyBinding(5, KeyBinding::control));
            press(Qt::Key_Escape, Qt::ControlModifier);
            EXPECT_EQ(nearest->text().toStdString(), "Ctrl+G") << "Escape cancels";
            nearest->click();
            press(Qt::Key_H, Qt::ControlModifier | Qt::AltModifier);
            EXPECT_EQ(nearest->text().toStdString(), "Ctrl+Alt+H");
            EXPECT_EQ(config->grammarFixNearestShortcut(),
                      KeyBinding(4, KeyBinding::control | KeyBinding::option));
            checked = true;
        });
    EXPECT_TRUE(checked);
}

// A long status line (a failed load naming a long model id) wraps inside the page: the page never
// grows wider than the window, and Use, Download, Delete and Models Folder stay within reach.
TEST_F(SettingsRenderingTest, ALongStatusWrapsAndEveryModelButtonStaysReachable) {
    const std::string longId = "mlx-community/an-extraordinarily-long-model-repository-name-that-keeps-going-4bit";
    statusReply = "unavailable (using stub): " + longId +
                  " could not be loaded: config.json names the architecture \u201cSomethingNobodyShipsForCausalLM\u201d, "
                  "which this version does not run";
    writeModel("someone--" + std::string(60, 'x'), 1000);
    auto model = makeModel(longId);
    queue.advance(1.0); // the poll answers with the long status
    ASSERT_EQ(model->statusText(), statusReply);
    bool checked = false;
    renderSettingsSnapshot(model, SettingsTab::model, dir / "model-long-status.png",
                           [&](SettingsWindow& window, const QImage&) {
                               checkNothingClipped(window);
                               auto* status = window.findChild<QLabel*>("statusText");
                               ASSERT_NE(status, nullptr);
                               EXPECT_GT(status->height(), status->fontMetrics().lineSpacing() * 2)
                                   << "the long status wraps";
                               std::set<std::string> reachable;
                               for (auto* b : window.findChildren<QPushButton*>()) {
                                   if (!b->isVisibleTo(&window)) continue;
                                   const QRect r(b->mapTo(&window, QPoint(0, 0)), b->size());
                                   EXPECT_TRUE(r.left() >= 0 && r.right() <= window.width())
                                       << b->text().toStdString() << " is off the window's side";
                                   reachable.insert(b->text().toStdString());
                               }
                               std::vector<std::string> expected{"Use", "Delete", "Models Folder"};
                               for (const auto& m : model->catalog())
                                   if (model->diskState(m.repoId).kind != ModelSettingsViewModel::DiskState::Kind::downloaded)
                                       expected.push_back("Download");
                               for (const auto& name : expected)
                                   EXPECT_TRUE(reachable.count(name)) << name << " not among the buttons";
                               checked = true;
                           });
    EXPECT_TRUE(checked);
}

// The places a long run may break at never split a character: not the two halves of one outside
// the BMP (an emoji in a folder name), nor a letter and the accent that follows it.
TEST_F(SettingsRenderingTest, BreakPointsInALongStatusKeepEveryCharacterWhole) {
    // Each run puts a character that must stay whole across its 24th UTF-16 unit.
    statusReply = "failed: " + std::string(23, 'b') + "\U0001F600" +
                  std::string(30, 'c') + " and " + std::string(23, 'd') + "e\u0301" + std::string(30, 'f');
    auto model = makeModel(std::string(ModelCatalog::defaultModelId));
    queue.advance(1.0); // the poll answers with the status
    ASSERT_EQ(model->statusText(), statusReply);
    bool checked = false;
    renderSettingsSnapshot(model, SettingsTab::model, dir / "model-status-whole.png",
                           [&](SettingsWindow& window, const QImage&) {
                               auto* status = window.findChild<QLabel*>("statusText");
                               ASSERT_NE(status, nullptr);
                               const QString shown = status->text();
                               EXPECT_EQ(QString(shown).remove(QChar(0x200B)).toStdString(), statusReply);
                               for (qsizetype i = 0; i + 1 < shown.size(); ++i)
                                   EXPECT_FALSE(shown[i + 1] == QChar(0x200B) &&
                                                (shown[i].isHighSurrogate() ||
                                                 (i + 2 < shown.size() && shown[i + 2].isMark())))
                                       << "a break point inside a character at " << i;
                               checked = true;
                           });
    EXPECT_TRUE(checked);
}

TEST_F(SettingsRenderingTest, StatusAndTypingUpdateInPlaceWithoutRebuildingThePage) {
    auto model = makeModel(std::string(ModelCatalog::instructE2BModelId));
    bool checked = false;
    renderSettingsSnapshot(
        model, SettingsTab::model, dir / "status.png", [&](SettingsWindow& window, const QImage&) {
            QWidget* title = window.pageTitle();
            auto* status = window.findChild<QLabel*>("statusText");
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->text().toStdString(), "\u2026");
            queue.advance(1.0); // the poll answers "ready ✓"
            EXPECT_EQ(model->statusText(), "ready \u2713");
            QApplication::processEvents();
            EXPECT_EQ(status->text().toStdString(), "ready \u2713");
            EXPECT_EQ(window.pageTitle(), title) << "a status line change must not rebuild the page";

            model->setSelectedTab(SettingsTab::apps);
            QApplication::processEvents();
            QWidget* appsTitle = window.pageTitle();
            ASSERT_NE(appsTitle, title);
            auto editors = window.findChildren<QPlainTextEdit*>();
            ASSERT_FALSE(editors.empty());
            editors.front()->setFocus();
            editors.front()->insertPlainText("Keep it short.");
            QApplication::processEvents();
            EXPECT_EQ(config->globalInstructions(), "Keep it short.");
            EXPECT_EQ(window.pageTitle(), appsTitle) << "typing must not rebuild the page under the cursor";
            checked = true;
        });
    EXPECT_TRUE(checked);
}

TEST_F(SettingsRenderingTest, ReviewSheetListsLearnedSentencesAsPlainText) {
    personalizer->record("Send the <b>draft</b> to Maria before the meeting starts tomorrow.", std::nullopt,
                         "org.kde.kate", std::nullopt, Personalizer::Origin::userAuthored);
    auto model = makeModel(std::string(ModelCatalog::defaultModelId));
    const auto learned = model->learnedCount();
    ASSERT_GE(learned, 2);
    bool seen = false;
    renderSettingsSnapshot(model, SettingsTab::contextAwareness, dir / "context.png",
                           [&](SettingsWindow& window, const QImage&) {
                               QTimer::singleShot(0, [&] {
                                   QWidget* sheet = QApplication::activeModalWidget();
                                   ASSERT_NE(sheet, nullptr);
                                   EXPECT_EQ(sheet->size(), QSize(620, 480));
                                   bool foundMarkup = false, foundCount = false;
                                   for (auto* label : sheet->findChildren<QLabel*>()) {
                                       EXPECT_EQ(label->textFormat(), Qt::PlainText);
                                       if (label->text().contains("<b>draft</b>")) foundMarkup = true;
                                       if (label->text() == QString::number(learned) + " sentences")
                                           foundCount = true;
                                   }
                                   EXPECT_TRUE(foundMarkup)
                                       << "the sentence is shown as typed, markup included";
                                   EXPECT_TRUE(foundCount);
                                   QImage image(sheet->size() * 2, QImage::Format_ARGB32_Premultiplied);
                                   image.setDevicePixelRatio(2);
                                   image.fill(sheet->palette().color(QPalette::Window));
                                   QPainter painter(&image);
                                   sheet->render(&painter);
                                   painter.end();
                                   image.save(QString::fromStdString((dir / "review-sheet.png").string()));
                                   seen = true;
                                   static_cast<QDialog*>(sheet)->reject();
                               });
                               model->reviewPersonalizationData();
                               window.rebuildNow(); // presents the sheet; returns when it is closed
                               EXPECT_FALSE(model->showsPersonalizationReview());
                           });
    EXPECT_TRUE(seen);
}

// Deleting one learned sentence asks first, and Return in the question keeps the sentence.
TEST_F(SettingsRenderingTest, ReturnInTheDeleteQuestionKeepsTheSentence) {
    auto model = makeModel(std::string(ModelCatalog::defaultModelId));
    const auto learned = model->learnedCount();
    ASSERT_GE(learned, 1);
    bool asked = false;
    renderSettingsSnapshot(model, SettingsTab::contextAwareness, dir / "context.png",
                           [&](SettingsWindow& window, const QImage&) {
                               QTimer::singleShot(0, [&] {
                                   QWidget* sheet = QApplication::activeModalWidget();
                                   ASSERT_NE(sheet, nullptr);
                                   QToolButton* trash = nullptr;
                                   for (auto* b : sheet->findChildren<QToolButton*>())
                                       if (b->toolTip() == "Delete this learned sentence") trash = b;
                                   if (!trash) static_cast<QDialog*>(sheet)->reject();
                                   ASSERT_NE(trash, nullptr);
                                   QTimer::singleShot(0, [&, sheet] {
                                       auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                                       if (box && box->text() == "Delete This Learned Sentence?") {
                                           asked = true;
                                           EXPECT_EQ(box->defaultButton() ? box->defaultButton()->text() : QString(),
                                                     "Cancel");
                                           QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
                                           QApplication::sendEvent(box, &enter);
                                           if (box->isVisible()) box->reject();
                                       }
                                       QTimer::singleShot(0, sheet, [sheet] { static_cast<QDialog*>(sheet)->reject(); });
                                   });
                                   trash->click();
                               });
                               model->reviewPersonalizationData();
                               window.rebuildNow(); // presents the sheet; returns when it is closed
                           });
    EXPECT_TRUE(asked);
    EXPECT_EQ(model->learnedCount(), learned) << "Return must not delete";
}

TEST_F(SettingsRenderingTest, KeyboardFocusStaysOnTheControlAfterItsChangeRebuildsThePage) {
    SettingsWindow window;
    window.setViewModel(makeModel(std::string(ModelCatalog::defaultModelId)));
    ASSERT_TRUE(showAndActivate(window));
    QCheckBox* spelling = nullptr;
    for (auto* box : window.findChildren<QCheckBox*>())
        if (box->text() == "Spelling corrections") spelling = box;
    ASSERT_NE(spelling, nullptr);
    spelling->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), spelling);
    spelling->click();
    QApplication::processEvents();
    EXPECT_FALSE(config->spellCorrectionEnabled());
    auto* focused = qobject_cast<QCheckBox*>(QApplication::focusWidget());
    ASSERT_NE(focused, nullptr);
    EXPECT_NE(focused, spelling) << "the page was rebuilt";
    EXPECT_EQ(focused->text().toStdString(), "Spelling corrections");
    EXPECT_FALSE(focused->isChecked());
    window.close();
    EXPECT_EQ(window.viewModel(), nullptr) << "closing releases the view model";
}

// The rows of a scroll bar's middle column drawn clearly darker than the lightest of them: what a
// user takes for the thumb. {-1, -1} when nothing stands out.
std::pair<int, int> drawnThumb(QScrollBar* bar) {
    // As on screen: over what the window draws behind the bar.
    QWidget* window = bar->window();
    const QImage image = window->grab(QRect(bar->mapTo(window, QPoint(0, 0)), bar->size())).toImage();
    const int x = image.width() / 2;
    int lightest = 0;
    for (int y = 0; y < image.height(); ++y) lightest = std::max(lightest, qGray(image.pixel(x, y)));
    int first = -1, last = -1;
    for (int y = 0; y < image.height(); ++y)
        if (qGray(image.pixel(x, y)) < lightest - 40) {
            if (first < 0) first = y;
            last = y;
        }
    return {first, last};
}

// Long pages (Model, Apps): the thumb a user sees is at the top while the page is at its top, at
// the bottom at its end, and dragging it down scrolls the page down.
TEST_F(SettingsRenderingTest, APageScrollBarsThumbIsDrawnWhereThePageIsAndMovesItTheSameWay) {
    for (const auto tab : {SettingsTab::model, SettingsTab::apps}) {
        SCOPED_TRACE(static_cast<int>(tab));
        SettingsWindow window;
        auto model = makeModel("someone/tiny-writer", &window);
        model->setSelectedTab(tab);
        window.setViewModel(model);
        ASSERT_TRUE(showAndActivate(window));
        settle(100);
        auto* scroll = window.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        QScrollBar* bar = scroll->verticalScrollBar();
        ASSERT_TRUE(bar->isVisible());
        ASSERT_GT(bar->maximum(), 100) << "the page is too short to test its scroll bar";
        ASSERT_EQ(bar->value(), 0);
        const auto top = drawnThumb(bar);
        ASSERT_GE(top.first, 0) << "no thumb stands out from the track";
        EXPECT_LT(top.first, bar->height() / 10) << "thumb drawn at " << top.first << "-" << top.second;
        EXPECT_LT(top.second, bar->height() * 3 / 4);

        bar->setValue(bar->maximum());
        settle(50);
        const auto bottom = drawnThumb(bar);
        EXPECT_GT(bottom.second, bar->height() * 9 / 10) << "thumb drawn at " << bottom.first << "-" << bottom.second;

        // Dragged from the middle of the thumb as drawn, 80 pixels down, from the page's top.
        bar->setValue(0);
        settle(50);
        const auto thumb = drawnThumb(bar);
        const QPoint from(bar->width() / 2, (thumb.first + thumb.second) / 2), to = from + QPoint(0, 80);
        QMouseEvent press(QEvent::MouseButtonPress, from, bar->mapToGlobal(from), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(bar, &press);
        QMouseEvent move(QEvent::MouseMove, to, bar->mapToGlobal(to), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(bar, &move);
        QMouseEvent release(QEvent::MouseButtonRelease, to, bar->mapToGlobal(to), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QApplication::sendEvent(bar, &release);
        settle(50);
        EXPECT_GT(bar->value(), 0) << "dragging the thumb down did not scroll down";
        EXPECT_LT(scroll->widget()->y(), 0);
        window.close();
    }
}
