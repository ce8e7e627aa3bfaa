#include "SimulatedFixture.hpp"

using namespace corvel;
using namespace corvel::testing;

namespace {

struct AXHelpers : DesktopFixture {
    Node plainElement(const Node& parent, std::string role, std::optional<Rect> frame = std::nullopt,
                      std::map<std::string, AttributeValue> attributes = {},
                      std::set<std::string> settable = {}) {
        SimulatedDesktop::ElementSpec spec;
        spec.role = std::move(role);
        spec.frame = frame;
        spec.attributes = std::move(attributes);
        spec.settable = std::move(settable);
        return desktop.addElement(parent, spec);
    }
};

} // namespace

TEST_F(AXHelpers, ActiveTextCandidateRules) {
    struct Case {
        const char* name;
        std::string role;
        Rect frame;
        TextRange selection;
        bool settable;
        std::optional<bool> hidden;
        bool expected;
    };
    const Case cases[] = {
        {"text area, collapsed caret", "AXTextArea", {0, 0, 200, 20}, {3, 0}, false, std::nullopt, true},
        {"selection of one", "AXTextArea", {0, 0, 200, 20}, {3, 1}, false, std::nullopt, false},
        {"caret past the value", "AXTextArea", {0, 0, 200, 20}, {6, 0}, false, std::nullopt, false},
        {"19 wide", "AXTextArea", {0, 0, 19, 20}, {0, 0}, false, std::nullopt, false},
        {"7 high", "AXTextArea", {0, 0, 200, 7}, {0, 0}, false, std::nullopt, false},
        {"20 x 8 is enough", "AXTextArea", {0, 0, 20, 8}, {0, 0}, false, std::nullopt, true},
        {"group with settable value", "AXGroup", {0, 0, 200, 20}, {0, 0}, true, std::nullopt, true},
        {"group with read-only value", "AXGroup", {0, 0, 200, 20}, {0, 0}, false, std::nullopt, false},
        {"hidden", "AXTextArea", {0, 0, 200, 20}, {0, 0}, false, true, false},
        {"explicitly not hidden", "AXTextArea", {0, 0, 200, 20}, {0, 0}, false, false, true},
    };
    for (const auto& c : cases) {
        std::map<std::string, AttributeValue> attributes{{"AXValue", "hello"},
                                                         {"AXSelectedTextRange", c.selection}};
        if (c.hidden) attributes["AXHidden"] = *c.hidden;
        std::set<std::string> settable;
        if (c.settable) settable.insert("AXValue");
        Node n = plainElement(window, c.role, c.frame, attributes, settable);
        EXPECT_EQ(AX::isActiveTextCandidate(*desktop.handle(n)), c.expected) << c.name;
    }
}

TEST_F(AXHelpers, WebContentWalkPicksInnerOrOuterWebArea) {
    Node outer = desktop.addWebArea(window, "https://outer.example.com/page", {0, 0, 800, 600});
    Node frame = plainElement(outer, "AXGroup");
    Node inner = desktop.addWebArea(frame, "https://www.inner.example.org/", {0, 0, 400, 300});
    Node field = addField(SimulatedDesktop::FieldSpec{}, inner);

    auto quick = AX::webContentContext(desktop.handle(field), false);
    EXPECT_EQ(quick.isInsideWebContent, true);
    EXPECT_TRUE(sameElement(quick.webArea, desktop.handle(inner)));
    EXPECT_FALSE(quick.pageURL);

    auto withURL = AX::webContentContext(desktop.handle(field), true);
    EXPECT_EQ(withURL.isInsideWebContent, true);
    EXPECT_TRUE(sameElement(withURL.webArea, desktop.handle(outer)));
    EXPECT_EQ(withURL.pageURL, "https://outer.example.com/page");
}

TEST_F(AXHelpers, WebContentWalkIsBoundedByItsBudget) {
    Node parent = window; // window is 1 below the app
    for (int depth = 2; depth < 20; ++depth)
        parent = plainElement(parent, "AXGroup");
    Node deep = addField(SimulatedDesktop::FieldSpec{}, parent); // 20 below the app

    auto withURL = AX::webContentContext(desktop.handle(deep), true);
    EXPECT_EQ(withURL.isInsideWebContent, false);
    EXPECT_FALSE(withURL.webArea);
    auto quick = AX::webContentContext(desktop.handle(deep), false);
    EXPECT_FALSE(quick.isInsideWebContent.has_value());

    Node shallow = addField(SimulatedDesktop::FieldSpec{});
    EXPECT_EQ(AX::webContentContext(desktop.handle(shallow), false).isInsideWebContent, false);
}

TEST_F(AXHelpers, ProcessIDsKeepOnlyUsableSlots) {
    std::vector<int32_t> buffer(AX::childProcessSlots, 7);
    buffer[1] = 0;
    buffer[2] = -4;
    EXPECT_EQ(AX::processIDs(buffer, 300).size(), 254u);
    EXPECT_EQ(AX::processIDs(buffer, 3), (std::vector<int32_t>{7}));
    EXPECT_TRUE(AX::processIDs(buffer, 0).empty());
    EXPECT_TRUE(AX::processIDs(buffer, -1).empty());
}

TEST_F(AXHelpers, FontForRangeReadsTheFontDictionary) {
    SimulatedDesktop::FieldSpec spec;
    spec.text = "abc";
    spec.fontSize = 15;
    spec.fontName = "Inter-Bold";
    Node field = addField(spec);
    ElementRef e = desktop.handle(field);
    EXPECT_EQ(AX::fontForRange(*e, {1, 1}), (AX::FontInfo{15, "Inter-Bold"}));
    EXPECT_FALSE(AX::fontForRange(*e, {3, 0})); // empty attributed string
}

TEST_F(AXHelpers, FontNameFallsBackThroughFamilyAndVisibleName) {
    struct Case {
        const char* name;
        AttributeDictionary font;
        std::optional<AX::FontInfo> expected;
    };
    const Case cases[] = {
        {"no size", {{"AXFontName", "Inter"}}, std::nullopt},
        {"size only", {{"AXFontSize", 12}}, AX::FontInfo{12, std::nullopt}},
        {"visible name only",
         {{"AXFontSize", 12}, {"AXVisibleName", "Inter Bold"}},
         AX::FontInfo{12, "Inter Bold"}},
        {"family before visible name",
         {{"AXFontSize", 12}, {"AXFontFamily", "Inter"}, {"AXVisibleName", "Inter Bold"}},
         AX::FontInfo{12, "Inter"}},
        {"a name that is not text is skipped",
         {{"AXFontSize", 14.5}, {"AXFontName", 3}, {"AXFontFamily", "Inter"}},
         AX::FontInfo{14.5, "Inter"}},
    };
    for (const auto& c : cases) {
        SimulatedDesktop::FieldSpec spec;
        spec.text = "abc";
        spec.fontAttributes = c.font;
        ElementRef e = desktop.handle(addField(spec));
        EXPECT_EQ(AX::fontForRange(*e, {0, 1}), c.expected) << c.name;
    }
}

TEST_F(AXHelpers, SecureFieldTextNeverLeavesTheReads) {
    SimulatedDesktop::FieldSpec spec;
    spec.role = "AXTextField";
    spec.subrole = "AXSecureTextField";
    spec.text = "hunter2";
    ElementRef e = desktop.handle(addField(spec));
    EXPECT_FALSE(AX::copyString(*e, "AXValue"));
    EXPECT_FALSE(AX::copyString(*e, "AXSelectedText"));
    EXPECT_FALSE(AX::param(*e, "AXStringForRange", TextRange{0, 3}));
    EXPECT_FALSE(AX::fontForRange(*e, {0, 1}));
    EXPECT_FALSE(AX::isActiveTextCandidate(*e));
    EXPECT_EQ(AX::copyString(*e, "AXRole"), "AXTextField");
    EXPECT_EQ(desktop.secureValueReads(), 0);
}

TEST_F(AXHelpers, FocusedElementIsBoundToTheMessagingTimeout) {
    Node field = addField("hello");
    ElementRef e = AX::focusedElement(desktop);
    ASSERT_TRUE(e);
    EXPECT_TRUE(sameElement(e, desktop.handle(field)));
    EXPECT_EQ(SimulatedDesktop::messagingTimeout(*e), AX::messagingTimeoutSeconds);
}

TEST_F(AXHelpers, NoFocusForAnOrdinaryAppThatHidesIt) {
    addField("hello");
    desktop.setFocusReported(false);
    EXPECT_EQ(AX::focusedElement(desktop), nullptr);
}

namespace {

// A meeting app whose editor is named by no focus attribute; its chat lives in a child process.
struct HiddenEditor : AXHelpers {
    Node meeting, renderer, rendererWindow, editor;

    void SetUp() override {
        AXHelpers::SetUp();
        SimulatedDesktop::AppSpec spec;
        spec.pid = 500;
        spec.bundleID = std::string("Zoom"); // the native package's desktop entry
        spec.childPIDs = {501};
        meeting = desktop.addApp(spec);
        desktop.addWindow(meeting, {0, 0, 1000, 80}); // a toolbar; the chat is drawn by the renderer
        renderer = desktop.addApp(501, std::nullopt);
        rendererWindow = desktop.addWindow(renderer, {0, 0, 1000, 700});
        SimulatedDesktop::FieldSpec field;
        field.text = "see you";
        field.frame = {20, 600, 500, 30};
        editor = desktop.addTextField(rendererWindow, field);
        desktop.focus(editor);
        desktop.setFrontmost(meeting);
        desktop.setFocusReported(false);
    }
};

} // namespace

TEST_F(HiddenEditor, RecoveredFromTheWindowTreeThenFromTheCache) {
    ElementRef found = AX::focusedElement(desktop);
    ASSERT_TRUE(found);
    EXPECT_TRUE(sameElement(found, desktop.handle(editor)));
    EXPECT_EQ(countLines("recovered Zoom editor from window tree"), 1);

    int rolesBefore = desktop.readCount(rendererWindow, "AXChildren");
    ElementRef again = AX::focusedElement(desktop);
    EXPECT_TRUE(sameElement(again, desktop.handle(editor)));
    EXPECT_EQ(desktop.readCount(rendererWindow, "AXChildren"), rolesBefore)
        << "the cached editor skips the walk";
    EXPECT_EQ(countLines("recovered Zoom editor"), 1);
}

TEST_F(HiddenEditor, RecoveredFromTheRendererProcessFocus) {
    SimulatedDesktop::AppSpec spec;
    spec.pid = 700;
    spec.bundleID = std::string("Zoom"); // the native package's desktop entry
    spec.childPIDs = {0, 701, -1};
    Node host = desktop.addApp(spec);
    desktop.addWindow(host, {0, 0, 1000, 80});
    SimulatedDesktop::AppSpec childSpec;
    childSpec.pid = 701;
    childSpec.announcesFocus = false;
    Node child = desktop.addApp(childSpec);
    SimulatedDesktop::FieldSpec field;
    field.text = "hello";
    field.frame = {20, 600, 500, 30};
    Node chat = desktop.addTextField(desktop.addWindow(child, {0, 0, 1000, 700}), field);
    desktop.focus(chat);
    desktop.setFrontmost(host);
    desktop.setFocusReported(true);

    EXPECT_TRUE(sameElement(AX::focusedElement(desktop), desktop.handle(chat)));
    EXPECT_EQ(countLines("axFocus: recovered Zoom editor from renderer focus"), 1);
}

TEST_F(HiddenEditor, RecoveredFromAClickPointWhenTheTreeIsAmbiguous) {
    SimulatedDesktop::FieldSpec other;
    other.text = "draft";
    other.frame = {20, 100, 500, 30};
    desktop.addTextField(rendererWindow, other);
    desktop.clearFocus(); // no element claims focus: two caret-at-end candidates, the tree walk gives up
    AX::notePotentialFocusPoint(desktop, {30, 610});
    ElementRef found = AX::focusedElement(desktop);
    EXPECT_TRUE(sameElement(found, desktop.handle(editor)));
    EXPECT_EQ(countLines("from pointer hit-test"), 1);
}

TEST_F(HiddenEditor, AmbiguousTreeWithoutClickGivesNothingAndSaysWhy) {
    SimulatedDesktop::FieldSpec other;
    other.text = "draft";
    other.frame = {20, 100, 500, 30};
    desktop.addTextField(rendererWindow, other);
    desktop.clearFocus();
    EXPECT_EQ(AX::focusedElement(desktop), nullptr);
    EXPECT_EQ(countLines("had explicit=0 inferred=2 text candidates"), 1);
}

TEST_F(AXHelpers, WindowTreeCandidatesPreferTheFocusedOne) {
    auto field = [&](const char* text, std::optional<int64_t> caret) {
        SimulatedDesktop::FieldSpec spec;
        spec.text = text;
        spec.caretUtf16 = caret;
        return desktop.addTextField(window, spec);
    };
    Node a = field("one", std::nullopt); // caret at end: inferred
    field("two", std::nullopt);          // caret at end: inferred
    ElementRef root = desktop.handle(app);
    EXPECT_EQ(AX::zoomTextCandidate({root}), nullptr);

    Node focused = field("three", 1);
    desktop.focus(focused);
    EXPECT_TRUE(sameElement(AX::zoomTextCandidate({root}), desktop.handle(focused)));

    Node focusedToo = field("four", 1);
    (void)a;
    desktop.focus(focusedToo); // the simulated app reports only one focused element at a time
    EXPECT_TRUE(sameElement(AX::zoomTextCandidate({root}), desktop.handle(focusedToo)));
}

TEST_F(AXHelpers, ClickPointOutlivesAnInvalidationOnlyWhileYoung) {
    SimulatedDesktop::AppSpec spec;
    spec.pid = 600;
    spec.bundleID = std::string("Zoom"); // the native package's desktop entry
    Node meeting = desktop.addApp(spec);
    Node meetingWindow = desktop.addWindow(meeting, {0, 0, 1000, 700});
    SimulatedDesktop::FieldSpec a, b;
    a.text = "first";
    a.frame = {20, 100, 500, 30};
    b.text = "second";
    b.frame = {20, 600, 500, 30};
    desktop.addTextField(meetingWindow, a);
    Node target = desktop.addTextField(meetingWindow, b);
    desktop.setFrontmost(meeting);
    desktop.setFocusReported(false);

    AX::notePotentialFocusPoint(desktop, {30, 610});
    desktop.advance(0.5);
    AX::invalidateFocusedElementFallback(desktop);
    EXPECT_TRUE(sameElement(AX::focusedElement(desktop), desktop.handle(target)));

    AX::notePotentialFocusPoint(desktop, {30, 610});
    desktop.advance(2);
    AX::invalidateFocusedElementFallback(desktop);
    EXPECT_EQ(AX::focusedElement(desktop), nullptr);
}
