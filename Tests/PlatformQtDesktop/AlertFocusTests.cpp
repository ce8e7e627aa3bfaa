// Who gets the Return key while an alert of the program is up, under a real window manager
// (openbox, through scripts/desktop-session.sh): an alert the user opened takes the keyboard, so
// the Return that dismisses it never reaches the document; one that appeared on its own leaves
// the keyboard where the user types. Keys are real X key events (xdotool through XTEST).
#include "PlatformQt/WidgetSupport.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <filesystem>

// Xlib's macros (None, Bool, Status) must come after the test framework's and Qt's headers.
#include "DesktopSession.hpp"

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

void pumpUntil(const std::function<bool()>& condition, double seconds, bool* held) {
    *held = waitFor(condition, seconds, [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); });
}

QMessageBox* visibleAlert() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

bool pressReturn() { return QProcess::execute("xdotool", {"key", "Return"}) == 0; }

} // namespace

TEST(AlertFocus, AnAlertTheUserOpenedTakesTheReturnThatDismissesIt) {
    if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    ASSERT_TRUE(waitFor([&] { return windowManagerRuns(x); }, 15)) << "no window manager (openbox) runs";
    static int argc = 1;
    static char name[] = "AlertFocusTests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");

    // The user's document, with the keyboard.
    QLineEdit document;
    document.setWindowTitle("Document");
    document.setGeometry(60, 60, 500, 40);
    int newLines = 0;
    QObject::connect(&document, &QLineEdit::returnPressed, [&] { ++newLines; });
    document.show();
    document.activateWindow();
    // As a user's click would: a busy window manager may not have managed the window yet when the
    // program asks for the focus, so the request is repeated (through the window manager, by the
    // pager's path) until the document has it.
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    const bool ok = waitFor([&] { return document.isActiveWindow() && document.hasFocus(); }, 20, [&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (sinceAsked.elapsed() > 1000) {
            QProcess::execute("xdotool", {"windowactivate", QString::number(document.winId())});
            sinceAsked.restart();
        }
    });
    ASSERT_TRUE(ok) << "the document never got the keyboard";

    // A stuck alert fails the test instead of hanging it.
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [] {
        if (QMessageBox* box = visibleAlert()) box->reject();
    });

    // Appeared on its own: the Return stays the document's and the alert stays up.
    bool checked = false;
    QTimer::singleShot(0, [&] {
        bool shown = false;
        pumpUntil(
            [] {
                QMessageBox* box = visibleAlert();
                return box && box->windowHandle() && box->windowHandle()->isExposed();
            },
            20, &shown);
        EXPECT_TRUE(shown);
        EXPECT_TRUE(document.isActiveWindow()) << "an alert that appeared on its own took the keyboard";
        EXPECT_TRUE(pressReturn());
        bool typed = false;
        pumpUntil([&] { return newLines == 1; }, 20, &typed);
        EXPECT_TRUE(typed) << "the Return did not reach the document";
        EXPECT_NE(visibleAlert(), nullptr) << "a key meant for the document answered the alert";
        checked = true;
        if (QMessageBox* box = visibleAlert()) box->reject();
    });
    rescue.start(45000);
    EXPECT_EQ(widgets::runAlert("Make suggestions fit the conversation", "Appeared while the user typed.",
                                {"Turn On", "Not Now"}, 1, false),
              -1);
    EXPECT_TRUE(checked);

    // Opened by the user from the menu: it takes the keyboard, and Return dismisses it.
    checked = false;
    QTimer::singleShot(0, [&] {
        bool active = false;
        pumpUntil([&] { return visibleAlert() && visibleAlert()->isActiveWindow(); }, 20, &active);
        EXPECT_TRUE(active) << "an alert the user opened did not take the keyboard";
        const fs::path shots = VELMARIN_ARTIFACTS;
        fs::create_directories(shots);
        QProcess::execute("import", {"-window", "root", QString::fromStdString((shots / "alert-before-return.png").string())});
        EXPECT_TRUE(pressReturn());
        checked = true;
    });
    rescue.start(45000);
    const int answer = widgets::runAlert("Accessibility", "Accessibility is on.", {}, std::nullopt, true);
    EXPECT_TRUE(checked);
    EXPECT_EQ(answer, 0) << "Return did not dismiss the alert";
    bool settled = false;
    pumpUntil([] { return false; }, 0.5, &settled); // a stray Return would arrive by now
    EXPECT_EQ(newLines, 1) << "the Return meant for the alert went into the document";
    QProcess::execute("import", {"-window", "root",
                                 QString::fromStdString((fs::path(VELMARIN_ARTIFACTS) / "alert-after-return.png").string())});
    XCloseDisplay(x);
}
