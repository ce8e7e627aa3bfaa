#include "SimulatedFixture.hpp"

#include "CoreModel/FieldKind.hpp"
#include "Support/Text.hpp"

using namespace corvel;
using namespace corvel::testing;
using Quirks = SimulatedDesktop::FieldQuirks;

namespace {

struct Reading : DesktopFixture {};

void expectRectNear(const std::optional<Rect>& actual, const Rect& expected) {
    ASSERT_TRUE(actual.has_value());
    EXPECT_NEAR(actual->x, expected.x, 1e-9);
    EXPECT_NEAR(actual->y, expected.y, 1e-9);
    EXPECT_NEAR(actual->width, expected.width, 1e-9);
    EXPECT_NEAR(actual->height, expected.height, 1e-9);
}

} // namespace

TEST_F(Reading, ProseFieldWithCaretRectangleAndFont) {
    SimulatedDesktop::FieldSpec spec;
    spec.text = "Hello wörld";
    spec.caretUtf16 = 5;
    spec.frame = {100, 100, 400, 40};
    spec.fontSize = 13;
    spec.fontName = "Inter-Regular";
    addField(spec);

    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "Hello wörld");
    EXPECT_EQ(ctx->prefix(), "Hello");
    EXPECT_EQ(ctx->cursorOffset(), 5);
    // Right edge of the character before the caret: 4 cells of 7.8 points from the 4-point inset.
    expectRectNear(ctx->caretRect(), {104 + 5 * 7.8, 104, 1, 18});
    EXPECT_EQ(ctx->appBundleID(), "org.example.Notes");
    EXPECT_FALSE(ctx->isSecure());
    EXPECT_TRUE(ctx->isEditable());
    EXPECT_EQ(ctx->fontSize(), 13);
    EXPECT_EQ(ctx->fontName(), "Inter-Regular");
    EXPECT_TRUE(ctx->caretIsKnown());
    EXPECT_FALSE(ctx->caretFromMarker());
    EXPECT_EQ(ctx->fieldFrame(), (Rect{100, 100, 400, 40}));
    EXPECT_EQ(ctx->fieldKind(), FieldKind::prose);
    EXPECT_EQ(ctx->isInsideWebContent(), false);
    EXPECT_FALSE(ctx->websiteHost());
}

TEST_F(Reading, CaretAtTheStartUsesTheNextCharacterAndOffsetsAreUtf16) {
    addField("😀ab", 0);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    expectRectNear(ctx->caretRect(), {104, 104, 1, 18});

    addField("😀ab", 2); // after the emoji: two UTF-16 units
    ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->cursorOffset(), 2);
    EXPECT_EQ(ctx->prefix(), "😀");
    EXPECT_EQ(ctx->suffix(), "ab");
}

TEST_F(Reading, FieldsThatGetNoSuggestionAreClassifiedOrRefused) {
    struct Case {
        const char* name;
        std::string bundleID;
        std::string role;
        std::optional<std::string> subrole;
        std::optional<std::string> identifier;
        bool insideWebArea;
        std::optional<FieldKind> expected; // nothing: no context at all
    };
    const Case cases[] = {
        {"secure field", "org.example.Notes", "AXTextField", "AXSecureTextField", std::nullopt, false,
         std::nullopt},
        {"search field", "org.example.Notes", "AXTextField", "AXSearchField", std::nullopt, false,
         FieldKind::search},
        {"browser toolbar", "org.mozilla.firefox", "AXTextField", std::nullopt, std::nullopt, false,
         FieldKind::browserAddress},
        {"address bar drawn inside web content", "org.example.Shell", "AXTextField", std::nullopt,
         "urlbar-input", true, FieldKind::browserAddress},
        {"web page text area in a browser", "org.mozilla.firefox", "AXTextArea", std::nullopt, std::nullopt,
         true, FieldKind::prose},
    };
    int32_t pid = 200;
    for (const auto& c : cases) {
        Node a = desktop.addApp(pid++, c.bundleID);
        Node w = desktop.addWindow(a, {0, 0, 1000, 800});
        Node parent = c.insideWebArea ? desktop.addWebArea(w, "https://example.com/", {0, 0, 1000, 800}) : w;
        SimulatedDesktop::FieldSpec spec;
        spec.role = c.role;
        spec.subrole = c.subrole;
        spec.identifier = c.identifier;
        spec.text = "some text";
        addField(spec, parent);
        auto ctx = context->current();
        ASSERT_EQ(ctx.has_value(), c.expected.has_value()) << c.name;
        if (ctx) {
            EXPECT_EQ(ctx->fieldKind(), *c.expected) << c.name;
            EXPECT_EQ(acceptsSuggestions(ctx->fieldKind()), *c.expected == FieldKind::prose) << c.name;
        }
        auto eligibility = AccessibilityContext::focusedFieldEligibility(desktop, false);
        ASSERT_TRUE(eligibility) << c.name;
        EXPECT_EQ(eligibility->isSecure, !c.expected.has_value()) << c.name;
        if (c.expected) {
            EXPECT_EQ(eligibility->fieldKind, *c.expected) << c.name;
        }
        EXPECT_EQ(eligibility->appBundleID, c.bundleID) << c.name;
    }
    EXPECT_EQ(desktop.secureValueReads(), 0);
}

TEST_F(Reading, LaggingFieldCatchesUpOnReread) {
    Quirks q;
    q.staleReadsAfterTyping = 1;
    Node f = addField("Hello", std::nullopt, q);
    ASSERT_EQ(context->current()->fullText(), "Hello");
    desktop.typeText(f, " there");
    auto first = context->recapture();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->fullText(), "Hello");
    EXPECT_EQ(first->cursorOffset(), 5);
    auto second = context->recapture();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fullText(), "Hello there");
    EXPECT_EQ(second->cursorOffset(), 11);
}

TEST_F(Reading, PlaceholderReportedAsValueReadsAsEmpty) {
    SimulatedDesktop::FieldSpec spec;
    spec.placeholder = "  Message #general ";
    spec.quirks.placeholderAsValue = true;
    addField(spec);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "");
    EXPECT_EQ(ctx->cursorOffset(), 0);
    context->current();
    EXPECT_EQ(countLines("placeholder: value is the field's own placeholder (19 chars)"), 1) << "logged once";

    addField("Real words", 0); // caret at the start of real text, no placeholder published
    ctx = context->current();
    EXPECT_EQ(ctx->fullText(), "Real words");
    EXPECT_EQ(countLines("placeholder: caret at the start of 10 chars"), 1);
}

TEST_F(Reading, UnusableCaretBoxesGiveWayToTheFallbackCaretOnlyAtTheFieldsStart) {
    using B = SimulatedDesktop::BoundsQuirk;
    for (B quirk : {B::missing, B::atOrigin, B::wholePage}) {
        SCOPED_TRACE(static_cast<int>(quirk));
        Quirks q;
        q.bounds = quirk;
        SimulatedDesktop::FieldSpec spec;
        spec.text = "abc";
        spec.caretUtf16 = 0;
        spec.frame = {300, 200, 400, 40};
        spec.quirks = q;
        addField(spec);
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->caretRect(), (Rect{304, 209, 1, 22}));
        EXPECT_TRUE(ctx->caretIsKnown()) << "the offset came from the selection";
        // After text, as in a web view that answers 0,0,0,0 for every box: no caret to draw at.
        spec.caretUtf16 = 3;
        spec.frame = {300, 200, 400, 150};
        addField(spec);
        ctx = context->current();
        ASSERT_TRUE(ctx);
        EXPECT_FALSE(ctx->caretRect()) << "a caret after text is not at the field's start";
        EXPECT_EQ(ctx->cursorOffset(), 3);
        spec.text = "";
        spec.caretUtf16 = 0;
        addField(spec);
        ctx = context->current();
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->caretRect(), (Rect{304, 204, 1, 22})) << "an empty multi-line field starts at its top";
    }
    EXPECT_EQ(countLines("no usable box for its text"), 1) << "said once";
    Quirks noSelection;
    noSelection.noSelection = true;
    addField("abc", 1, noSelection);
    auto ctx = context->current();
    EXPECT_EQ(ctx->cursorOffset(), 3);
    EXPECT_FALSE(ctx->caretIsKnown());
}

TEST_F(Reading, BoxesWithAPositionButNoHeightPlaceTheCaretOneFontLineHigh) {
    // Layout: cells 0.6 font sizes wide, lines 5 points higher than the font, 4 points inset.
    using B = SimulatedDesktop::BoundsQuirk;
    auto flatExceptAt = [](int64_t location, int64_t length) {
        return [location, length](TextRange r, Rect laidOut) -> std::optional<Rect> {
            if (r.location == location && r.length == length) return laidOut;
            return Rect{laidOut.x, laidOut.y, laidOut.width, 0};
        };
    };
    struct Case {
        const char* name;
        std::string text;
        int64_t caret;
        double fontSize;
        bool reportsFont;
        B bounds;
        std::function<std::optional<Rect>(TextRange, Rect)> override;
        Rect expected;
    };
    const std::vector<Case> cases{
        {"every box 0 high", "abcdefgh", 5, 13, true, B::zeroHeight, {}, {104 + 5 * 7.8, 104, 1, 13 * 1.25}},
        {"a larger font", "abcdefgh", 5, 20, true, B::zeroHeight, {}, {104 + 5 * 12, 104, 1, 25}},
        {"no font reported",
         "abcdefgh",
         5,
         13,
         false,
         B::zeroHeight,
         {},
         {104 + 5 * 7.8, 104, 1, 13.5 * 1.25}},
        {"a later line", "ab\ncd", 5, 13, true, B::zeroHeight, {}, {104 + 2 * 7.8, 104 + 18, 1, 13 * 1.25}},
        {"only the caret's collapsed box, 0 wide and 0 high",
         "abcdefgh",
         5,
         13,
         true,
         B::normal,
         [](TextRange r, Rect laidOut) -> std::optional<Rect> {
             if (r.length == 0) return Rect{laidOut.x, laidOut.y, 0, 0};
             return std::nullopt;
         },
         {104 + 5 * 7.8, 104, 1, 13 * 1.25}},
        {"a box with a height wins over a flat one before it",
         "abcdefgh",
         5,
         13,
         true,
         B::normal,
         flatExceptAt(5, 1),
         {104 + 5 * 7.8, 104, 1, 18}},
        {"flat boxes at the screen origin give the field fallback at the field's start",
         "abcdefgh",
         0,
         13,
         true,
         B::normal,
         [](TextRange, Rect laidOut) -> std::optional<Rect> {
             return Rect{0, 0, laidOut.width, 0};
         },
         {104, 109, 1, 22}},
    };
    for (const Case& c : cases) {
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.caretUtf16 = c.caret;
        spec.frame = {100, 100, 400, 40};
        spec.fontSize = c.fontSize;
        if (!c.reportsFont) spec.fontAttributes = AttributeDictionary{};
        spec.quirks.bounds = c.bounds;
        spec.quirks.boundsOverride = c.override;
        addField(spec);
        auto ctx = context->current();
        ASSERT_TRUE(ctx) << c.name;
        SCOPED_TRACE(c.name);
        expectRectNear(ctx->caretRect(), c.expected);
        EXPECT_TRUE(ctx->caretIsKnown());
        EXPECT_FALSE(ctx->caretFromMarker());
    }
}

TEST_F(Reading, AppsWhoseBoxesAreOffByWhatTheirTreeShowsAreCorrected) {
    // Layout: cells 7.8 wide and lines 18 high from 4 points inside the field.
    struct Case {
        const char* name;
        std::string bundleID;
        std::string text;
        double shiftX, shiftY; // how far the app reports its boxes off where it draws them
        bool flat;             // every box 0 high
        int underMenuBar;      // the field sits in a pane that claims the top of its container (1)
                               // or of its window (2)
        Rect expected;         // where the caret is drawn
    };
    const double line = 13.5 * 1.25; // a flat box's height when no font is reported
    const std::vector<Case> cases{
        // The line's first character goes to the field's left edge, where KDE's editor draws it.
        {"KDE editor, first line", "org.kde.kwrite", "abc", 42, 0, true, 0, {300 + 3 * 7.8, 204, 1, line}},
        {"KDE editor, later line", "org.kde.kate", "abc\nde", 37, 0, true, 0, {300 + 2 * 7.8, 204 + 18, 1, line}},
        {"another app with a margin keeps its boxes", "org.example.Notes", "abc", 42, 0, false, 0,
         {300 + 4 + 42 + 3 * 7.8, 204, 1, 18}},
        {"office suite under a native menu bar", "libreoffice-writer", "abc", 0, -25, false, 1,
         {300 + 4 + 3 * 7.8, 204, 1, 18}},
        {"office suite process", "soffice.bin", "ab\ncd", 0, -31, false, 1, {300 + 4 + 2 * 7.8, 204 + 18, 1, 18}},
        {"office suite pane right under its window", "soffice.bin", "abc", 0, -25, false, 2,
         {300 + 4 + 3 * 7.8, 204, 1, 18}},
        {"another app in such a tree keeps its boxes", "org.example.Notes", "abc", 0, -25, false, 1,
         {300 + 4 + 3 * 7.8, 204 - 25, 1, 18}},
    };
    int32_t pid = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node otherApp = desktop.addApp(++pid, c.bundleID, "Editor");
        Node win = desktop.addWindow(otherApp, {0, 0, 1200, 800});
        Node parent = win;
        if (c.underMenuBar == 2) {
            SimulatedDesktop::ElementSpec pane;
            pane.frame = Rect{0, 0, 1200, 800 + c.shiftY};
            parent = desktop.addElement(win, pane);
        } else if (c.underMenuBar == 1) {
            // The native container below the menu bar, and the app's own pane that claims to
            // start where the menu bar does.
            SimulatedDesktop::ElementSpec container;
            container.frame = Rect{0, -c.shiftY, 1200, 800 + c.shiftY};
            Node below = desktop.addElement(win, container);
            SimulatedDesktop::ElementSpec pane;
            pane.frame = Rect{0, 0, 1200, 800 + c.shiftY};
            parent = desktop.addElement(below, pane);
        }
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.frame = {300, 200 + c.shiftY, 400, 300};
        if (c.flat) spec.fontAttributes = AttributeDictionary{};
        const double dx = c.shiftX, dy = c.shiftY;
        const bool flat = c.flat;
        spec.quirks.boundsOverride = [dx, flat](TextRange, Rect laidOut) -> std::optional<Rect> {
            return Rect{laidOut.x + dx, laidOut.y, laidOut.width, flat ? 0 : laidOut.height};
        };
        // The laid-out boxes follow the (reported) field frame; move the drawing back down.
        if (dy != 0) spec.frame = {300, 200 + dy, 400, 300};
        Node field = desktop.addTextField(parent, spec);
        desktop.focus(field);
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        expectRectNear(ctx->caretRect(), c.expected);
    }
}

TEST_F(Reading, AMenuBarOffsetTheAppLeftUnmeasuredIsMeasuredAgainOnTheNextReading) {
    // The office suite's pane claims its window's top 25 points above where the field is drawn.
    // On the first reading the app leaves one read of the walk up to the window unanswered.
    struct Case {
        const char* name;
        bool windowRoleUnanswered; // else the pane's frame
    };
    const std::vector<Case> cases{{"the window's role", true}, {"the pane's frame", false}};
    int32_t pid = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node officeApp = desktop.addApp(++pid, "soffice.bin", "Calc");
        Node win = desktop.addWindow(officeApp, {0, 0, 1200, 800});
        SimulatedDesktop::ElementSpec paneSpec;
        paneSpec.attributes["AXFrame"] = Rect{0, 0, 1200, 775};
        Node pane = desktop.addElement(win, paneSpec);
        SimulatedDesktop::FieldSpec spec;
        spec.text = "abc";
        spec.frame = {300, 175, 400, 300};
        Node field = desktop.addTextField(pane, spec);
        desktop.focus(field);
        if (c.windowRoleUnanswered)
            desktop.removeAttribute(win, "AXRole");
        else
            desktop.removeAttribute(pane, "AXFrame");

        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        expectRectNear(ctx->caretRect(), {300 + 4 + 3 * 7.8, 179, 1, 18});

        if (c.windowRoleUnanswered)
            desktop.setAttribute(win, "AXRole", "AXWindow");
        else
            desktop.setAttribute(pane, "AXFrame", Rect{0, 0, 1200, 775});
        ctx = context->current();
        ASSERT_TRUE(ctx);
        expectRectNear(ctx->caretRect(), {300 + 4 + 3 * 7.8, 204, 1, 18});

        // The finished measurement is kept for the field.
        const int walks = desktop.readCount(pane, "AXParent");
        ctx = context->current();
        ASSERT_TRUE(ctx);
        expectRectNear(ctx->caretRect(), {300 + 4 + 3 * 7.8, 204, 1, 18});
        EXPECT_EQ(desktop.readCount(pane, "AXParent"), walks);
    }
}

TEST_F(Reading, ParagraphsReportedAtTheFirstOnesHeightAreMovedDownToTheirLines) {
    // Layout: cells 7.8 wide and lines 18 high from 4 points inside the field at (100, 100). The
    // editor reports each paragraph's first line at the field's top, and a wrapped line of a
    // paragraph one line below that; the first paragraph (30 cells) wraps after its 20th.
    const std::string wrapped(30, 'w');
    struct Case {
        const char* name;
        std::string text;
        int64_t caret;
        Rect expected; // where the caret is drawn
    };
    const std::vector<Case> cases{
        {"third line", "abc\nde\nfgh", 11, {104 + 3 * 7.8, 104 + 2 * 18, 1, 18}},
        {"first line of a field with more paragraphs", "abc\nde\nfgh", 2, {104 + 2 * 7.8, 104, 1, 18}},
        {"below a wrapped paragraph", wrapped + "\nxy", 33, {104 + 2 * 7.8, 104 + 2 * 18, 1, 18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.caretUtf16 = c.caret;
        spec.frame = {100, 100, 400, 300};
        const std::u16string units = text::toUtf16(c.text);
        spec.quirks.boundsOverride = [units](TextRange r, Rect laidOut) -> std::optional<Rect> {
            // The line within its paragraph, and where the paragraph's 21st cell goes.
            const size_t start = r.location == 0 ? std::u16string::npos : units.rfind(u'\n', r.location - 1);
            const int64_t column =
                r.location - (start == std::u16string::npos ? 0 : static_cast<int64_t>(start) + 1);
            if (column >= 20) return Rect{104 + (column - 20) * 7.8, 100 + 18, laidOut.width, laidOut.height};
            return Rect{laidOut.x, 100, laidOut.width, laidOut.height};
        };
        addField(spec);
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        expectRectNear(ctx->caretRect(), c.expected);
    }
    // An editor whose paragraphs move keeps its boxes.
    addField("abc\nde\nfgh", 11);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    expectRectNear(ctx->caretRect(), {104 + 3 * 7.8, 104 + 2 * 18, 1, 18});
}

TEST_F(Reading, TheCaretLinesTextStartIsRead) {
    // Layout: cells 7.8 wide and lines 18 high from 4 points inside the field at (300, 200).
    struct Case {
        const char* name;
        std::string bundleID;
        std::string text;
        int64_t caret;
        double gutter; // how far right of the laid-out boxes the app draws and reports its text
        std::optional<double> expected;
    };
    const std::vector<Case> cases{
        {"a line-number border", "org.gnome.gedit", "abc\ndef", 7, 22, 304 + 22},
        {"right after a line break: the line before", "org.gnome.gedit", "abc\n", 4, 22, 304 + 22},
        {"at the start of the text: the caret", "org.gnome.gedit", "abc", 0, 22, 304 + 22},
        // KDE's editor reports its boxes a border's width right of its text.
        {"KDE editor", "org.kde.kwrite", "abc\ndef", 7, 30, 300},
    };
    int32_t pid = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node otherApp = desktop.addApp(++pid, c.bundleID, "Editor");
        Node win = desktop.addWindow(otherApp, {0, 0, 1200, 800});
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.caretUtf16 = c.caret;
        spec.frame = {300, 200, 400, 300};
        const double dx = c.gutter;
        spec.quirks.boundsOverride = [dx](TextRange, Rect laidOut) -> std::optional<Rect> {
            return Rect{laidOut.x + dx, laidOut.y, laidOut.width, laidOut.height};
        };
        desktop.focus(desktop.addTextField(win, spec));
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(ctx->textLeft());
        EXPECT_NEAR(*ctx->textLeft(), *c.expected, 1e-9);
    }
    // A field one line high has no lines for a ghost to wrap onto: nothing is asked.
    SimulatedDesktop::FieldSpec line;
    line.text = "abc";
    line.frame = {300, 200, 400, 26};
    addField(line);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->textLeft());
}

TEST_F(Reading, CaretBoxIsTriedBeforeAtAndAfterTheCaret) {
    // Only the boxes the rule lets through are reported; every other request fails or is flat.
    auto only = [](int64_t location, int64_t length) {
        return [location, length](TextRange r, Rect laidOut) -> std::optional<Rect> {
            // A box 17 high and half a point off the grid, so its use shows.
            if (r.location == location && r.length == length)
                return Rect{laidOut.x + 0.5, laidOut.y, laidOut.width, 17};
            return Rect{laidOut.x, laidOut.y, laidOut.width, 0};
        };
    };
    SimulatedDesktop::FieldSpec spec;
    spec.text = "abcdefgh";
    spec.caretUtf16 = 5;
    spec.frame = {100, 100, 400, 40};

    spec.quirks.boundsOverride = only(5, 1); // next character only: its left edge
    addField(spec);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_NEAR(ctx->caretRect()->x, 104 + 5 * 7.8 + 0.5, 1e-9);
    EXPECT_EQ(ctx->caretRect()->height, 17);
    EXPECT_FALSE(ctx->caretFromMarker());

    spec.quirks.boundsOverride = only(4, 1); // the character before: its right edge
    addField(spec);
    EXPECT_NEAR(context->current()->caretRect()->x, 104 + 5 * 7.8 + 0.5, 1e-9);

    spec.quirks.boundsOverride = only(5, 0); // the collapsed range: its left edge
    addField(spec);
    EXPECT_NEAR(context->current()->caretRect()->x, 104 + 5 * 7.8 + 0.5, 1e-9);

    spec.quirks.boundsOverride = [](TextRange, Rect) { return std::nullopt; };
    spec.quirks.exposesMarkers = true; // the selected-marker box is the last resort
    addField(spec);
    ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(ctx->caretFromMarker());
    EXPECT_NEAR(ctx->caretRect()->x, 104 + 5 * 7.8, 1e-9);
}

TEST_F(Reading, WebViewWithoutValueIsReadThroughMarkers) {
    Quirks q;
    q.value = SimulatedDesktop::ValueQuirk::empty;
    q.noSelection = true;
    q.exposesMarkers = true;
    Node web = desktop.addWebArea(window, "https://docs.example.com/d/1", {0, 0, 1000, 700});
    SimulatedDesktop::FieldSpec spec;
    spec.text = "abcd";
    spec.caretUtf16 = 2;
    spec.quirks = q;
    addField(spec, web);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "abcd");
    EXPECT_EQ(ctx->cursorOffset(), 2);
    EXPECT_TRUE(ctx->caretIsKnown());
    EXPECT_TRUE(ctx->caretFromMarker());
    EXPECT_EQ(countLines("marker: read 2 prefix + 2 suffix chars, caret at "), 1);

    // A desktop without marker functions (the Linux bus) finds nothing and says where it stopped.
    desktop.setMarkersAvailable(false);
    ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "");
    EXPECT_FALSE(ctx->caretIsKnown());
    EXPECT_EQ(countLines("marker: AXTextMarkerRangeCopyStartMarker unavailable or declined"), 1);
}

TEST_F(Reading, CaretOffsetFromMarkersTriesTheFieldThenTheDocument) {
    SimulatedDesktop::FieldSpec spec;
    spec.text = "hello world";
    spec.caretUtf16 = 5;
    spec.quirks.exposesMarkers = true;
    spec.quirks.documentTextBefore = "Re: ";
    addField(spec);
    EXPECT_EQ(context->caretOffsetFromMarkers("hello world"), 5);
    // A value that also holds the document text before the field: only the document prefix fits.
    EXPECT_EQ(context->caretOffsetFromMarkers("Re: hello world"), 9);
    EXPECT_EQ(countLines("marker caret: the 5-unit prefix isn't the start of the 15-unit value — not usable"),
              1);
    EXPECT_EQ(context->caretOffsetFromMarkers("Re: hello world"), 9);
    EXPECT_EQ(countLines("marker caret:"), 1) << "logged once";
    EXPECT_FALSE(context->caretOffsetFromMarkers("something else"));
}

TEST_F(Reading, LateSelectionIsCorrectedFromTheMarkers) {
    Quirks q;
    q.exposesMarkers = true;
    q.bounds = SimulatedDesktop::BoundsQuirk::missing; // the caret box comes from the markers
    q.staleSelectionReadsAfterTyping = 1;
    Node f = addField("0123789", 4, q);
    desktop.typeText(f, "456");
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "0123456789");
    EXPECT_EQ(ctx->cursorOffset(), 7);
    EXPECT_TRUE(ctx->caretFromMarker());
    EXPECT_EQ(countLines("caretLag: corrected offset 4→7 (valueSuffix=6 markerSuffix=3)"), 1);
}

TEST_F(Reading, RenderedTextReplacesAnEmptyWebValue) {
    Quirks q;
    q.value = SimulatedDesktop::ValueQuirk::empty;
    q.exposesMarkers = true;
    Node web = desktop.addWebArea(window, std::nullopt, {0, 0, 1000, 700});
    SimulatedDesktop::FieldSpec spec;
    spec.text = "word";
    spec.caretUtf16 = 2;
    spec.quirks = q;
    addField(spec, web);

    EXPECT_EQ(context->current(false)->fullText(), "");
    auto ctx = context->current(true);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "word");
    EXPECT_EQ(ctx->cursorOffset(), 2);
    EXPECT_TRUE(ctx->caretFromMarker());
    EXPECT_EQ(countLines("proofread: value 0 units ≠ rendered 4 units; using rendered (caret 2)"), 1);

    desktop.setMarkersAvailable(false); // the whole text still reads; the caret inside it does not
    ctx = context->current(true);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "word");
    EXPECT_FALSE(ctx->caretIsKnown());
}

TEST_F(Reading, WebsiteHostIsCapturedOnlyForBrowsers) {
    struct Case {
        const char* bundleID;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"com.google.Chrome.beta", "example.com"},
        {"com.google.Chromex", std::nullopt},
        {"com.operasoftware.OperaGX", "example.com"},
        {"org.example.Notes", std::nullopt},
    };
    int32_t pid = 300;
    for (const auto& c : cases) {
        Node a = desktop.addApp(pid++, c.bundleID);
        Node w = desktop.addWindow(a, {0, 0, 1000, 800});
        Node web = desktop.addWebArea(w, "https://WWW.Example.com/path", {0, 0, 1000, 800});
        SimulatedDesktop::FieldSpec spec;
        spec.text = "x";
        addField(spec, web);
        EXPECT_EQ(context->current(false, true)->websiteHost(), c.host) << c.bundleID;
        EXPECT_FALSE(context->current(false, false)->websiteHost()) << c.bundleID;
        EXPECT_EQ(AccessibilityContext::frontmostWebsiteHost(desktop), c.host) << c.bundleID;
    }
}

TEST_F(Reading, SupportsWebsiteContextTable) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"com.apple.Safari", true},
        {"net.waterfox.waterfox", true},
        {"com.brave.Browser", true},
        {"com.brave.Browser.nightly", true},
        {"com.brave.BrowserX", false},
        {"com.operasoftware.Opera", true},
        {"com.operasoftware.OperaNext", true},
        {"COM.APPLE.SAFARI", false},
        {"org.mozilla.firefox.extra", false},
    };
    for (const auto& [id, expected] : cases)
        EXPECT_EQ(AccessibilityContext::supportsWebsiteContext(id), expected) << id.value_or("(none)");
}

TEST_F(Reading, RecaptureSkipsClassificationAndFontUntilFocusMoves) {
    Node f = addField("Hello", std::nullopt);
    ASSERT_TRUE(context->current());
    const int fontReads = desktop.readCount(f, "AXAttributedStringForRange");
    const int identifierReads = desktop.readCount(f, "AXIdentifier");
    EXPECT_GT(fontReads, 0);

    desktop.typeText(f, "!");
    auto again = context->recapture();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->fullText(), "Hello!");
    EXPECT_EQ(again->fontSize(), 13);
    EXPECT_EQ(desktop.readCount(f, "AXAttributedStringForRange"), fontReads);

    context->notePotentialFocusPoint({10, 10}); // a click: the next re-read is a full read...
    ASSERT_TRUE(context->recapture());
    EXPECT_GT(desktop.readCount(f, "AXAttributedStringForRange"), fontReads);
    // ...that still finds the classification of this element cached.
    EXPECT_EQ(desktop.readCount(f, "AXIdentifier"), identifierReads);

    context->invalidateFocusedElementFallback();
    ASSERT_TRUE(context->recapture());
    EXPECT_GT(desktop.readCount(f, "AXIdentifier"), identifierReads);
}

TEST_F(Reading, EditabilityOfElementsOutsideTheTextRoles) {
    SimulatedDesktop::ElementSpec spec;
    spec.role = "AXGroup";
    spec.frame = Rect{10, 10, 300, 30};
    spec.attributes = {{"AXValue", "typed text"}, {"AXSelectedTextRange", TextRange{5, 0}}};
    spec.settable = {"AXValue"};
    Node editable = desktop.addElement(window, spec);
    desktop.focus(editable);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), "typed text");
    EXPECT_EQ(ctx->cursorOffset(), 5);

    spec.settable.clear();
    desktop.focus(desktop.addElement(window, spec));
    EXPECT_FALSE(context->current());
    EXPECT_NE(
        context->focusRejectionReason().find("role=AXGroup subrole=- valueReadable=true valueSettable=false"),
        std::string::npos);
}

TEST_F(Reading, AppsThatHideTheirTreeAreAskedAtMostSixteenTimesWithPauses) {
    SimulatedDesktop::AppSpec shy;
    shy.pid = 400;
    shy.bundleID = "org.example.Electronic";
    shy.exposesTreeAfterRequests = 3;
    Node a = desktop.addApp(shy);
    Node w = desktop.addWindow(a, {0, 0, 800, 600});
    SimulatedDesktop::FieldSpec spec;
    spec.text = "hi";
    addField(spec, w);

    EXPECT_FALSE(context->current());
    EXPECT_EQ(desktop.treeRequests(400), 1);
    desktop.advance(1.0);
    EXPECT_FALSE(context->current());
    EXPECT_EQ(desktop.treeRequests(400), 1) << "asked again too soon";
    desktop.advance(0.6);
    EXPECT_FALSE(context->current());
    EXPECT_EQ(desktop.treeRequests(400), 2);
    EXPECT_EQ(countLines("axEnable: asking org.example.Electronic again (attempt 2)"), 1);
    desktop.advance(1.6);
    EXPECT_TRUE(context->current());
    EXPECT_EQ(desktop.treeRequests(400), 3);
    EXPECT_EQ(countLines("axEnable: org.example.Electronic became readable on attempt 3 after 3.2s"), 1);
    desktop.advance(5);
    EXPECT_TRUE(context->current());
    EXPECT_EQ(desktop.treeRequests(400), 3) << "a readable app is not asked again";

    SimulatedDesktop::AppSpec never;
    never.pid = 401;
    never.bundleID = "org.example.Opaque";
    never.exposesTreeAfterRequests = 1000;
    Node b = desktop.addApp(never);
    addField(spec, desktop.addWindow(b, {0, 0, 800, 600}));
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(context->current());
        desktop.advance(2);
    }
    EXPECT_EQ(desktop.treeRequests(401), AccessibilityContext::maxEnableRequests);
}

TEST_F(Reading, ReadableOnTheFirstAskLogsNothing) {
    addField("hello");
    ASSERT_TRUE(context->current());
    EXPECT_EQ(countLines("became readable"), 0);
    EXPECT_EQ(desktop.treeRequests(100), 1);
}

TEST_F(Reading, FrontmostWindowFramePrefersTheFocusedWindow) {
    Node second = desktop.addWindow(app, {50, 60, 700, 500});
    SimulatedDesktop::FieldSpec spec;
    addField(spec, second);
    EXPECT_EQ(context->frontmostWindowFrame(), (Rect{50, 60, 700, 500}));
    desktop.clearFocus();
    EXPECT_EQ(context->frontmostWindowFrame(), (Rect{0, 0, 1200, 800}));
}

TEST_F(Reading, NoFocusedElementGivesNothing) {
    EXPECT_FALSE(context->current());
    EXPECT_FALSE(context->recapture());
    EXPECT_FALSE(context->focusedValue());
    EXPECT_FALSE(AccessibilityContext::focusedFieldEligibility(desktop, true));
    EXPECT_EQ(context->focusRejectionReason(), "no focused element");
}

TEST_F(Reading, OnlyAReadableFieldStopsTheTreeRequests) {
    SimulatedDesktop::FieldSpec secure;
    secure.role = "AXTextField";
    secure.subrole = "AXSecureTextField";
    secure.text = "pin";
    Node password = addField(secure);
    EXPECT_FALSE(context->current());
    desktop.advance(2);
    EXPECT_FALSE(context->current());
    EXPECT_EQ(desktop.treeRequests(100), 2) << "a secure field does not make the app count as readable";

    addField("words");
    EXPECT_TRUE(context->current());
    desktop.advance(2);
    EXPECT_TRUE(context->current());
    EXPECT_EQ(desktop.treeRequests(100), 2);

    SimulatedDesktop::ElementSpec label;
    label.role = "AXStaticText";
    label.attributes = {{"AXValue", "read only"}};
    desktop.focus(desktop.addElement(window, label));
    EXPECT_FALSE(context->current()); // not editable: the app is no longer known readable
    desktop.advance(2);
    EXPECT_FALSE(context->current());
    EXPECT_EQ(desktop.treeRequests(100), 3);
    EXPECT_EQ(desktop.secureValueReads(), 0);
    (void)password;
}

namespace {

// Numbered lines of prose, `units` UTF-16 units long, one character outside the BMP in every line.
std::string longDocument(int64_t units) {
    std::string out;
    for (int line = 0; static_cast<int64_t>(text::utf16Length(out)) < units; ++line)
        out += "Line " + std::to_string(line) + " of the report 📄 goes on and on.\n";
    while (static_cast<int64_t>(text::utf16Length(out)) > units)
        out.pop_back();
    return out;
}

std::string utf16Slice(const std::string& s, int64_t from, int64_t to) {
    const size_t a = text::byteOffsetForUtf16(s, from), b = text::byteOffsetForUtf16(s, to);
    return s.substr(a, b - a);
}

} // namespace

TEST_F(Reading, ALongFieldIsReadNearItsCaretByRangesWhoseStartStaysWhileTyping) {
    const std::string document = longDocument(200000);
    const auto length = static_cast<int64_t>(text::utf16Length(document));
    SimulatedDesktop::FieldSpec spec;
    spec.role = "AXTextArea";
    spec.text = document;
    spec.caretUtf16 = length;
    Node f = addField(spec);
    context->setReadsNearCaret(true);

    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(desktop.readCount(f, "AXValue"), 0) << "the whole text was read";
    const auto before = static_cast<int64_t>(text::utf16Length(ctx->prefix()));
    EXPECT_GE(before, AccessibilityContext::nearCaretMinBefore);
    EXPECT_LE(before, AccessibilityContext::nearCaretMaxBefore);
    EXPECT_EQ(ctx->prefix(), utf16Slice(document, length - before, length));
    EXPECT_EQ(ctx->suffix(), "");
    EXPECT_EQ(ctx->cursorOffset(), before);
    // The caret and its box are those of a reader of the whole text.
    AccessibilityContext whole(desktop);
    auto all = whole.current();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->fullText(), document);
    EXPECT_EQ(ctx->caretRect(), all->caretRect());
    EXPECT_EQ(ctx->caretIsKnown(), all->caretIsKnown());

    // Typing on: the text keeps its start, so one read's text before the caret continues the last's.
    desktop.typeText(f, "And 🎉 more");
    auto typed = context->recapture();
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->prefix(), ctx->prefix() + "And 🎉 more");
    EXPECT_EQ(typed->cursorOffset(), static_cast<int64_t>(text::utf16Length(typed->prefix())));
    EXPECT_EQ(desktop.readCount(f, "AXValue"), 1) << "only the whole reader read the value";

    // The caret in the middle: text on both sides of it, the start taken afresh.
    const int64_t middle = 100001;
    desktop.setText(f, document, middle);
    auto inside = context->current();
    ASSERT_TRUE(inside);
    const auto head = static_cast<int64_t>(text::utf16Length(inside->prefix()));
    EXPECT_EQ(head, AccessibilityContext::nearCaretBefore);
    EXPECT_EQ(inside->prefix(), utf16Slice(document, middle - head, middle));
    EXPECT_EQ(inside->suffix(), utf16Slice(document, middle, middle + AccessibilityContext::nearCaretAfter));
}

TEST_F(Reading, ATextNearTheCaretNeverStartsOrEndsInsideACharacter) {
    // The usual start, nearCaretBefore units before the caret, falls between an emoji's two halves.
    const int64_t caret = 60000;
    std::string document = std::string(static_cast<size_t>(caret - AccessibilityContext::nearCaretBefore - 1), 'a') +
                           "😀" + std::string(static_cast<size_t>(AccessibilityContext::nearCaretBefore - 1), 'b');
    ASSERT_EQ(static_cast<int64_t>(text::utf16Length(document)), caret);
    document += std::string(static_cast<size_t>(AccessibilityContext::nearCaretAfter - 1), 'c') + "🎉" +
                std::string(1000, 'd');
    SimulatedDesktop::FieldSpec spec;
    spec.role = "AXTextArea";
    spec.text = document;
    spec.caretUtf16 = caret;
    addField(spec);
    context->setReadsNearCaret(true);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->prefix(), std::string(static_cast<size_t>(AccessibilityContext::nearCaretBefore - 1), 'b'));
    EXPECT_EQ(ctx->suffix(), std::string(static_cast<size_t>(AccessibilityContext::nearCaretAfter - 1), 'c') + "🎉");
    EXPECT_EQ(ctx->cursorOffset(), AccessibilityContext::nearCaretBefore - 1);
}

TEST_F(Reading, ShortFieldsAndReadersOfTheWholeTextReadTheValue) {
    const std::string document = longDocument(AccessibilityContext::nearCaretMaxBefore + AccessibilityContext::nearCaretAfter);
    Node f = addField(document);
    context->setReadsNearCaret(true);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), document);
    EXPECT_EQ(desktop.readCount(f, "AXValue"), 1);

    desktop.setText(f, longDocument(100000));
    context->setReadsNearCaret(false);
    auto all = context->current();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->fullText(), longDocument(100000));
    EXPECT_EQ(all->cursorOffset(), 100000);
}

// A web engine tells of the first character typed into an empty field before it has laid it out:
// for a moment every box is empty. The caret is the character's edge once it has one, never the
// field's middle; a longer text is not waited on, and with no box at all no caret is guessed.
// An editor that reports every paragraph at the first one's height, and that shared top as many
// pixels above the field as lines were scrolled away (Qt's plain-text editor), in a document
// longer than a read near the caret holds: the caret goes to its line all the same.
TEST_F(Reading, ParagraphsReportedAtTheFirstOnesHeightAreMovedDownInAWindowOfALongDocument) {
    std::string document;
    for (int line = 0; line < 1500; ++line)
        document += "Note " + std::to_string(line) + " here\n";
    ASSERT_GT(static_cast<int64_t>(text::utf16Length(document)),
              AccessibilityContext::nearCaretMaxBefore + AccessibilityContext::nearCaretAfter);
    // The caret at the end of paragraph 1400, shown 10 lines below the field's top.
    const int caretParagraph = 1400, scrolledLines = caretParagraph - 10;
    const std::string lead = "Note 1400 here";
    const auto caret = static_cast<int64_t>(document.find(lead + "\n") + lead.size());
    SimulatedDesktop::FieldSpec spec;
    spec.text = document;
    spec.caretUtf16 = caret;
    spec.frame = {100, 100, 600, 300};
    spec.quirks.boundsOverride = [](TextRange, Rect laidOut) -> std::optional<Rect> {
        return Rect{laidOut.x, 100.0 - scrolledLines, laidOut.width, laidOut.height};
    };
    Node f = addField(spec);
    const Rect drawn{104 + 14 * 7.8, 100 + 10 * 18, 1, 18};

    AccessibilityContext whole(desktop);
    auto all = whole.current();
    ASSERT_TRUE(all);
    expectRectNear(all->caretRect(), drawn);

    context->setReadsNearCaret(true);
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    ASSERT_LT(text::utf16Length(ctx->fullText()), text::utf16Length(document)) << "the whole text was read";
    expectRectNear(ctx->caretRect(), drawn);

    // Typing on the line keeps the window, and the text before it is not read again.
    const int before = desktop.readCount(f, "AXStringForRange");
    desktop.typeText(f, " and more");
    auto typed = context->recapture();
    ASSERT_TRUE(typed);
    expectRectNear(typed->caretRect(), {drawn.x + 9 * 7.8, drawn.y, 1, 18});
    EXPECT_EQ(desktop.readCount(f, "AXStringForRange"), before + 1) << "more than the window was read";

    // A paragraph inserted above the window moves the caret's paragraph one line down.
    desktop.setText(f, "Title\n" + document, caret + 6);
    auto moved = context->current();
    ASSERT_TRUE(moved);
    expectRectNear(moved->caretRect(), {drawn.x, drawn.y + 18, 1, 18});
}

TEST_F(Reading, TheFirstCharactersBoxIsWaitedForBrieflyRatherThanGuessingTheFieldsMiddle) {
    struct Case {
        const char* text;
        double laidOutAfter; // seconds until boxes are answered
        bool waited;
        std::optional<Rect> expected; // nothing: no caret is placed
    };
    const std::vector<Case> cases{
        {"W", 0.05, true, Rect{104 + 7.8, 104, 1, 18}},
        {"😀", 0.05, true, Rect{104 + 2 * 7.8, 104, 1, 18}}, // laid out in two cells
        {"W", 5, true, std::nullopt},
        {"Wo", 0.05, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " after " + std::to_string(c.laidOutAfter));
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.frame = {100, 100, 400, 200};
        const double laidOutAt = desktop.now() + c.laidOutAfter;
        spec.quirks.boundsOverride = [this, laidOutAt](TextRange, Rect laidOut) -> std::optional<Rect> {
            if (desktop.now() < laidOutAt) return Rect{0, 0, 0, 0};
            return laidOut;
        };
        addField(spec);
        const double before = desktop.now();
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        if (c.expected)
            expectRectNear(ctx->caretRect(), *c.expected);
        else
            EXPECT_FALSE(ctx->caretRect()) << ctx->caretRect()->x << "," << ctx->caretRect()->y;
        EXPECT_EQ(desktop.now() > before, c.waited);
        EXPECT_LE(desktop.now() - before, 0.2);
    }
}

// A paragraph of a slide's text box with centred text reports its frame as wide as its text at the
// box's left edge while its characters are where they are drawn: the box around it is the field.
TEST_F(Reading, AParagraphFrameAwayFromItsTextGivesWayToTheBoxAroundIt) {
    SimulatedDesktop::ElementSpec boxSpec;
    boxSpec.frame = Rect{300, 195, 500, 50};
    SimulatedDesktop::FieldSpec spec;
    spec.text = "abc";
    spec.caretUtf16 = 3;
    spec.frame = {300, 200, 24, 22};
    // The characters are drawn 200 points right of where the frame says.
    spec.quirks.boundsOverride = [](TextRange, Rect laidOut) -> std::optional<Rect> {
        laidOut.x += 200;
        return laidOut;
    };
    addField(spec, desktop.addElement(window, boxSpec));
    auto ctx = context->current();
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(ctx->caretRect()) << "the caret was given up";
    EXPECT_NEAR(ctx->caretRect()->x, 504 + 3 * 7.8, 1e-9);
    EXPECT_EQ(ctx->fieldFrame(), (Rect{300, 195, 500, 50}));

    // A box that does not hold the caret either is no better: no caret is drawn.
    boxSpec.frame = Rect{300, 195, 100, 50};
    addField(spec, desktop.addElement(window, boxSpec));
    ctx = context->current();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->caretRect());
}

// On a slide, a paragraph's frame is as wide as its longest line: a caret at the end of a shorter
// line, or of a left-aligned one, has nothing there to stop a ghost. The text box around the
// paragraph is the field, with the alignment of the caret's paragraph; in a sheet's cell editor
// the paragraph's own frame stays.
TEST_F(Reading, AParagraphOnASlideIsBoundedByItsTextBox) {
    struct Case {
        const char* name;
        std::optional<std::string> viewSubrole;
        std::optional<std::string> alignment;
        Rect paragraph;
        bool boxIsTheField;
        bool centredOrRightAligned;
    };
    // The caret ends the second line at 327.4: inside the wide paragraph, 7.4 points right of the
    // narrow one (a shorter first line).
    const Rect wide{300, 305, 200, 44}, narrow{300, 305, 20, 44}, box{300, 300, 500, 100};
    const std::vector<Case> cases{
        {"centred, on a slide", "AXDocumentPresentation", "center", wide, true, true},
        {"aligned right, on a slide", "AXDocumentPresentation", "right", wide, true, true},
        {"left-aligned, on a slide", "AXDocumentPresentation", "left", wide, true, false},
        {"alignment untold, on a slide", "AXDocumentPresentation", std::nullopt, wide, true, false},
        {"just right of its paragraph, on a slide", "AXDocumentPresentation", "center", narrow, true, true},
        {"in a sheet", std::nullopt, "center", wide, false, false},
        {"just right of its paragraph, in a sheet", std::nullopt, "center", narrow, false, false},
    };
    int32_t pid = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Node officeApp = desktop.addApp(++pid, "soffice.bin", "Impress");
        Node win = desktop.addWindow(officeApp, {0, 0, 1280, 800});
        SimulatedDesktop::ElementSpec viewSpec;
        viewSpec.frame = Rect{200, 100, 800, 600};
        viewSpec.subrole = c.viewSubrole;
        SimulatedDesktop::ElementSpec boxSpec;
        boxSpec.frame = box;
        SimulatedDesktop::FieldSpec spec;
        spec.text = "abc\ndef"; // the caret at the end of the second line, inside the paragraph's frame
        spec.frame = c.paragraph;
        spec.textAlignment = c.alignment;
        addField(spec, desktop.addElement(desktop.addElement(win, viewSpec), boxSpec));
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(ctx->caretRect());
        EXPECT_NEAR(ctx->caretRect()->x, 300 + 4 + 3 * 7.8, 1e-9);
        EXPECT_EQ(ctx->fieldFrame(), c.boxIsTheField ? box : c.paragraph);
        EXPECT_EQ(ctx->centredOrRightAligned(), c.centredOrRightAligned);
    }
}

TEST_F(Reading, TheTypedTextBeforeTheCaretAndItsGlyphsBoxAreReadOnTheCaretsLine) {
    // Cells 7.8 wide and lines 18 high from 4 points inside the field at (100, 100).
    const std::string fifty(50, 'x');
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> run;
        Rect box;
        bool lowered = false; // the app reports boxes of more than one character a line lower
    };
    const std::vector<Case> cases{
        {"the caret's line only", "Dear Sir,\nLady Catherine de ", "Lady Catherine de ", {104, 122, 18 * 7.8, 18}},
        {"after a tab", "Re:\tLady Catherine", "Lady Catherine", {104 + 4 * 7.8, 104, 14 * 7.8, 18}},
        {"the last 40 units of a long line", fifty, std::string(40, 'x'), {104 + 10 * 7.8, 104, 40 * 7.8, 18}},
        {"right after a line break", "Lady\n", std::nullopt, {}},
        {"spaces only", "Lady\n    ", std::nullopt, {}},
        {"two characters", "Lady\nde", std::nullopt, {}},
        {"a box on another line", "Lady Catherine de ", std::nullopt, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.text;
        spec.frame = {100, 100, 500, 300};
        if (c.lowered)
            spec.quirks.boundsOverride = [](TextRange r, Rect laidOut) -> std::optional<Rect> {
                if (r.length > 1) laidOut.y += 18;
                return laidOut;
            };
        addField(spec);
        auto ctx = context->current();
        ASSERT_TRUE(ctx);
        ASSERT_EQ(ctx->typedRun().has_value(), c.run.has_value());
        if (!c.run) continue;
        EXPECT_EQ(ctx->typedRun()->text, *c.run);
        expectRectNear(ctx->typedRun()->box, c.box);
    }
}
