#include "OverlayFixture.hpp"

#include "Support/Text.hpp"

#include <cmath>
#include <limits>

using namespace corvel;
using namespace corvel::testing;

namespace {

bool contains(const std::vector<std::string>& lines, std::string_view needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != l.npos; });
}

} // namespace

TEST_F(OverlayFixture, AGhostSitsOnTheCaretLineAndFollowsTheCaretAsTheUserTypes) {
    overlay->show(suggestion("hello world"));
    ASSERT_TRUE(ghost().isVisible());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(ghost().text(), "hello world");
    // 11 characters of 8 points; the line box's bottom on the caret's bottom.
    EXPECT_EQ(ghost().frame(), (Rect{100, 200, 88, 20}));
    const PanelText& t = *ghost().content().text;
    EXPECT_EQ(t.color, Overlay::suggestionColor);
    EXPECT_EQ(t.font, (Font{SimulatedFontResolver::systemFamily, 16}));
    EXPECT_EQ(t.frame, (Rect{0, 0, 88, 20}));
    EXPECT_EQ(t.maxLines, 1);
    EXPECT_FALSE(underline().isVisible());
    EXPECT_FALSE(ghost().options().shadow);

    ASSERT_EQ(logLines.size(), 2u);
    EXPECT_TRUE(text::startsWith(logLines[0], "overlay.appear: t=")) << logLines[0];
    EXPECT_TRUE(text::endsWith(logLines[0], " len=11"));
    EXPECT_EQ(logLines[1],
              "overlay.show: displayLen=11 leading=glyph font=16.0 sizedBy=profile typedRun=nil reportedSize=nil reportedFont=nil "
              "resolvedFamily=System UI caretGlobal=(100,200 2x20) appKit=(100,860 2x20) "
              "fromMarker=false web=false host=org.example.Notes nudge=0 originX=100 field=nil "
              "limitX=1912 labelW=88 wrap=no");

    // The user typed "he": the rest moves with the caret.
    overlay->show(suggestion("llo world", {116, 200, 2, 20}));
    EXPECT_EQ(ghost().text(), "llo world");
    EXPECT_EQ(ghost().frame(), (Rect{116, 200, 72, 20}));
    EXPECT_FALSE(contains({logLines.begin() + 2, logLines.end()}, "overlay.appear"));

    logLines.clear();
    overlay->hide();
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(ghost().text(), "");
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_TRUE(text::startsWith(logLines[0], "overlay.vanish: t="));
    overlay->hide(); // nothing visible: no second "vanish"
    EXPECT_EQ(logLines.size(), 1u);
}

TEST_F(OverlayFixture, EmptyAndBlankTextsNeverRemoveAVisibleGhost) {
    overlay->show(suggestion(""));
    overlay->show(suggestion("\n\n  \t"));
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(ghost().draws(), 2); // the hides emptied the panel; nothing was shown

    overlay->show(suggestion("\n\n on"));
    EXPECT_EQ(ghost().text(), " on");
    EXPECT_TRUE(contains(logLines, "displayLen=3 leading=space"));
    overlay->show(suggestion(""));
    overlay->show(suggestion("\n   "));
    EXPECT_TRUE(ghost().isVisible());
    EXPECT_EQ(ghost().text(), " on");
}

TEST_F(OverlayFixture, AnUnchangedGhostIsDrawnOnce) {
    overlay->show(suggestion("same"));
    const int draws = ghost().draws();
    overlay->show(suggestion("same"));
    EXPECT_EQ(ghost().draws(), draws);
    overlay->show(suggestion("\nsame")); // the same display text
    EXPECT_EQ(ghost().draws(), draws);

    overlay->hide();
    overlay->show(suggestion("same"));
    EXPECT_GT(ghost().draws(), draws);
    EXPECT_TRUE(ghost().isVisible());

    overlay->setCalibration(true);
    const int calibrated = ghost().draws();
    overlay->show(suggestion("same"));
    EXPECT_GT(ghost().draws(), calibrated);
}

TEST_F(OverlayFixture, MarkerCaretsAndWebCaretsMoveTheGhostLeft) {
    auto args = suggestion("x", {300, 100, 1, 24});
    args.hostAppBundleID = "com.apple.Safari";
    args.insideWebContent = true;
    args.fontSize = 16;
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{298, 104, 8, 20})); // 16 x 0.12 = 1.92, rounded to 2
    args.caretFromMarker = true;
    overlay->show(args);
    EXPECT_EQ(ghost().frame().x, 301 - 2); // from the caret's right edge, 16 x 0.14 = 2.24 -> 2
    EXPECT_EQ(overlay->lastSample()->appliedNudgeX, 0);
}

// Gecko and Chromium here give the box of the character before the caret: its right edge is
// where the next glyph starts, so a ghost moved left of it would start under the caret.
TEST_F(OverlayFixture, PagesOfThisDesktopsBrowsersStartTheGhostAtTheCharactersEdge) {
    for (const char* host : {"firefox-esr", "chromium"}) {
        SCOPED_TRACE(host);
        auto args = suggestion("x", {300, 100, 1, 19});
        args.hostAppBundleID = host;
        args.insideWebContent = true;
        args.fontSize = 16;
        overlay->show(args);
        EXPECT_EQ(ghost().frame().x, 300);
        EXPECT_EQ(overlay->lastSample()->drawnFontSize, 16);
        EXPECT_EQ(overlay->lastSample()->appliedNudgeX, 0);
    }
}

// A page zoomed to 125 % reports its unzoomed size (Gecko's rounded to 11 points for 14 pixels)
// and boxes as drawn: the typed text's box gives the size and, in a page, the line.
TEST_F(OverlayFixture, InAPageTheGhostTakesTheSizeAndLineOfTheTypedTextsGlyphs) {
    const double gecko14 = 11 * 4.0 / 3;
    // 18 characters drawn at 17.5: 157.5 wide (8.75 each), in a box 20 high around their middle.
    const TypedRun run{"Lady Catherine de ", {142.5, 101, 157.5, 20}};
    struct Case {
        const char* name;
        const char* host;
        bool web;
        double reported;
        Rect runBox;
        double size;
        double top; // of the ghost's line
    };
    const Rect caret{300, 100, 1, 22};
    // Centred on the run's box: 111 less half of a line 1.25 sizes high.
    const double centred = 111 - 17.5 * 1.25 / 2;
    const std::vector<Case> cases{
        {"Firefox", "firefox-esr", true, gecko14, run.box, 17.5, centred},
        {"Chromium", "chromium", true, 14, run.box, 17.5, centred},
        {"a mail program's body", "thunderbird", true, gecko14, run.box, 17.5, centred},
        // Too narrow a box to tell: the reported size, on the caret's line.
        {"a short box", "chromium", true, 14, {142.5, 101, 20, 20}, 14, 122 - (22 - 1.15 * 14) / 2 - 14 * 1.25},
        // A run on another line than the caret's (read before a line break moved it) says nothing.
        {"a run on another line", "chromium", true, 14, {142.5, 131, 157.5, 20}, 14, 122 - (22 - 1.15 * 14) / 2 - 14 * 1.25},
        // Outside a page a zoomed field's glyphs give the size, its caret's bottom the line; a
        // size they confirm within 2 % is kept.
        {"a zoomed mail body", "thunderbird", false, 14, run.box, 17.5, 122 - 17.5 * 1.25},
        {"an ordinary field", "org.example.Notes", false, 17.2, run.box, 17.2, 122 - 17.2 * 1.25},
        // A row whose size follows the caret.
        {"a row of the other desktop", "com.hnc.Discord", true, 14, run.box, 22 / 1.375, 122 - 22 / 1.375 * 1.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = suggestion("Bourgh", caret);
        args.hostAppBundleID = c.host;
        args.insideWebContent = c.web;
        args.fontSize = c.reported;
        args.typedRun = TypedRun{run.text, c.runBox};
        overlay->show(args);
        EXPECT_NEAR(overlay->lastSample()->drawnFontSize, c.size, 1e-9);
        EXPECT_NEAR(ghost().frame().y, c.top, 1e-9);
        EXPECT_EQ(ghost().frame().x, 300);
    }
}

TEST_F(OverlayFixture, MeasuredLeadingRaisesTheGhostByHalfTheSpareHeight) {
    auto args = suggestion("x");
    args.hostAppBundleID = "com.microsoft.Word";
    args.fontSize = 13;
    overlay->show(args);
    EXPECT_NEAR(overlay->lastSample()->appliedNudgeY, (20 - 14.95) * 0.5, 1e-9);
    EXPECT_NEAR(ghost().frame().y, 220 - 2.525 - 13 * 1.25, 1e-9);
    args.rect = {100, 200, 2, 48}; // zoomed: 33.8 points, and a nudge capped at 4
    overlay->show(args);
    EXPECT_EQ(overlay->lastSample()->appliedNudgeY, 4);
    args.hostAppBundleID = "com.tinyspeck.slackmacgap"; // fraction -0.07 moves it down
    args.rect = {100, 200, 2, 20};
    overlay->show(args);
    EXPECT_NEAR(ghost().frame().y, 220 + 0.07 * 13 - 13 * 1.25, 1e-9);
}

TEST_F(OverlayFixture, ASuggestionIsCutAtTheFieldAndHiddenWithoutRoom) {
    // 30 characters (240 points) starting 210 points before the field's limit at 346.
    auto args = suggestion(std::string(30, 'w'), {136, 200, 2, 20});
    args.fieldFrame = Rect{50, 190, 300, 40};
    args.hasTextAfterCaret = true;
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{136, 200, 210, 20}));
    EXPECT_EQ(ghost().content().text->frame.width, 210); // the panel ends it with an ellipsis
    EXPECT_TRUE(contains(logLines, "field=(50,190 300x40) limitX=346 labelW=210 wrap=no"));

    args.rect = {330, 200, 2, 20}; // 16 points of room
    overlay->show(args);
    EXPECT_FALSE(overlay->isVisible());

    // Without a screen or a field there is no limit at all.
    screens.clear();
    args.fieldFrame.reset();
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{330, 200, 240, 20}));
}

// A cell editor or a slide's paragraph is only as wide as the text typed in it: the caret at its
// right edge does not mean there is no room, and the ghost runs on to the screen's limit.
TEST_F(OverlayFixture, AFieldThatEndsWithItsTextDoesNotStopTheGhost) {
    auto args = suggestion(std::string(10, 'w'), {205, 200, 2, 20}); // 80 points
    for (const double right : {204.0, 205.0, 207.0}) {
        SCOPED_TRACE(right);
        args.fieldFrame = Rect{82, 198, right - 82, 24};
        overlay->show(args);
        ASSERT_TRUE(overlay->isVisible());
        EXPECT_EQ(ghost().frame().width, 80);
    }
    // A real field's edge a few points after the caret still ends it.
    args.fieldFrame = Rect{82, 198, 135, 24}; // limit 213
    overlay->show(args);
    EXPECT_FALSE(overlay->isVisible());
    // With text after the caret the frame is the text's, ghost or not: it is kept as the limit.
    args.fieldFrame = Rect{82, 198, 123, 24};
    args.hasTextAfterCaret = true;
    overlay->show(args);
    EXPECT_FALSE(overlay->isVisible());
}

TEST_F(OverlayFixture, ALongSuggestionAtTheEndOfAMultiLineFieldWraps) {
    const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh"; // 312 points
    auto args = suggestion(words, {200, 200, 2, 20});
    args.fieldFrame = Rect{50, 190, 300, 100};
    overlay->show(args);
    // Column from 54 to 346; first line indented to the caret; two lines measured.
    EXPECT_EQ(ghost().frame(), (Rect{54, 200, 292, 40}));
    const PanelText& t = *ghost().content().text;
    EXPECT_EQ(t.maxLines, 4);
    EXPECT_EQ(t.firstLineIndent, 146);
    EXPECT_EQ(t.lineSpacing, 0);
    EXPECT_EQ(t.frame, (Rect{0, 0, 292, 40}));
    EXPECT_TRUE(contains(logLines, "overlay.wrap: caretBox=20 fontLineH=20 extraSpacing=0.0 measuredH=40"));
    EXPECT_TRUE(contains(logLines, "labelW=292 wrap=lines≤4 indent=146 col=292"));

    // A field shorter than 1.9 lines: one line, cut at the field.
    args.fieldFrame = Rect{50, 190, 300, 37};
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{200, 200, 146, 20}));
    EXPECT_EQ(ghost().content().text->maxLines, 1);

    // Less than a line of screen below the caret: no wrap either.
    args.fieldFrame = Rect{50, 190, 300, 100};
    screens = {Screen{{0, 0, 1920, 230}}};
    overlay->show(args);
    EXPECT_EQ(ghost().content().text->maxLines, 1);

    // Room below for one more line only: two lines at most. (The screens are not part of what
    // makes a ghost unchanged, so the same call after a screen change needs a fresh start.)
    screens = {Screen{{0, 0, 1920, 245}}};
    overlay->hide();
    overlay->show(args);
    EXPECT_EQ(ghost().content().text->maxLines, 2);
}

// A centred or right-aligned paragraph's next line does not start at the field's left edge: its
// long ghost stays on the caret's line and ends in an ellipsis at the field's limit.
TEST_F(OverlayFixture, ACentredParagraphsLongSuggestionStaysOnTheCaretsLine) {
    const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh"; // 312 points
    auto args = suggestion(words, {200, 200, 2, 20});
    args.fieldFrame = Rect{50, 190, 300, 100};
    args.centredOrRightAligned = true;
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{200, 200, 146, 20}));
    EXPECT_EQ(ghost().content().text->maxLines, 1);
    EXPECT_TRUE(contains(logLines, "limitX=346 labelW=146 wrap=no"));
}

TEST_F(OverlayFixture, AWrappedSuggestionsNextLinesStartWhereTheFieldsTextDoes) {
    // An editor with a line-number border: its text starts at 76, 26 right of the field's edge.
    const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh";
    auto args = suggestion(words, {200, 200, 2, 20});
    args.fieldFrame = Rect{50, 190, 300, 100};
    args.textLeft = 76;
    overlay->show(args);
    EXPECT_EQ(ghost().frame().x, 76);
    EXPECT_EQ(ghost().frame().width, 346 - 76);
    EXPECT_EQ(ghost().content().text->firstLineIndent, 200 - 76)
        << "the first line still starts at the caret";
    // A left edge outside the field, or right of the caret, is no text's start.
    for (double wrong : {40.0, 210.0}) {
        args.textLeft = wrong;
        overlay->show(args);
        EXPECT_EQ(ghost().frame().x, 54) << wrong;
    }
}

TEST_F(OverlayFixture, ACorrectionIsOrangeWithItsWordUnderlined) {
    auto args = suggestion("their", {200, 200, 2, 20});
    args.style = Overlay::Style::correction;
    args.misspelledWord = "teh";
    args.textAfterWord = " ";
    overlay->show(args);
    EXPECT_EQ(ghost().frame(), (Rect{200, 200, 40, 20}));
    EXPECT_EQ(ghost().content().text->color, Overlay::correctionColor);
    ASSERT_TRUE(underline().isVisible());
    // As wide as the word, 2 high, its bottom on the caret's bottom, ending before the space.
    EXPECT_EQ(underline().frame(), (Rect{200 - 8 - 24, 218, 24, 2}));
    EXPECT_EQ(underline().content().background, Overlay::correctionColor);

    // The underline does not follow the calibration offset.
    overlay->setCalibration(true);
    overlay->nudgeCalibration(0, 1);
    overlay->nudgeCalibration(1, 0);
    EXPECT_EQ(ghost().frame(), (Rect{201, 199, 40, 20}));
    EXPECT_EQ(underline().frame(), (Rect{168, 218, 24, 2}));
    overlay->setCalibration(false);

    // A suggestion after it takes the underline away.
    overlay->show(suggestion("more", {200, 200, 2, 20}));
    EXPECT_FALSE(underline().isVisible());
}

TEST_F(OverlayFixture, AWordOnePointWideOrNarrowerHasNoUnderline) {
    auto args = suggestion("I", {200, 200, 2, 20});
    args.style = Overlay::Style::correction;
    args.misspelledWord = "i";
    for (double width : {0.0, 0.5, 1.0}) {
        measurer.widths["i"] = width;
        overlay->hide(); // the same call would otherwise be skipped as unchanged
        overlay->show(args);
        EXPECT_FALSE(underline().isVisible()) << width;
        EXPECT_TRUE(ghost().isVisible());
    }
    measurer.widths["i"] = 1.5;
    overlay->hide();
    overlay->show(args);
    EXPECT_TRUE(underline().isVisible());
    EXPECT_EQ(underline().frame().width, 1.5);
}

TEST_F(OverlayFixture, ACorrectionThatDoesNotFitLeavesOnlyItsUnderline) {
    auto args = suggestion("their", {230, 200, 2, 20});
    args.style = Overlay::Style::correction;
    args.misspelledWord = "teh";
    args.fieldFrame = Rect{50, 190, 200, 40}; // limit 246: 16 points for 40
    overlay->show(args);
    EXPECT_FALSE(ghost().isVisible());
    EXPECT_EQ(ghost().text(), "");
    EXPECT_TRUE(underline().isVisible());
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_TRUE(contains(logLines, "overlay.show: correction underline-only wordLen=3"));
    // An empty show keeps the underline.
    overlay->show(suggestion(""));
    EXPECT_TRUE(underline().isVisible());
}

TEST_F(OverlayFixture, CoordinatesThatAreNotNumbersPrintADashAndDrawNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    overlay->show(suggestion("hello", {nan, 200, 2, 20}));
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(ghost().ordersFront(), 0);
    EXPECT_TRUE(contains(logLines, "caretGlobal=(-,200 2x20)"));
    EXPECT_TRUE(contains(logLines, "originX=-"));

    auto args = suggestion("hello", {100, 200, 2, 20});
    args.fieldFrame = Rect{0, 0, std::numeric_limits<double>::infinity(), 40};
    overlay->show(args);
    EXPECT_TRUE(ghost().isVisible()); // a field that is not finite is simply not used
    EXPECT_TRUE(contains(logLines, "field=(0,0 -x40)"));

    auto correction = suggestion("x", {100, 200, 2, std::numeric_limits<double>::infinity()});
    correction.style = Overlay::Style::correction;
    correction.misspelledWord = "y";
    overlay->show(correction);
    EXPECT_FALSE(overlay->isVisible());
    EXPECT_EQ(underline().ordersFront(), 0);
}
