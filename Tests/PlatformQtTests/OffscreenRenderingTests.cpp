// Renders the ghost, the correction ghost with its underlined word, and the grammar underlines
// through the Qt panels on the offscreen platform, and checks their pixels. Each case also writes
// a picture of what a user would see (a white field with text, the panels composited on it) to a
// temporary folder, removed afterwards unless CORVEL_KEEP_RENDERINGS is set.
#include "PlatformQt/QtPanels.hpp"
#include "SuggestionUI/GrammarHUDController.hpp"
#include "SuggestionUI/GrammarOverlayController.hpp"
#include "SuggestionUI/SuggestionOverlayController.hpp"

#include "OffscreenApplication.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QScreen>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

using namespace corvel;
namespace fs = std::filesystem;

namespace {

QApplication& application() {
    return corvel::testing::offscreenApplication();
}

std::vector<Screen> qtScreens() {
    std::vector<Screen> out;
    for (QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        out.push_back(Screen{{double(g.x()), double(g.y()), double(g.width()), double(g.height())}});
    }
    return out;
}

struct Ink {
    QRect bounds; // of every pixel with some alpha
    int pixels = 0;
};

Ink inkOf(const QImage& image, QRect area = {}) {
    if (area.isNull()) area = image.rect();
    Ink ink;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                ink.bounds = ink.bounds.united(QRect(x, y, 1, 1));
                ++ink.pixels;
            }
    return ink;
}

// The colour of the pixel most covered by ink in the area (its straight, unpremultiplied colour).
QColor strongestInk(const QImage& image, QRect area) {
    QColor best(0, 0, 0, 0);
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > best.alpha()) best = c;
        }
    return best;
}

bool near(const QColor& c, int r, int g, int b, int tolerance = 3) {
    return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance &&
           std::abs(c.blue() - b) <= tolerance;
}

struct Rendering : ::testing::Test {
    QtPanelFactory panels;
    QtTextMeasurer measurer;
    QtFontResolver fonts;
    fs::path folder;
    std::vector<QtPanel*> shown;

    void SetUp() override {
        application();
        folder = fs::temp_directory_path() / ("velmarin-renderings-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override {
        if (std::getenv("CORVEL_KEEP_RENDERINGS"))
            std::cout << "renderings in " << folder << "\n";
        else
            fs::remove_all(folder);
    }

    // The pixels the window system gets from a panel: its own paint path, at its window's size.
    static QImage windowPixels(QtPanel& panel) {
        const QImage image = panel.widget().grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(image.size(), panel.widget().geometry().size());
        return image;
    }

    // Pixels of `after` that differ from `before` outside the given windows.
    static void expectUnchangedOutside(const QImage& before, const QImage& after,
                                       const std::vector<QRect>& windows) {
        int stray = 0;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x) {
                if (before.pixel(x, y) == after.pixel(x, y)) continue;
                bool inside = false;
                for (const QRect& w : windows)
                    inside = inside || w.contains(x, y);
                stray += inside ? 0 : 1;
            }
        EXPECT_EQ(stray, 0);
    }

    // A white text field with the user's text in black, then the given panels as a compositor
    // would blend them; saved as `name`.
    // Returns the picture; `background` receives it without the panels.
    QImage scene(const std::string& name, const QRect& field, const QString& typed, const QFont& font,
                 double textX, double baselineY, const std::vector<QtPanel*>& panels,
                 QImage* background = nullptr) {
        QImage image(QGuiApplication::primaryScreen()->geometry().size(),
                     QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(236, 236, 236));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(field, Qt::white);
        p.setPen(QColor(190, 190, 190));
        p.drawRect(field.adjusted(0, 0, -1, -1));
        p.setPen(Qt::black);
        p.setFont(font);
        p.drawText(QPointF(textX, baselineY), typed);
        if (background) *background = image.copy();
        std::vector<QRect> windows;
        for (QtPanel* panel : panels) {
            if (!panel->widget().isVisible()) continue;
            p.drawImage(panel->widget().geometry().topLeft(), windowPixels(*panel));
            windows.push_back(panel->widget().geometry());
        }
        p.end();
        if (background) expectUnchangedOutside(*background, image, windows);
        EXPECT_TRUE(image.save(QString::fromStdString((folder / name).string()), "PNG"));
        return image;
    }
};

SuggestionOverlayController::Dependencies overlayDeps(Rendering& r) {
    return {r.panels, r.measurer, r.fonts, qtScreens, {}, nullptr};
}

// "teh" corrected to "the", the caret just after "I saw teh " on the field's line.
SuggestionOverlayController::ShowArgs tehCorrection(double caretX) {
    SuggestionOverlayController::ShowArgs args;
    args.text = "the";
    args.rect = {caretX, 92, 1, 20};
    args.style = SuggestionOverlayController::Style::correction;
    args.misspelledWord = "teh";
    args.textAfterWord = " ";
    args.hostAppBundleID = "org.example.Notes";
    return args;
}

} // namespace

TEST_F(Rendering, TheGhostIsGreyTextRightAfterTheCaret) {
    SuggestionOverlayController overlay(overlayDeps(*this));
    const QRect field(40, 80, 560, 44);
    const Font userFont = fonts.system(16);
    const QString typed = "The quick brown fox ";
    const double textX = 48;
    const double caretX = textX + QFontMetricsF(toQFont(userFont)).horizontalAdvance(typed);
    SuggestionOverlayController::ShowArgs args;
    args.text = "jumps over the lazy dog";
    args.rect = {caretX, 92, 1, 20}; // a 20-high caret: 16-point ghost in an ordinary app
    args.fieldFrame =
        Rect{double(field.x()), double(field.y()), double(field.width()), double(field.height())};
    args.hostAppBundleID = "org.example.Notes";
    overlay.show(args);

    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    ASSERT_TRUE(ghost.isVisible());
    const Rect frame = ghost.frame();
    EXPECT_EQ(frame.x, caretX);
    EXPECT_NEAR(frame.maxY(), 112, 1e-9); // the line box ends on the caret's bottom
    const QRect window = ghost.widget().geometry();
    EXPECT_EQ(window.x(), int(std::floor(caretX)));

    // The window's pixels: grey glyphs that start flush at its left edge and stay inside it;
    // everything else in the window is fully transparent.
    const QImage pixels = windowPixels(ghost);
    EXPECT_EQ(pixels, ghost.render().convertToFormat(QImage::Format_ARGB32));
    const Ink ink = inkOf(pixels);
    ASSERT_GT(ink.pixels, 200);
    EXPECT_LE(ink.bounds.left(), 2);
    EXPECT_LE(ink.bounds.right(), int(std::ceil(frame.width)));
    EXPECT_GE(ink.bounds.height(), 10); // letters of a readable size
    const QColor strongest = strongestInk(pixels, pixels.rect());
    EXPECT_TRUE(near(strongest, 128, 128, 128)) << strongest.name().toStdString();
    EXPECT_EQ(strongest.alpha(), 255);

    // On the user's field: the grey follows the black text on its line, nothing else changes.
    QImage background;
    const QImage seen = scene("ghost.png", field, typed, toQFont(userFont), textX,
                              112 - QFontMetricsF(toQFont(userFont)).descent(), {&ghost}, &background);
    int grey = 0;
    for (int y = window.top(); y <= window.bottom(); ++y)
        for (int x = window.left(); x < window.left() + 40; ++x)
            grey += near(seen.pixelColor(x, y), 128, 128, 128) ? 1 : 0;
    EXPECT_GT(grey, 10);

    overlay.hide();
    EXPECT_FALSE(ghost.isVisible());
    EXPECT_EQ(inkOf(ghost.render()).pixels, 0); // nothing left to draw
}

// A ghost cut at the field's edge keeps what it starts with (the space after a typed word) and
// fills its room up to the ellipsis.
TEST_F(Rendering, ACutGhostKeepsItsLeadingSpaceAndFillsItsRoom) {
    SuggestionOverlayController overlay(overlayDeps(*this));
    const Font userFont = fonts.system(16);
    const double caretX = 200;
    SuggestionOverlayController::ShowArgs args;
    args.text = " jumps over the lazy dog";
    args.rect = {caretX, 92, 1, 20};
    args.fieldFrame = Rect{40, 80, 244, 44}; // 80 points of room (to 4 inside its edge): the ghost is cut
    args.hostAppBundleID = "org.example.Notes";
    args.hasTextAfterCaret = true;
    overlay.show(args);
    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    ASSERT_TRUE(ghost.isVisible());
    const Rect frame = ghost.frame();
    ASSERT_EQ(frame.width, 80);
    const Ink ink = inkOf(windowPixels(ghost));
    ASSERT_GT(ink.pixels, 50);
    const QFont font = toQFont(userFont);
    EXPECT_GE(ink.bounds.left(), std::floor(QFontMetricsF(font).horizontalAdvance(' ')) - 1)
        << "the leading space was dropped";
    // What is drawn is what fits: the elided text as wide as the room allows.
    const QString elided = QFontMetricsF(font).elidedText(" jumps over the lazy dog", Qt::ElideRight, 80.5);
    EXPECT_GE(ink.bounds.right(), QFontMetricsF(font).horizontalAdvance(elided) - 4) << elided.toStdString();
    EXPECT_LE(ink.bounds.right(), 80);
}

TEST_F(Rendering, TheCorrectionGhostIsOrangeWithItsWordUnderlined) {
    SuggestionOverlayController overlay(overlayDeps(*this));
    const QRect field(40, 80, 560, 44);
    const QFont userFont = toQFont(fonts.system(16));
    const QFontMetricsF metrics(userFont);
    const QString typed = "I saw teh ";
    const double textX = 48;
    const double wordX = textX + metrics.horizontalAdvance("I saw ");
    const double caretX = textX + metrics.horizontalAdvance(typed);
    overlay.show(tehCorrection(caretX));

    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    auto& bar = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.underlinePanel()));
    ASSERT_TRUE(ghost.isVisible());
    ASSERT_TRUE(bar.isVisible());
    // The bar lies under the misspelled word: from its first letter to its last, 2 high, on the
    // caret's bottom.
    EXPECT_NEAR(bar.frame().x, wordX, 0.01);
    EXPECT_NEAR(bar.frame().width, metrics.horizontalAdvance("teh"), 0.01);
    EXPECT_EQ(bar.frame().y, 110);
    EXPECT_EQ(bar.frame().height, 2);

    const QImage word = windowPixels(ghost);
    EXPECT_TRUE(near(strongestInk(word, word.rect()), 255, 149, 0))
        << strongestInk(word, word.rect()).name().toStdString();
    const QImage underline = windowPixels(bar);
    const QRect barPixels = underline.rect().adjusted(1, 0, -1, 0); // the rounded ends are softer
    EXPECT_TRUE(near(strongestInk(underline, barPixels), 255, 149, 0));
    EXPECT_GT(inkOf(underline).pixels, int(metrics.horizontalAdvance("teh")));

    // The ghost follows the caret; the bar's pixels sit under the word, nothing else changes.
    EXPECT_EQ(ghost.frame().x, caretX);
    QImage background;
    scene("correction.png", field, typed, userFont, textX, 112 - metrics.descent(), {&ghost, &bar},
          &background);
    overlay.hide();
}

TEST_F(Rendering, GrammarUnderlinesWaveInTheirThreeColours) {
    GrammarOverlayController overlay(panels, qtScreens);
    const QRect field(40, 80, 560, 80);
    const QFont userFont = toQFont(fonts.system(16));
    const QFontMetricsF metrics(userFont);
    const QString typed = "Their going too the park tomorow.";
    const double textX = 48, baseline = 110;
    auto span = [&](const QString& before, const QString& word) {
        const double x = textX + metrics.horizontalAdvance(before);
        return Rect{x, baseline - metrics.ascent(), metrics.horizontalAdvance(word), metrics.height()};
    };
    const Color spelling{1.0, 0.23, 0.19, 1}, grammar{0.0, 0.48, 1.0, 1}, style{0.2, 0.78, 0.35, 1};
    const std::vector<GrammarOverlayController::Underline> mistakes{
        {span("", "Their"), grammar},
        {span("Their going ", "too"), style},
        {span("Their going too the park ", "tomorow"), spelling}};
    overlay.show(mistakes);

    auto& panel = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.panel()));
    ASSERT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.widget().geometry(), QGuiApplication::primaryScreen()->geometry());
    const QImage pixels = windowPixels(panel);
    for (const auto& m : mistakes) {
        const Rect r = m.rectTopLeft;
        // The wave runs from 1 to 2.4 points below the span, across its width.
        const QRect band(int(r.minX()), int(r.maxY()), int(r.width), 5);
        const Ink ink = inkOf(pixels, band);
        EXPECT_GE(ink.bounds.width(), int(r.width) - 2);
        const QColor c = strongestInk(pixels, band);
        EXPECT_TRUE(near(c, int(std::lround(m.color.red * 255)), int(std::lround(m.color.green * 255)),
                         int(std::lround(m.color.blue * 255)), 4))
            << c.name().toStdString();
    }
    // Nothing but the three waves on the whole screen-sized panel.
    const Ink all = inkOf(pixels);
    EXPECT_GE(all.bounds.top(), int(mistakes[0].rectTopLeft.maxY()));
    EXPECT_LE(all.bounds.bottom(), int(mistakes[0].rectTopLeft.maxY()) + 5);
    EXPECT_GE(all.bounds.left(), int(mistakes[0].rectTopLeft.minX()) - 1);
    EXPECT_LE(all.bounds.right(), int(mistakes[2].rectTopLeft.maxX()) + 1);

    QImage background;
    scene("underlines.png", field, typed, userFont, textX, baseline, {&panel}, &background);
    overlay.hide();
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(Rendering, PanelsNeverTakeFocusOrClicks) {
    auto panel = panels.makePanel({});
    QWidget& w = static_cast<QtPanel&>(*panel).widget();
    const Qt::WindowFlags flags = w.windowFlags();
    for (Qt::WindowType f :
         {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::Tool, Qt::WindowTransparentForInput,
          Qt::WindowDoesNotAcceptFocus, Qt::X11BypassWindowManagerHint})
        EXPECT_TRUE(flags.testFlag(f)) << int(f);
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(w.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(w.focusPolicy(), Qt::NoFocus);

    panel->setFrame({10, 10, 50, 20});
    panel->orderFront();
    QApplication::processEvents();
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
    panel->setFrame({std::nan(""), 10, 50, 20});
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->frame(), (Rect{10, 10, 50, 20}));
}

TEST_F(Rendering, FontsResolveThroughTheFontDatabase) {
    const auto mono = fonts.named("DejaVu Sans Mono", 12);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->family, "DejaVu Sans Mono");
    EXPECT_TRUE(mono->monospaced);
    const auto bold = fonts.named("DejaVuSans-Bold", 12);
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->family, "DejaVu Sans");
    EXPECT_TRUE(bold->bold);
    EXPECT_FALSE(fonts.named("No Such Font Family", 12));
    EXPECT_FALSE(fonts.named("", 12));
    fonts.registerFontFile("/nonexistent/font.ttf"); // ignored

    // Measurement matches what the panel draws, and grows with the size.
    const Size small = measurer.measure("hello", fonts.system(12));
    const Size large = measurer.measure("hello", fonts.system(24));
    EXPECT_GT(small.width, 10);
    EXPECT_NEAR(large.width / small.width, 2, 0.2);
    EXPECT_NEAR(large.height / small.height, 2, 0.2);
    const double one = measurer.wrappedHeight("short", fonts.system(12), 500, 0, 3);
    const double three = measurer.wrappedHeight("aaaa bbbb cccc dddd eeee ffff", fonts.system(12), 60, 0, 3);
    EXPECT_NEAR(one, small.height, 0.5); // laid-out lines sit on whole pixels
    EXPECT_GE(three, 3 * small.height + 2 * 3 - 0.01) << three << " " << small.height;
}

// A page zoomed to 125 % draws a 14-pixel font at 17.5 pixels: the ghost must be measured and
// drawn at that size, not at the whole size next to it (3 % wider).
TEST_F(Rendering, ASizeBetweenWholePixelsIsMeasuredAndDrawnInProportionToIt) {
    const std::string text = "Lady Catherine de Bourgh";
    const auto at = [&](double size) {
        const auto f = fonts.named("DejaVu Sans", size);
        EXPECT_TRUE(f);
        return f.value_or(fonts.system(size));
    };
    const double twice = measurer.measure(text, at(35)).width / 2;
    for (double size : {17.5, 17.25, 17.75}) {
        SCOPED_TRACE(size);
        const Size measured = measurer.measure(text, at(size));
        EXPECT_NEAR(measured.width / (twice * size / 17.5), 1, 0.005);
        // Drawn as wide as measured.
        auto panel = panels.makePanel({});
        PanelText t;
        t.runs = {TextRun{text, false, std::nullopt}};
        t.font = at(size);
        t.color = Color{0, 0, 0, 1};
        t.frame = {0, 0, std::ceil(measured.width) + 4, std::ceil(measured.height)};
        PanelContent content;
        content.text = t;
        panel->setContent(content);
        panel->setFrame({100, 100, t.frame.width, t.frame.height});
        const Ink ink = inkOf(static_cast<QtPanel&>(*panel).render());
        ASSERT_GT(ink.pixels, 100);
        EXPECT_NEAR(ink.bounds.right() + 1, measured.width, 2.5);
    }
}

// The family fontconfig's own matcher names first for a pattern.
std::string fontconfigMatch(const std::string& name) {
    const std::string command = "fc-match -f '%{family[0]}' '" + name + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

TEST_F(Rendering, FamiliesThatAreNotInstalledResolveAsFontconfigMatchesThem) {
    // Names apps report that no installed family has: an alias fontconfig maps to a metric
    // twin, the generic names, and one it knows nothing of (its default).
    for (const char* name : {"Times New Roman", "Monospace", "serif", "No Such Font Family"}) {
        SCOPED_TRACE(name);
        const std::string expected = fontconfigMatch(name);
        ASSERT_FALSE(expected.empty()) << "fc-match gave nothing";
        const auto f = fonts.matched(name, 13);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->family, expected);
        EXPECT_EQ(f->size, 13);
    }
    EXPECT_FALSE(fonts.matched("  ", 13));
}

TEST_F(Rendering, TheCalibrationReadoutAndTheMessagePanelAreReadable) {
    SuggestionOverlayController overlay(overlayDeps(*this));
    const QRect field(40, 80, 560, 120);
    const QFont userFont = toQFont(fonts.system(16));
    const QString typed = "Their going ";
    const double textX = 48;
    const double caretX = textX + QFontMetricsF(userFont).horizontalAdvance(typed);
    SuggestionOverlayController::ShowArgs args;
    args.text = "home now";
    args.rect = {caretX, 92, 1, 20};
    args.hostAppBundleID = "org.example.Notes";
    overlay.setCalibration(true);
    overlay.show(args);
    overlay.nudgeCalibration(0, 1);
    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    auto& readout = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.calibrationPanel()));
    ASSERT_TRUE(readout.isVisible());
    EXPECT_NEAR(readout.frame().y, ghost.frame().maxY() + 4, 1e-9);

    const QImage badge = windowPixels(readout);
    const QColor fill = badge.pixelColor(badge.width() / 2, 1);
    EXPECT_TRUE(near(fill, 0, 122, 255)) << fill.name().toStdString();
    EXPECT_NEAR(fill.alpha(), 230, 2);
    int white = 0;
    for (int y = 0; y < badge.height(); ++y)
        for (int x = 0; x < badge.width(); ++x)
            white += near(badge.pixelColor(x, y), 255, 255, 255, 20) ? 1 : 0;
    EXPECT_GT(white, 50);                    // the readout's letters
    EXPECT_EQ(qAlpha(badge.pixel(0, 0)), 0); // rounded corners

    GrammarHUDController hud(panels, measurer, fonts, qtScreens);
    hud.show({{"Did you mean ", false, {}}, {"They're", true, {}}, {"?", false, {}}}, {caretX, 92, 1, 20});
    auto& card = const_cast<QtPanel&>(static_cast<const QtPanel&>(hud.panel()));
    ASSERT_TRUE(card.isVisible());
    const QImage message = windowPixels(card);
    // The card inside its shadow margin: light and nearly opaque, with dark letters on it.
    const int m = QtPanel::shadowMargin;
    const QColor paper = message.pixelColor(m + 4, m + 4);
    EXPECT_TRUE(near(paper, 236, 236, 236, 4)) << paper.name().toStdString();
    EXPECT_GE(paper.alpha(), 240);
    int dark = 0;
    for (int y = m; y < message.height() - m; ++y)
        for (int x = m; x < message.width() - m; ++x)
            dark += message.pixelColor(x, y).lightness() < 80 ? 1 : 0;
    EXPECT_GT(dark, 50);
    // The shadow is faint: never more than a light veil around the card.
    EXPECT_LT(qAlpha(message.pixel(message.width() / 2, message.height() - 2)), 80);

    // A message of two lines is a card two lines high, broken where its line feed is.
    GrammarHUDController twoLines(panels, measurer, fonts, qtScreens);
    twoLines.show({{"Fix:\n", true, {}}, {"Consider \"They're\" here.", false, {}}}, {300, 400, 1, 20});
    auto& tall = const_cast<QtPanel&>(static_cast<const QtPanel&>(twoLines.panel()));
    const double lineHeight = measurer.measure("x", fonts.system(13)).height;
    EXPECT_NEAR(tall.frame().height, 2 * lineHeight + 18, 1e-9);
    const QImage both = windowPixels(tall);
    Font boldFont = fonts.system(13);
    boldFont.bold = true;
    const int firstLineEnd = m + 9 + int(std::ceil(measurer.measure("Fix:", boldFont).width));
    QRect firstLetters; // the dark pixels of the first line
    for (int y = m + 9; y < m + 9 + int(lineHeight); ++y)
        for (int x = m + 9; x < both.width() - m - 9; ++x)
            if (both.pixelColor(x, y).lightness() < 80) firstLetters = firstLetters.united(QRect(x, y, 1, 1));
    EXPECT_FALSE(firstLetters.isNull());
    EXPECT_LE(firstLetters.right(), firstLineEnd + 1);
    int secondLineDark = 0;
    for (int y = m + 9 + int(lineHeight) + 1; y < both.height() - m - 9; ++y)
        for (int x = m + 9; x < both.width() - m - 9; ++x)
            secondLineDark += both.pixelColor(x, y).lightness() < 80 ? 1 : 0;
    EXPECT_GT(secondLineDark, 30);

    QImage background;
    scene("readout-and-message.png", field, typed, userFont, textX, 112 - QFontMetricsF(userFont).descent(),
          {&ghost, &readout, &card, &tall}, &background);
    hud.hide();
    overlay.hide();
    EXPECT_FALSE(readout.isVisible());
}

// --- Without a compositor ------------------------------------------------------------------------

namespace {

// Checks a shaped panel against what it draws when a compositor blends it: the shape holds every
// clearly drawn pixel, nothing more than a pixel away from the drawing, and the window paints
// exactly the shape, opaque, in the drawing's own colours. Returns the number of shaped pixels.
int expectShapedToItsInk(QtPanel& panel, int strong = 200) {
    EXPECT_TRUE(panel.shape().has_value());
    if (!panel.shape()) return 0;
    const QRegion& shape = *panel.shape();
    const QImage drawn = panel.render().convertToFormat(QImage::Format_ARGB32);
    const QImage shown = panel.widget().grab().toImage().convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(shown.size(), drawn.size());
    int missing = 0, stray = 0, see_through = 0, wrongColour = 0, leaked = 0, inside = 0;
    auto inkNear = [&](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (drawn.valid(x + dx, y + dy) && qAlpha(drawn.pixel(x + dx, y + dy)) > 0) return true;
        return false;
    };
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            const bool in = shape.contains(QPoint(x, y));
            const QColor want = drawn.pixelColor(x, y), got = shown.pixelColor(x, y);
            if (!in) {
                missing += want.alpha() >= strong ? 1 : 0;
                leaked += got.alpha() > 0 ? 1 : 0;
                continue;
            }
            ++inside;
            stray += inkNear(x, y) ? 0 : 1;
            see_through += got.alpha() == 255 ? 0 : 1;
            wrongColour += near(got, want.red(), want.green(), want.blue(), 2) ? 0 : 1;
        }
    EXPECT_EQ(missing, 0) << "clearly drawn pixels outside the shape";
    EXPECT_EQ(stray, 0) << "shaped pixels away from the drawing";
    EXPECT_EQ(see_through, 0) << "translucent pixels inside the shape";
    EXPECT_EQ(wrongColour, 0) << "shaped pixels not in the drawing's colour";
    EXPECT_EQ(leaked, 0) << "pixels painted outside the shape";
    return inside;
}

struct Uncomposited : Rendering {
    std::shared_ptr<bool> composited = std::make_shared<bool>(false);
    QtPanelFactory bare{[c = composited] { return *c; }};

    SuggestionOverlayController::Dependencies deps() { return {bare, measurer, fonts, qtScreens, {}, nullptr}; }
};

} // namespace

TEST_F(Uncomposited, TheGhostIsShapedToItsGlyphsSoTheFieldShowsAroundThem) {
    SuggestionOverlayController overlay(deps());
    const QRect field(40, 80, 560, 44);
    const QFont userFont = toQFont(fonts.system(16));
    const QString typed = "The quick brown fox ";
    const double textX = 48;
    const double caretX = textX + QFontMetricsF(userFont).horizontalAdvance(typed);
    SuggestionOverlayController::ShowArgs args;
    args.text = "jumps over the lazy dog";
    args.rect = {caretX, 92, 1, 20};
    args.hostAppBundleID = "org.example.Notes";
    overlay.show(args);

    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    ASSERT_TRUE(ghost.isVisible());
    EXPECT_EQ(ghost.frame().x, caretX); // placed as with a compositor
    const int shaped = expectShapedToItsInk(ghost);
    const QRect window = ghost.widget().geometry();
    EXPECT_GT(shaped, 200);
    EXPECT_LT(shaped, window.width() * window.height() / 2); // the glyphs, not the box
    const QImage shown = windowPixels(ghost);
    EXPECT_TRUE(near(strongestInk(shown, shown.rect()), 128, 128, 128));

    // On the white field: grey letters, the field's white between and around them, no black.
    QImage background;
    const QImage seen = scene("ghost-shaped.png", field, typed, userFont, textX,
                              112 - QFontMetricsF(userFont).descent(), {&ghost}, &background);
    int grey = 0, white = 0, dark = 0;
    for (int y = window.top(); y <= window.bottom(); ++y)
        for (int x = window.left(); x <= window.right(); ++x) {
            const QColor c = seen.pixelColor(x, y);
            if (background.pixelColor(x, y) != Qt::white) continue;
            grey += near(c, 128, 128, 128, 40) ? 1 : 0;
            white += c == Qt::white ? 1 : 0;
            dark += c.lightness() < 60 ? 1 : 0;
        }
    EXPECT_GT(grey, 200);
    EXPECT_GT(white, grey);
    EXPECT_EQ(dark, 0);

    // The shape follows the content; a compositor appearing takes it away again.
    const QRegion before = *ghost.shape();
    args.text = "jumps";
    overlay.show(args);
    ASSERT_TRUE(ghost.shape());
    EXPECT_LT(ghost.shape()->boundingRect().width(), before.boundingRect().width());
    expectShapedToItsInk(ghost);
    *composited = true;
    args.text = "jumps over";
    overlay.show(args);
    EXPECT_FALSE(ghost.shape());
    EXPECT_EQ(windowPixels(ghost), ghost.render().convertToFormat(QImage::Format_ARGB32));
    overlay.hide();
}

TEST_F(Uncomposited, TheCorrectionUnderlinesReadoutAndCardKeepTheirDrawnPixels) {
    SuggestionOverlayController overlay(deps());
    const QFont userFont = toQFont(fonts.system(16));
    const QFontMetricsF metrics(userFont);
    const double caretX = 48 + metrics.horizontalAdvance("I saw teh ");
    overlay.show(tehCorrection(caretX));
    auto& ghost = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.ghostPanel()));
    auto& bar = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.underlinePanel()));
    ASSERT_TRUE(bar.isVisible());
    expectShapedToItsInk(ghost);
    // The bar is solid: its shape runs the word's width, in the correction's orange.
    EXPECT_GE(expectShapedToItsInk(bar), int(metrics.horizontalAdvance("teh")));
    EXPECT_GE(bar.shape()->boundingRect().width(), int(metrics.horizontalAdvance("teh")) - 1);
    EXPECT_TRUE(near(strongestInk(windowPixels(bar), windowPixels(bar).rect()), 255, 149, 0));
    overlay.hide();

    // Grammar waves on a screen-sized panel: only the waves are shaped.
    GrammarOverlayController grammar(bare, qtScreens);
    const Rect word{60, 100, 50, 18}, other{200, 100, 70, 18};
    grammar.show({{word, Color{1.0, 0.23, 0.19, 1}}, {other, Color{0.0, 0.48, 1.0, 1}}});
    auto& waves = const_cast<QtPanel&>(static_cast<const QtPanel&>(grammar.panel()));
    ASSERT_TRUE(waves.isVisible());
    expectShapedToItsInk(waves);
    const QRect bounds = waves.shape()->boundingRect();
    EXPECT_GE(bounds.top(), int(word.maxY()));
    EXPECT_LE(bounds.bottom(), int(word.maxY()) + 5);
    EXPECT_LE(bounds.left(), int(word.minX()) + 1);
    EXPECT_GE(bounds.right(), int(other.maxX()) - 2);
    EXPECT_FALSE(waves.shape()->contains(QPoint(150, int(word.maxY()) + 2))); // between the words
    grammar.show({});

    // The calibration readout: its rounded badge, letters included.
    overlay.setCalibration(true);
    SuggestionOverlayController::ShowArgs args;
    args.text = "home now";
    args.rect = {caretX, 92, 1, 20};
    args.hostAppBundleID = "org.example.Notes";
    overlay.show(args);
    auto& readout = const_cast<QtPanel&>(static_cast<const QtPanel&>(overlay.calibrationPanel()));
    ASSERT_TRUE(readout.isVisible());
    expectShapedToItsInk(readout);
    const QSize badge = readout.widget().size();
    EXPECT_FALSE(readout.shape()->contains(QPoint(0, 0))); // rounded corners
    EXPECT_TRUE(readout.shape()->contains(QPoint(badge.width() / 2, badge.height() / 2)));
    overlay.hide();

    // The message card keeps its rounded rectangle; its soft shadow, black without a compositor,
    // is left out.
    GrammarHUDController hud(bare, measurer, fonts, qtScreens);
    hud.show({{"Did you mean ", false, {}}, {"They're", true, {}}, {"?", false, {}}}, {caretX, 92, 1, 20});
    auto& card = const_cast<QtPanel&>(static_cast<const QtPanel&>(hud.panel()));
    ASSERT_TRUE(card.isVisible());
    expectShapedToItsInk(card, 240);
    const int m = QtPanel::shadowMargin;
    const QRect inner = card.widget().rect().adjusted(m, m, -m, -m);
    const QRect cardShape = card.shape()->boundingRect();
    EXPECT_TRUE(inner.contains(cardShape)); // the card's height need not end on a whole pixel
    EXPECT_TRUE(cardShape.adjusted(-1, -1, 1, 1).contains(inner));
    EXPECT_TRUE(card.shape()->contains(inner.adjusted(8, 8, -8, -8)));
    const QImage message = windowPixels(card);
    EXPECT_GT(qAlpha(message.pixel(inner.center().x(), inner.center().y())), 250);
    hud.hide();
}

TEST_F(Uncomposited, AnEmptyPanelShowsNothing) {
    auto panel = bare.makePanel({});
    auto& qt = static_cast<QtPanel&>(*panel);
    panel->setFrame({10, 10, 80, 20});
    panel->orderFront();
    ASSERT_TRUE(qt.shape());
    EXPECT_TRUE(qt.shape()->isEmpty()); // an empty shape, not the window's whole rectangle
    PanelContent content;
    content.strokes.push_back(Stroke{{{2, 10}, {60, 10}}, Color{0, 0, 0, 1}, 2});
    panel->setContent(content);
    // A 58-long line two pixels wide on whole rows, and its round caps.
    const int shaped = expectShapedToItsInk(qt);
    EXPECT_GE(shaped, 116);
    EXPECT_LE(shaped, 124);
    EXPECT_EQ(qt.shape()->boundingRect().top(), 9);
    EXPECT_EQ(qt.shape()->boundingRect().bottom(), 10);
    panel->orderOut();
}
