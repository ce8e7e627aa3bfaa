// The adapter registry and the shadow-text adapter of the meeting app's chat editor.
#include "CoordinatorHarness.hpp"
#include "Coordinator/TextSurfaceAdapter.hpp"
#include "Coordinator/ZoomTextSurfaceAdapter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace corvel {
namespace {

constexpr uint64_t ctrl = modifier::control;
constexpr uint64_t shift = modifier::shift;
const Rect kWindow{100, 30, 900, 700};

// 7 points per character keeps the expected geometry easy to compute by hand.
ZoomTextSurfaceAdapter makeAdapter() {
    return ZoomTextSurfaceAdapter(
        [](const std::string& s) { return 7.0 * static_cast<double>(text::graphemeCount(s)); });
}

void typeInto(ZoomTextSurfaceAdapter& a, const std::string& s, std::optional<Rect> frame = kWindow) {
    for (const std::string& ch : text::graphemes(s))
        a.handleKey(0x20, 0, ch, std::nullopt, frame);
}

TEST(TextSurfaceAdapterRegistry, FindsTheClientByItsIdentifiersAndPreservesOneMouseDown) {
    auto zoom = std::make_shared<ZoomTextSurfaceAdapter>();
    TextSurfaceAdapterRegistry registry({zoom});
    EXPECT_EQ(registry.adapter(std::nullopt), nullptr);
    EXPECT_EQ(registry.adapter(std::string("")), nullptr);
    EXPECT_EQ(registry.adapter(std::string("US.ZOOM.XOS")), nullptr);
    EXPECT_EQ(registry.adapter(std::string("zoom-helper")), nullptr);
    // The native package's desktop entry, the Flatpak, the bare program, the other desktop's.
    for (const char* id : {"Zoom", "us.zoom.Zoom", "zoom", "us.zoom.xos"}) {
        EXPECT_EQ(registry.adapter(std::string(id)), zoom.get()) << id;
        EXPECT_EQ(zoom->bundleIdentifier(), id);
    }
    EXPECT_EQ(registry.adapter(std::string("Zoom")), zoom.get());

    // The client's screenshot key: Alt+Shift+T, and nothing else.
    EXPECT_FALSE(registry.consumePreservedMouseDown());
    EXPECT_FALSE(zoom->handleGlobalShortcut(vk::t, modifier::option));
    EXPECT_FALSE(zoom->handleGlobalShortcut(vk::t, ctrl | shift));
    EXPECT_FALSE(zoom->handleGlobalShortcut(vk::digit4, modifier::command | shift));
    EXPECT_FALSE(registry.consumePreservedMouseDown());
    EXPECT_TRUE(zoom->handleGlobalShortcut(vk::t, modifier::option | shift));
    EXPECT_EQ(registry.consumePreservedMouseDown(), std::optional<std::string>("Zoom"));
    EXPECT_FALSE(registry.consumePreservedMouseDown());
}

TEST(ZoomAdapter, FirstKeyCreatesTheShadowAndContextFollows) {
    auto a = makeAdapter();
    a.handleKey(0x20, 0, "H", std::nullopt, std::nullopt); // no window frame: nothing recorded
    EXPECT_FALSE(a.shadowText());
    a.handleKey(vk::leftArrow, 0, "", std::nullopt, kWindow); // types nothing: no shadow
    EXPECT_FALSE(a.shadowText());

    typeInto(a, "H");
    EXPECT_EQ(a.shadowText(), "H");
    EXPECT_EQ(a.shadowCursor(), 1);
    EXPECT_EQ(a.undoDepth(), 1u);
    const Point anchor{std::max(100.0, 1000.0 - 798) + 8, 30 + 0.79 * 700};
    EXPECT_EQ(a.shadowAnchor(), anchor);

    auto ctx = a.context(std::nullopt);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->prefix(), "H");
    EXPECT_EQ(ctx->fieldKind(), FieldKind::prose);
    EXPECT_TRUE(ctx->caretIsKnown());
    EXPECT_EQ(ctx->fontSize(), 14);
    EXPECT_EQ(ctx->isInsideWebContent(), true);
    EXPECT_EQ(ctx->appBundleID(), std::optional<std::string>("us.zoom.xos"));
    ASSERT_TRUE(ctx->caretRect());
    EXPECT_DOUBLE_EQ(ctx->caretRect()->x, anchor.x + std::ceil(7 * ZoomTextSurfaceAdapter::widthFactor) + 2);
    EXPECT_DOUBLE_EQ(ctx->caretRect()->y, anchor.y - 13);
    EXPECT_EQ(ctx->caretRect()->height, 18);
}

TEST(ZoomAdapter, UncertainEditsSuspendUntilAKnownState) {
    struct Case {
        const char* name;
        uint16_t key;
        uint64_t flags;
    };
    for (const Case& c : {Case{"cut", vk::x, ctrl}, Case{"shiftLeft", vk::leftArrow, shift},
                          Case{"pasteWithoutText", vk::v, ctrl}}) {
        auto a = makeAdapter();
        typeInto(a, "hello");
        a.handleKey(c.key, c.flags, "", std::nullopt, kWindow);
        EXPECT_FALSE(a.isSynchronized()) << c.name;
        EXPECT_FALSE(a.context(kWindow)) << c.name;
        typeInto(a, "x"); // typing keeps editing but does not end the suspension
        EXPECT_FALSE(a.isSynchronized()) << c.name;
        a.handleKey(vk::returnKey, 0, "", std::nullopt, kWindow); // message sent: known empty
        EXPECT_TRUE(a.isSynchronized()) << c.name;
        EXPECT_EQ(a.shadowText(), "") << c.name;
        EXPECT_FALSE(a.context(kWindow)) << c.name; // empty text answers nothing
    }
    auto a = makeAdapter();
    typeInto(a, "abc");
    a.handleKey(vk::x, ctrl, "", std::nullopt, kWindow);
    a.handleKey(vk::a, ctrl, "", std::nullopt, kWindow);
    typeInto(a, "x");
    EXPECT_TRUE(a.isSynchronized());
    EXPECT_EQ(a.shadowText(), "x");
    EXPECT_EQ(a.shadowCursor(), 1);
}

TEST(ZoomAdapter, EditingKeysUndoAndRedo) {
    auto a = makeAdapter();
    typeInto(a, "hello world");
    a.handleKey(vk::leftArrow, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 6);
    a.handleKey(vk::leftArrow, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 0);
    a.handleKey(vk::rightArrow, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 6);
    a.handleKey(vk::deleteBackward, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloworld");
    a.handleKey(vk::forwardDelete, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloorld");
    a.handleKey(vk::z, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloworld");
    a.handleKey(vk::z, ctrl | shift, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloorld");
    a.handleKey(vk::upArrow, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 5);
    a.handleKey(vk::home, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 0);
    a.handleKey(vk::end, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 9);
    // Ctrl+Y redoes too; Ctrl+Backspace and Ctrl+Delete take a word.
    a.handleKey(vk::z, ctrl, "", std::nullopt, kWindow);
    a.handleKey(vk::y, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloorld");
    typeInto(a, " and more");
    a.handleKey(vk::deleteBackward, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "helloorld and ");
    a.handleKey(vk::home, ctrl, "", std::nullopt, kWindow);
    a.handleKey(vk::forwardDelete, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowText(), "and ");
    EXPECT_EQ(a.shadowCursor(), 0);
    a.handleKey(vk::end, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 4);

    // Select All then an arrow moves without deleting.
    a.handleKey(vk::a, ctrl, "", std::nullopt, kWindow);
    EXPECT_FALSE(a.context(kWindow));
    a.handleKey(vk::rightArrow, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(a.shadowCursor(), 4);
    EXPECT_EQ(a.shadowText(), "and ");
}

TEST(ZoomAdapter, UndoHistoryKeepsTheNewestHundred) {
    auto a = makeAdapter();
    typeInto(a, std::string(101, 'a'));
    EXPECT_EQ(a.undoDepth(), 100u);
    a.handleKey(vk::z, ctrl, "", std::nullopt, kWindow);
    EXPECT_EQ(a.redoDepth(), 1u);
    typeInto(a, "b");
    EXPECT_EQ(a.redoDepth(), 0u);
}

// A clipboard of any size may be pasted; the shadow (and its hundred undo copies) does not follow
// it past the limit, and counts as out of step until the editor is known again.
TEST(ZoomAdapter, HugePasteSuspendsInsteadOfGrowingTheShadow) {
    auto a = makeAdapter();
    typeInto(a, "Hi ");
    const std::string huge(8u << 20, 'x');
    a.handleKey(vk::v, ctrl, "", huge, kWindow);
    EXPECT_FALSE(a.isSynchronized());
    EXPECT_LE(a.shadowText().value_or("").size(), ZoomTextSurfaceAdapter::shadowTextLimitBytes);
    for (int i = 0; i < 5; ++i)
        a.handleKey(vk::v, ctrl, "", huge, kWindow);
    typeInto(a, std::string(20, 'y'));
    EXPECT_LE(a.shadowText().value_or("").size(), ZoomTextSurfaceAdapter::shadowTextLimitBytes);
    EXPECT_FALSE(a.isSynchronized());
    a.handleKey(vk::returnKey, 0, "", std::nullopt, kWindow); // message sent: known empty again
    EXPECT_TRUE(a.isSynchronized());
    a.handleKey(vk::v, ctrl, "", std::string("short paste"), kWindow);
    EXPECT_EQ(a.shadowText(), std::optional<std::string>("short paste"));
    EXPECT_TRUE(a.isSynchronized());
}

TEST(ZoomAdapter, EmojiCaretAndInsertionsFollowCharacters) {
    auto a = makeAdapter();
    typeInto(a, "hello wor");
    a.recordInsertion("world", 3);
    EXPECT_EQ(a.shadowText(), "hello world");
    EXPECT_EQ(a.shadowCursor(), 11);

    auto b = makeAdapter();
    typeInto(b, "a\U0001F600");
    b.handleKey(vk::leftArrow, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(b.shadowCursor(), 1);
    b.handleKey(vk::deleteBackward, 0, "", std::nullopt, kWindow);
    EXPECT_EQ(b.shadowText(), "\U0001F600");

    b.handleKey(vk::x, ctrl, "", std::nullopt, kWindow);
    b.recordInsertion("zzz", 0); // skipped while suspended
    EXPECT_EQ(b.shadowText(), "\U0001F600");
}

TEST(ZoomAdapter, ClicksPlaceTheCaretOnlyInTheLowerPartOfTheWindow) {
    auto a = makeAdapter();
    typeInto(a, "hello");
    EXPECT_FALSE(a.handleClick(Point{120, 45}, kWindow));
    EXPECT_FALSE(a.handleClick(Point{500, 500}, std::nullopt));
    EXPECT_EQ(a.shadowCursor(), 5);
    const Point anchor = ZoomTextSurfaceAdapter::defaultAnchor(kWindow);
    // Closest to the caret after the second character.
    const Rect second = a.caret(anchor, "he", kWindow);
    EXPECT_TRUE(a.handleClick(Point{second.x, second.y + 9}, kWindow));
    EXPECT_EQ(a.shadowCursor(), 2);
    EXPECT_EQ(a.shadowText(), "hello");
}

TEST(ZoomAdapter, WrappingAndCaretBounds) {
    auto a = makeAdapter();
    // usable width 40: a word longer than that is broken between characters
    auto lines = a.wrappedLines("abcdefgh ij\n", 40);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "");
    EXPECT_EQ(a.wrappedLines("", 100), std::vector<std::string>{""});
    const Point anchor = ZoomTextSurfaceAdapter::defaultAnchor(kWindow);
    const Rect one = a.caret(anchor, "hi", kWindow);
    const Rect two = a.caret(anchor, std::string(200, 'w'), kWindow);
    EXPECT_DOUBLE_EQ(two.y, one.y + 7);
    EXPECT_LE(two.x, kWindow.maxX() - 90);
}

TEST(ZoomAdapter, CoordinatorUsesTheShadowWhenTheEditorHidesItsText) {
    // The meeting app's editor publishes no focus: the read fails and the adapter answers.
    testing::Harness h(SimulatedDesktop::FieldSpec{}, std::string("us.zoom.Zoom")); // the Flatpak
    h.desktop.setFocusReported(false);
    h.predictor->scripts["Thanks for your"] = {" help with the report", {}};
    h.type("Thanks for your");
    h.wait(0.5);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_EQ(h.ghost(), " help with the report");
    EXPECT_EQ(h.overlay->shown.back().hostApp, std::optional<std::string>("us.zoom.Zoom"));
    h.press(vk::tab);
    auto* zoom = dynamic_cast<ZoomTextSurfaceAdapter*>(
        h.coordinator->textSurfaceAdapters().adapter(std::string("us.zoom.Zoom")));
    ASSERT_NE(zoom, nullptr);
    EXPECT_EQ(zoom->shadowText(), "Thanks for your help");
}

} // namespace
} // namespace corvel
