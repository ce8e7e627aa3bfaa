// The layout and ancestor reports and their text forms, over the simulated chat window and small
// trees made for one edge each.
#include "AccessibilityKit/AccessibilityContext.hpp"
#include "Platform/SimulatedConversations.hpp"
#include "Support/Text.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvel;
using namespace corvel::SimulatedConversations;

namespace {

struct Reports : ::testing::Test {
    SimulatedDesktop desktop;
    AccessibilityContext reader{desktop};
    void SetUp() override { AX::resetFocusState(); }
    void TearDown() override { AX::resetFocusState(); }

    std::vector<std::string> lines(const std::string& s) { return text::split(s, '\n'); }
};

const std::string lastMessage = "The terrace, if the forecast holds. Can you call them before noon?";

} // namespace

TEST_F(Reports, ChatLayoutPlacesBlocksAroundTheField) {
    addChatWindow(desktop);
    auto report = reader.surroundingContextReport();
    EXPECT_EQ(report.appBundleID, "org.example.Chat");
    EXPECT_TRUE(report.windowFound);
    EXPECT_FALSE(report.truncated);
    // Window, conversation list (list + 3 rows of 4), pane with header, list, 6 messages of 4,
    // composer, field and button.
    EXPECT_EQ(report.nodesVisited, 45);
    EXPECT_EQ(report.blocks.size(), 28u) << "9 in the list, the header, 18 in the messages";

    auto summary = lines(report.shapeSummary());
    ASSERT_EQ(summary.size(), 29u);
    EXPECT_EQ(summary[0],
              "window=true focusedRole=AXTextArea focusedFrame=(260,700 640x60) nodes=45 blocks=28 "
              "truncated=false elapsed=0.0ms");
    const std::string len = std::to_string(text::utf16Length(lastMessage));
    EXPECT_EQ(summary[1],
              "  [0] AXStaticText len=" + len + " frame=(268,370 340x32) dy=-344 col=Y inField=N");
    // Equal distances keep walk order: the sender, then the time of the same message.
    EXPECT_EQ(summary[2], "  [1] AXStaticText len=5 frame=(268,352 120x16) dy=-370 col=Y inField=N");
    EXPECT_EQ(summary[3], "  [2] AXStaticText len=5 frame=(620,352 40x16) dy=-370 col=Y inField=N");
    EXPECT_EQ(report.shapeSummary().find(lastMessage), std::string::npos) << "the summary holds no text";

    auto dump = lines(report.textDump());
    EXPECT_EQ(dump[1], "  [0] AXStaticText len=" + len + " dy=-344 dx=-142 col=Y inField=N text=\u201C" +
                           lastMessage + "\u201D");
}

TEST_F(Reports, ChatAncestorsCountTheTextBelowEach) {
    addChatWindow(desktop);
    auto report = reader.ancestorContainerReport();
    auto summary = lines(report.summary());
    ASSERT_EQ(summary.size(), 6u);
    EXPECT_EQ(summary[0], "ancestors (0=focused \u2192 up) elapsed=0.0ms:");
    EXPECT_EQ(summary[1], "  [0] AXTextArea sub=- frame=(260,700 640x60) textNodes=0 chars=0");
    EXPECT_EQ(summary[2], "  [1] AXGroup sub=- frame=(250,690 750x110) textNodes=0 chars=0");
    ASSERT_EQ(report.ancestors.size(), 5u);
    EXPECT_EQ(report.ancestors[2].textNodeCount, 19);
    EXPECT_EQ(report.ancestors[3].role, "AXWindow");
    EXPECT_EQ(report.ancestors[3].textNodeCount, 28);
    EXPECT_EQ(report.ancestors[4].role, "AXApplication");
    EXPECT_EQ(report.ancestors[4].textCharTotal, report.ancestors[3].textCharTotal);
    EXPECT_FALSE(report.ancestors[4].countTruncated);
}

TEST_F(Reports, NoFocusedElementGivesEmptyReports) {
    desktop.addApp(1, "org.example.Idle");
    auto report = reader.surroundingContextReport();
    EXPECT_EQ(report.header(),
              "window=false focusedRole=- focusedFrame=- nodes=0 blocks=0 truncated=false elapsed=0.0ms");
    EXPECT_EQ(report.shapeSummary(), report.header());
    auto ancestors = reader.ancestorContainerReport();
    EXPECT_EQ(ancestors.appBundleID, "org.example.Idle");
    EXPECT_EQ(ancestors.summary(), "ancestors (0=focused \u2192 up) elapsed=0.0ms:");
}

TEST_F(Reports, AFieldOutsideAnyWindowIsWalkedItself) {
    auto app = desktop.addApp(2, "org.example.Bare");
    SimulatedDesktop::FieldSpec spec;
    spec.text = "own text";
    auto field = desktop.addTextField(app, spec);
    addStaticText(desktop, field, "inner paragraph");
    desktop.focus(field);

    auto report = reader.surroundingContextReport();
    EXPECT_FALSE(report.windowFound);
    ASSERT_EQ(report.blocks.size(), 1u) << "the focused element itself is never a block";
    EXPECT_TRUE(report.blocks[0].insideFocusedField);
    EXPECT_EQ(report.blocks[0].text, "inner paragraph");

    auto ancestors = reader.ancestorContainerReport();
    ASSERT_EQ(ancestors.ancestors.size(), 2u);
    EXPECT_EQ(ancestors.ancestors[1].depth, 1);
    EXPECT_EQ(ancestors.ancestors[1].role, "AXApplication");
}

TEST_F(Reports, BlocksWithoutFramesSortLastAndSnippetsAreCut) {
    auto app = desktop.addApp(3, "org.example.Notes");
    auto window = desktop.addWindow(app, {0, 0, 800, 600});
    std::string longText = std::string(60, 'a') + "\n" + std::string(30, 'b') + "\n" + std::string(58, 'c');
    ASSERT_EQ(text::graphemeCount(longText), 150u);
    addStaticText(desktop, window, longText); // no frame
    addStaticText(desktop, window, "far", Rect{150, 500, 50, 20});
    addStaticText(desktop, window, "beside", Rect{700, 110, 50, 20});
    SimulatedDesktop::FieldSpec spec;
    spec.frame = {100, 100, 400, 40};
    desktop.focus(desktop.addTextField(window, spec));

    auto report = reader.surroundingContextReport();
    auto dump = lines(report.textDump());
    ASSERT_EQ(dump.size(), 4u);
    EXPECT_EQ(dump[1], "  [0] AXStaticText len=6 dy=0 dx=425 col=N inField=N text=\u201Cbeside\u201D");
    EXPECT_EQ(dump[2], "  [1] AXStaticText len=3 dy=390 dx=-125 col=Y inField=N text=\u201Cfar\u201D");
    EXPECT_EQ(dump[3], "  [2] AXStaticText len=150 dy=- dx=- col=- inField=N text=\u201C" +
                           std::string(60, 'a') + "\u23CE" + std::string(30, 'b') + "\u23CE" +
                           std::string(8, 'c') + "\u2026\u201D");
    EXPECT_EQ(lines(report.shapeSummary())[3], "  [2] AXStaticText len=150 frame=- dy=- col=- inField=N");
}

TEST_F(Reports, LimitsCutTheLayoutWalk) {
    addLargeChat(desktop, 2000);
    auto report = reader.surroundingContextReport();
    EXPECT_EQ(report.blocks.size(), AccessibilityContext::reportBlockLimit);
    EXPECT_TRUE(report.truncated);
    EXPECT_EQ(lines(report.shapeSummary()).size(), 1 + AccessibilityContext::reportShownBlocks);

    // A slow app: the 0.2 s bound ends the walk and the ancestor counts.
    SimulatedDesktop slow;
    AccessibilityContext slowReader(slow);
    addLargeChat(slow, 2000, 0.001);
    auto cut = slowReader.surroundingContextReport();
    EXPECT_TRUE(cut.truncated);
    EXPECT_LT(cut.nodesVisited, 200);
    auto ancestors = slowReader.ancestorContainerReport();
    EXPECT_LT(ancestors.ancestors.size(), 5u);
    ASSERT_FALSE(ancestors.ancestors.empty());
    EXPECT_NE(ancestors.summary().find("+ chars="), std::string::npos);
}

TEST_F(Reports, RectanglesWithoutAnIntegerFormPrintAsAbsent) {
    EXPECT_EQ(AccessibilityContext::describe(Rect{10.9, 20, 300, 40}), "(10,20 300x40)");
    EXPECT_EQ(AccessibilityContext::describe(Rect{-0.5, -7.9, 1, 1}), "(0,-7 1x1)");
    EXPECT_EQ(AccessibilityContext::describe(std::nullopt), "-");
    EXPECT_EQ(AccessibilityContext::describe(Rect{std::numeric_limits<double>::quiet_NaN(), 0, 1, 1}), "-");
    EXPECT_EQ(AccessibilityContext::describe(Rect{0, 0, 1e300, 1}), "-");
}
