// Details of the setup and information windows that a click or a look depends on: cards that
// take a click anywhere, key combinations written the Linux way, one version everywhere, and
// controls with the room and shape they need. Offscreen, no window system.
#include "InfoWindows/InfoWindows.hpp"
#include "InfoWindows/OnboardingWindow.hpp"
#include "ModelManager/ModelCatalog.hpp"
#include "Onboarding/LegalDocument.hpp"
#include "Support/AppInfo.hpp"
#include "Support/MainQueue.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <optional>
#include <unistd.h>

using namespace corvel;

namespace {

// The setup at `step`, with `free` bytes on the disk (too few fail every download at once).
std::shared_ptr<OnboardingViewModel> setupAt(
    ManualMainQueue& queue, OnboardingStep step, int64_t free = 200'000'000'000,
    std::function<void()> quit = {}, std::function<bool()> trusted = [] { return false; }) {
    SystemProfile profile;
    profile.hasSupportedProcessor = true;
    profile.operatingSystemVersion = {6, 8, 0};
    profile.availableDiskBytes = free;
    OnboardingViewModel::Callbacks c;
    c.isAccessibilityTrusted = std::move(trusted);
    c.languageSummary = [] { return std::string("English"); };
    c.availableDiskBytes = [free] { return std::optional<int64_t>(free); };
    c.quit = std::move(quit);
    c.downloadModel = [](const std::string&, std::function<void(double)>,
                         std::function<void(OnboardingViewModel::DownloadOutcome)>) {
        return std::function<void()>();
    };
    OnboardingViewModel::Initial initial;
    initial.startingStep = step;
    return OnboardingViewModel::create(queue, profile, SystemCompatibility::supported(),
                                       ModelRecommendationPolicy{12, 24, 3}.recommend(profile), initial, c);
}

struct ShownView {
    std::unique_ptr<QWidget> view;
    explicit ShownView(std::shared_ptr<OnboardingViewModel> vm) : view(OnboardingWindow::makeView(std::move(vm))) {
        view->setAttribute(Qt::WA_DontShowOnScreen);
        view->resize(OnboardingWindow::contentWidth, OnboardingWindow::contentHeight);
        view->show();
        settle();
    }
    // Redraws are coalesced on real time.
    static void settle() {
        for (int i = 0; i < 15; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            ::usleep(20'000);
        }
    }
    QLabel* labelWithText(const QString& text) const {
        for (QLabel* l : view->findChildren<QLabel*>())
            if (l->isVisibleTo(view.get()) && l->text() == text) return l;
        return nullptr;
    }
    QPushButton* button(const QString& text) const {
        for (QPushButton* b : view->findChildren<QPushButton*>())
            if (b->isVisibleTo(view.get()) && b->text() == text) return b;
        return nullptr;
    }
};

// The setup window as it is filled for the user: the view is made first, then put into the window.
struct SetupWindow {
    QWidget window;
    QWidget* view = nullptr;
    explicit SetupWindow(std::shared_ptr<OnboardingViewModel> vm) {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        view = OnboardingWindow::makeView(std::move(vm));
        layout->addWidget(view);
        window.resize(OnboardingWindow::contentWidth, OnboardingWindow::contentHeight);
        window.show();
        window.activateWindow();
        ShownView::settle();
    }
    // The title of the button with the keyboard focus, the name of another control, or
    // "(no control)" when the view itself holds it.
    std::string focused() const {
        QWidget* f = window.focusWidget();
        if (auto* b = qobject_cast<QAbstractButton*>(f)) return b->text().toStdString();
        if (f == view) return "(no control)";
        return f ? (f->accessibleName().isEmpty() ? f->metaObject()->className() : f->accessibleName())
                       .toStdString()
                 : "(nothing)";
    }
    QPushButton* button(const QString& text) const {
        for (QPushButton* b : view->findChildren<QPushButton*>())
            if (b->isVisibleTo(view) && b->text() == text) return b;
        return nullptr;
    }
    void press(Qt::Key key, const QString& text) {
        QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
        for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key, Qt::NoModifier, text);
            QApplication::sendEvent(target, &event);
        }
        ShownView::settle();
    }
};

// A left click in the middle of `target`, delivered as the window system would: to the widget
// under the pointer, from where Qt passes what it ignores on to the parents.
void click(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    const QPointF global = target->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

QStringList visibleTexts(QWidget& root) {
    QStringList all;
    for (QLabel* l : root.findChildren<QLabel*>()) all << l->text();
    for (QPushButton* b : root.findChildren<QPushButton*>()) all << b->text();
    return all;
}

class WindowDetails : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("CORVEL_RESOURCES_DIR", VELMARIN_APP_RESOURCES_DIR, 1);
        Snapshot::ensureApplication();
    }
    static void TearDownTestSuite() { ::unsetenv("CORVEL_RESOURCES_DIR"); }
    ManualMainQueue queue;
};

} // namespace

TEST_F(WindowDetails, AClickOnAnyTextOfAModelCardSelectsIt) {
    auto vm = setupAt(queue, OnboardingStep::model);
    const auto offered = vm->offeredModelIds();
    ASSERT_FALSE(offered.empty());
    ASSERT_FALSE(vm->usingCustomModel());

    // The custom card's title and its description.
    for (const bool description : {false, true}) {
        ShownView shown(vm);
        QLabel* target = shown.labelWithText("Use a custom model");
        ASSERT_NE(target, nullptr);
        if (description)
            for (QLabel* l : shown.view->findChildren<QLabel*>())
                if (l->text().startsWith(QString::fromUtf8("Advanced \u2014"))) target = l;
        click(target);
        ShownView::settle();
        EXPECT_TRUE(vm->usingCustomModel()) << target->text().left(30).toStdString();
        vm->selectModel(offered.front());
        ShownView::settle();
        ASSERT_FALSE(vm->usingCustomModel());
    }

    // A catalog card, by its name, back from the custom card.
    vm->useCustomModel();
    ShownView shown(vm);
    const auto model = ModelCatalog::model(offered.front());
    ASSERT_TRUE(model.has_value());
    QLabel* name = shown.labelWithText(QString::fromStdString(model->displayName));
    ASSERT_NE(name, nullptr);
    click(name);
    ShownView::settle();
    EXPECT_FALSE(vm->usingCustomModel());
    EXPECT_EQ(vm->selectedModelId(), offered.front());
}

TEST_F(WindowDetails, HelpNamesKeysTheLinuxWayAndHowBrowsersShareTheirPages) {
    std::unique_ptr<QWidget> help(HelpWindow::makeContent());
    const QString all = visibleTexts(*help).join('\n');
    for (const char* symbol : {"\u2303", "\u2325", "\u21e7", "\u2318"})
        EXPECT_FALSE(all.contains(QString::fromUtf8(symbol))) << symbol;
    EXPECT_TRUE(all.contains("Ctrl+G fixes the one nearest your cursor and Ctrl+Shift+G fixes them all"));
    EXPECT_TRUE(all.contains("--force-renderer-accessibility"));
    EXPECT_TRUE(all.contains("Firefox works as it is"));
}

// The browser option is typed as it is shown: no line break may fall after one of its hyphens,
// whatever width the window gives the paragraph.
TEST_F(WindowDetails, HelpNeverBreaksTheBrowserOptionAcrossLines) {
    std::unique_ptr<QWidget> help(HelpWindow::makeContent());
    const QString option = "--force-renderer-accessibility";
    QLabel* paragraph = nullptr;
    for (QLabel* l : help->findChildren<QLabel*>())
        if (l->text().contains(option)) paragraph = l;
    ASSERT_NE(paragraph, nullptr);
    ASSERT_TRUE(paragraph->wordWrap());
    const int at = paragraph->text().indexOf(option);
    for (int width = 240; width <= 640; width += 5) {
        QTextDocument doc;
        doc.setDefaultFont(paragraph->font());
        doc.setDocumentMargin(0);
        QTextOption wrapping = doc.defaultTextOption();
        wrapping.setWrapMode(QTextOption::WordWrap);
        doc.setDefaultTextOption(wrapping);
        doc.setPlainText(paragraph->text());
        doc.setTextWidth(width);
        (void)doc.size(); // lays the text out
        const QTextBlock block = doc.findBlock(at);
        const int inBlock = at - block.position();
        const QTextLine first = block.layout()->lineForTextPosition(inBlock);
        const QTextLine last = block.layout()->lineForTextPosition(inBlock + static_cast<int>(option.size()) - 1);
        ASSERT_TRUE(first.isValid() && last.isValid());
        EXPECT_EQ(first.lineNumber(), last.lineNumber()) << "split at a width of " << width;
    }
}

TEST_F(WindowDetails, WhatsNewNamesTheVersionAboutShows) {
    const auto changelog = LegalDocument::bundled("CHANGELOG");
    ASSERT_FALSE(changelog.isMissing);
    std::optional<std::string> newest;
    for (const auto& block : changelog.blocks)
        if (block.kind == LegalBlock::Kind::heading && block.text.rfind("Version ", 0) == 0) {
            newest = block.text;
            break;
        }
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(*newest, AboutWindow::versionLine(AppInfo::version(), std::nullopt));
}

TEST_F(WindowDetails, SetupButtonsHaveRoomAndTheWaitShowsAsSomethingTurning) {
    auto vm = setupAt(queue, OnboardingStep::preparation, 1'000'000'000);
    ShownView shown(vm);
    for (const QString& title : {QString("Choose another model"), QString("Retry download")}) {
        QPushButton* b = shown.button(title);
        ASSERT_NE(b, nullptr) << title.toStdString();
        const int text = b->fontMetrics().horizontalAdvance(title);
        EXPECT_GE(b->width() - text, 24) << title.toStdString() << ": room beside the title";
    }

    auto waiting = setupAt(queue, OnboardingStep::permission);
    ShownView permission(waiting);
    ASSERT_NE(permission.labelWithText(QString::fromUtf8("Waiting for permission\u2026")), nullptr);
    QWidget* indicator = permission.view->findChild<QWidget*>("busyIndicator");
    ASSERT_NE(indicator, nullptr);
    EXPECT_TRUE(indicator->isVisibleTo(permission.view.get()));
    EXPECT_GE(indicator->height(), 14);
    EXPECT_EQ(indicator->width(), indicator->height());
}

// Space presses the focused button, so the button a page starts with in focus is the one a stray
// Space presses: on the welcome page that must be Continue, never Quit.
TEST_F(WindowDetails, SetupPagesStartWithTheFocusOnTheirMainActionAndARedrawKeepsItWhereTheUserPutIt) {
    int quits = 0;
    auto vm = setupAt(queue, OnboardingStep::welcome, 200'000'000'000, [&quits] { ++quits; });
    SetupWindow shown(vm);
    EXPECT_EQ(shown.focused(), "Continue");
    // And it shows: the focused button is drawn with a ring it has not without the focus.
    QPushButton* forward = shown.button("Continue");
    ASSERT_NE(forward, nullptr);
    const QImage withFocus = forward->grab().toImage();
    shown.button("Quit")->setFocus(Qt::TabFocusReason);
    EXPECT_NE(forward->grab().toImage(), withFocus) << "the focus on Continue can't be seen";
    forward->setFocus(Qt::TabFocusReason);

    shown.press(Qt::Key_Space, " ");
    EXPECT_EQ(quits, 0) << "Space on the new setup window quit the program";
    EXPECT_EQ(vm->step(), OnboardingStep::model);
    EXPECT_EQ(shown.focused(), "Download and continue");

    // The model page redraws on every change; the control the user moved to keeps the focus.
    QPushButton* back = shown.button("Back");
    ASSERT_NE(back, nullptr);
    back->setFocus(Qt::TabFocusReason);
    QPointer<QPushButton> drawn(back);
    vm->setCustomModelText("someone/model");
    ShownView::settle();
    ASSERT_TRUE(drawn.isNull()) << "the page was not redrawn";
    EXPECT_EQ(shown.focused(), "Back");
}

// While a page can't go on yet, the focus is on what the page waits on, or on no control: never
// on Back or Quit, where a stray Space would undo or end the setup. Once it can go on, the focus
// moves to the way forward.
TEST_F(WindowDetails, AWaitingSetupPageKeepsTheFocusOffBackAndQuit) {
    int quits = 0;
    auto granted = std::make_shared<bool>(false);
    auto permission = setupAt(
        queue, OnboardingStep::permission, 200'000'000'000, [&quits] { ++quits; },
        [granted] { return *granted; });
    SetupWindow waiting(permission);
    EXPECT_EQ(waiting.focused(), "Open Accessibility Settings");
    *granted = true;
    queue.advance(OnboardingViewModel::accessibilityPollInterval + 0.1);
    ShownView::settle();
    ASSERT_TRUE(permission->accessibilityGranted());
    EXPECT_EQ(waiting.focused(), "Continue") << "once the permission is granted";

    // Too little room: the download fails at once, and the page offers retrying while Continue waits.
    auto preparation = setupAt(queue, OnboardingStep::preparation, 1'000'000'000, [&quits] { ++quits; });
    SetupWindow failed(preparation);
    ASSERT_NE(failed.button("Retry download"), nullptr);
    EXPECT_EQ(failed.focused(), "(no control)");
    failed.press(Qt::Key_Space, " ");
    EXPECT_EQ(quits, 0) << "Space on the waiting preparation page quit the program";
    EXPECT_EQ(preparation->step(), OnboardingStep::preparation);

    // A custom model chosen: its field, empty so far, takes the focus from the disabled download.
    auto model = setupAt(queue, OnboardingStep::model);
    SetupWindow custom(model);
    ASSERT_EQ(custom.focused(), "Download and continue");
    model->useCustomModel();
    ShownView::settle();
    EXPECT_EQ(custom.focused(), "Custom model repo id");
}
