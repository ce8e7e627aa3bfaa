// The overlay panels as a user sees them on a real X server: a white window, the ghost after a
// caret in it, a grammar wave and a message card, captured from the root window. Without a
// compositor the panels are shaped to their pixels, so the window's white shows around the
// letters instead of a black box; with one they blend. Run through scripts/desktop-session.sh
// (with and without picom); the screenshots stay under Testing/panels-on-the-desktop.
#include "PlatformQt/QtPanels.hpp"
#include "SuggestionUI/GrammarHUDController.hpp"
#include "SuggestionUI/GrammarOverlayController.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"
#include "Support/Text.hpp"

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

// Xlib's macros (None, Bool, Status) must come after the test framework's and Qt's headers.
#include "DesktopSession.hpp"
#include <X11/extensions/shape.h>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

std::vector<corvel::Screen> qtScreens() {
    std::vector<corvel::Screen> out;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        out.push_back(corvel::Screen{{double(g.x()), double(g.y()), double(g.width()), double(g.height())}});
    }
    return out;
}

bool sessionStarted(const std::string& program) {
    const char* pids = std::getenv("VELMARIN_APP_PIDS");
    for (const std::string& p : text::split(pids ? pids : "", ' ')) {
        if (p.empty()) continue;
        std::ifstream in("/proc/" + p + "/comm");
        std::string comm;
        std::getline(in, comm);
        if (comm.rfind(program, 0) == 0) return true;
    }
    return false;
}

bool mapped(Display* d, QWidget& w) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, static_cast<Window>(w.winId()), &attrs) && attrs.map_state == IsViewable;
}

void pump(double seconds) {
    waitFor([] { return false; }, seconds, [] { QCoreApplication::processEvents(); });
}

struct Counts {
    int grey = 0, white = 0, dark = 0, all = 0;
};

// The pixels of `area` except those of `leaveOut`.
Counts count(const QImage& shot, const QRect& area, const QRect& leaveOut = {}) {
    Counts c;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            if (leaveOut.contains(x, y)) continue;
            const QColor p = shot.pixelColor(x, y);
            ++c.all;
            if (p.red() == 255 && p.green() == 255 && p.blue() == 255) ++c.white;
            if (p.lightness() < 60) ++c.dark;
            if (std::abs(p.red() - p.green()) < 8 && std::abs(p.green() - p.blue()) < 8 && p.red() >= 100 &&
                p.red() <= 170)
                ++c.grey;
        }
    return c;
}

} // namespace

TEST(PanelsOnTheDesktop, TheWindowBelowShowsAroundTheGhostsLetters) {
    if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    bool compositor = sessionStarted("picom");
    if (compositor) {
        const Atom cm = XInternAtom(x, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(waitFor([&] { return XGetSelectionOwner(x, cm) != None; }, 10)) << "picom never ran";
    }
    static int argc = 1;
    static char name[] = "PlatformQtDesktopTests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_EQ(compositingActive(), compositor);

    // The app below: a plain white window.
    QWidget page(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
    page.setAutoFillBackground(true);
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, Qt::white);
    page.setPalette(palette);
    page.setGeometry(40, 40, 800, 400);
    page.show();
    ASSERT_TRUE(waitFor([&] { return mapped(x, page); }, 5, [] { QCoreApplication::processEvents(); }));

    QtPanelFactory panels;
    QtTextMeasurer measurer;
    QtFontResolver fonts;
    SuggestionOverlayController overlay({panels, measurer, fonts, qtScreens, {}, nullptr});
    SuggestionOverlayController::ShowArgs args;
    args.text = "jumps over the lazy dog";
    args.rect = {140, 100, 1, 20};
    args.hostAppBundleID = "org.example.Notes";
    overlay.setCalibration(true); // its readout under the ghost
    overlay.show(args);
    SuggestionOverlayController correction({panels, measurer, fonts, qtScreens, {}, nullptr});
    SuggestionOverlayController::ShowArgs fix;
    fix.text = "the";
    fix.rect = {480, 160, 1, 20};
    fix.style = SuggestionOverlayController::Style::correction;
    fix.misspelledWord = "teh";
    fix.textAfterWord = " ";
    fix.hostAppBundleID = "org.example.Notes";
    correction.show(fix);
    GrammarOverlayController grammar(panels, qtScreens);
    const Rect word{140, 200, 120, 18};
    grammar.show({{word, Color{1.0, 0.23, 0.19, 1}}});
    GrammarHUDController hud(panels, measurer, fonts, qtScreens);
    hud.show({{"Did you mean ", false, {}}, {"They're", true, {}}, {"?", false, {}}}, {140, 260, 1, 20});

    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    auto& waves = const_cast<QtPanel&>(static_cast<const QtPanel&>(grammar.panel()));
    auto& card = const_cast<QtPanel&>(static_cast<const QtPanel&>(hud.panel()));
    auto& readout = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.calibrationPanel()));
    auto& bar = const_cast<QtPanel&>(static_cast<const QtPanel&>(correction.underlinePanel()));
    for (QtPanel* p : {&ghost, &waves, &card, &readout, &bar}) {
        ASSERT_TRUE(p->isVisible());
        ASSERT_TRUE(waitFor([&] { return mapped(x, p->widget()); }, 5, [] { QCoreApplication::processEvents(); }));
        EXPECT_EQ(p->shape().has_value(), !compositor); // shaped only where nothing blends
        // The server holds that shape, and every click still goes through: no input region.
        const Window id = static_cast<Window>(p->widget().winId());
        int rects = -1, ordering = 0;
        if (XRectangle* r = XShapeGetRectangles(x, id, ShapeBounding, &rects, &ordering)) XFree(r);
        if (p->shape()) {
            EXPECT_EQ(rects, p->shape()->rectCount());
        } else {
            EXPECT_EQ(rects, 1); // the whole window
        }
        rects = -1;
        if (XRectangle* r = XShapeGetRectangles(x, id, ShapeInput, &rects, &ordering)) XFree(r);
        EXPECT_EQ(rects, 0);
    }

    const fs::path folder = VELMARIN_ARTIFACTS;
    fs::create_directories(folder);
    const QRect ghostRect = ghost.widget().geometry();
    const QRect cardRect = card.widget().geometry();
    const QRect pageRect = page.geometry();
    const int m = QtPanel::shadowMargin;
    // Screenshots until the screen settles (bounded): the panels and, with picom, its redraw.
    auto expectNoBlackAround = [&](const std::string& name) {
        SCOPED_TRACE(name);
        const fs::path file = folder / name;
        QImage shot;
        Counts letters, everywhere, shadow;
        QColor paper;
        int red = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            pump(0.3);
            AppProcess import({"import", "-window", "root", file.string()});
            ASSERT_TRUE(import.started()) << "imagemagick's import is missing (run scripts/install-deps.sh)";
            ASSERT_EQ(import.wait(20), 0);
            shot = QImage(QString::fromStdString(file.string()));
            ASSERT_FALSE(shot.isNull());
            letters = count(shot, ghostRect);
            everywhere = count(shot, pageRect, cardRect.adjusted(m, m, -m, -m)); // the card's own letters are dark
            shadow = count(shot, QRect(cardRect.topLeft(), QSize(cardRect.width(), m - 1)));
            paper = shot.pixelColor(cardRect.left() + m + 3, cardRect.top() + m + 3);
            red = 0;
            for (int y = int(word.maxY()); y < int(word.maxY()) + 6; ++y)
                for (int px = int(word.minX()); px < int(word.maxX()); ++px) {
                    const QColor c = shot.pixelColor(px, y);
                    red += c.red() > 200 && c.green() < 150 && c.blue() < 150 ? 1 : 0;
                }
            if (letters.grey > 100 && letters.white > letters.all / 2 && everywhere.dark == 0 && red > 40) break;
        }
        // The ghost's grey letters, with the page's white between and around them.
        EXPECT_GT(letters.grey, 100);
        EXPECT_GT(letters.white, letters.all / 2) << letters.white << " of " << letters.all;
        EXPECT_EQ(letters.dark, 0);
        // No black anywhere else on the page: not under the screen-wide underline panel, not in
        // the card's shadow margin.
        EXPECT_EQ(everywhere.dark, 0);
        EXPECT_EQ(shadow.dark, 0);
        EXPECT_GT(shadow.white + shadow.grey, 0);
        EXPECT_GT(red, 40); // the wave under the word
        EXPECT_NEAR(paper.red(), 236, 8);
        EXPECT_NEAR(paper.blue(), 236, 8);
    };
    expectNoBlackAround(compositor ? "with-compositor.png" : "without-compositor.png");

    if (!compositor) {
        // A compositor starting and quitting while the panels show, their content unchanged: they
        // follow it (translucent while it runs, shaped again once it is gone).
        AppProcess picom({"picom", "--backend", "xrender"});
        ASSERT_TRUE(picom.started());
        const Atom cm = XInternAtom(x, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(waitFor([&] { return XGetSelectionOwner(x, cm) != None; }, 10)) << "picom never ran";
        EXPECT_TRUE(waitFor([&] { return !ghost.shape() && !waves.shape() && !card.shape(); }, 5,
                            [] { QCoreApplication::processEvents(); }));
        expectNoBlackAround("compositor-started.png");
        picom.stop();
        ASSERT_TRUE(waitFor([&] { return XGetSelectionOwner(x, cm) == None; }, 10));
        EXPECT_TRUE(waitFor([&] { return ghost.shape() && waves.shape() && card.shape(); }, 5,
                            [] { QCoreApplication::processEvents(); }));
        expectNoBlackAround("compositor-quit.png");
    }

    hud.hide();
    correction.hide();
    grammar.hide();
    overlay.hide();
    page.hide();
    XCloseDisplay(x);
}

// A panel brought to the front is on the screen when orderFront returns, every time it is shown
// again: its first paint does not wait for the expose event to come back through the event queue
// (which a busy machine delays). Checked where the X server draws it at once: without a compositor.
TEST(PanelsOnTheDesktop, APanelIsOnTheScreenWhenItIsBroughtToTheFront) {
    if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    static int argc = 1;
    static char name[] = "PlatformQtDesktopTests";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (compositingActive()) {
        XCloseDisplay(x);
        GTEST_SKIP() << "a compositor draws the screen in its own time";
    }
    Display* qtDisplay = app.nativeInterface<QNativeInterface::QX11Application>()->display();
    ASSERT_TRUE(qtDisplay);
    // The screen's pixel in the panel's middle, once the server has handled everything Qt sent.
    auto screenPixel = [&](int px, int py) {
        XSync(qtDisplay, False);
        XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0ul;
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return pixel;
    };
    QtPanel panel({});
    PanelContent content;
    content.background = Color{1, 0, 0, 1};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const Rect frame{100.0 + 50 * round, 120, 40, 20};
        panel.setContent(content);
        panel.setFrame(frame);
        panel.orderFront(); // no events are processed from here to the capture
        EXPECT_EQ(screenPixel(int(frame.midX()), int(frame.midY())), 0xff0000ul);
        panel.orderOut();
        pump(0.2);
    }
    XCloseDisplay(x);
}
