// Firefox ESR's fields as the reader sees them and as Velmarin types into them: a text area whose
// text holds characters outside the BMP before the caret (Firefox pads each with a U+FEFF and
// counts UTF-16 units), and an <input type="search">. Firefox runs on a local page with a private
// profile in this run's folder; Velmarin runs without a model (its stub answers "Thank you for "
// with "reaching out..."), so nothing is downloaded and the ghost is known beforehand.
#include <gtest/gtest.h>

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "Support/Text.hpp"

#include <QGuiApplication>

#include "FirefoxPage.hpp"
#include "VelmarinProgram.hpp"

#include <filesystem>

using namespace corvel;
using namespace corvel::testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double startSeconds = 90;
constexpr double ghostSeconds = 15;
// Three characters outside the BMP (the thumb and its skin tone are two) before the caret.
const std::string written = "Hi 😀 there 👍🏽 ";
const std::string typed = "Thank you for ";
const std::string stubWord = "reaching";

int64_t units(const std::string& s) {
    return static_cast<int64_t>(text::utf16Length(s));
}

std::string stringOf(const AttributeAnswer& answer) {
    const std::string* s = answer.value.string();
    return s ? *s : std::string();
}

std::string valueOf(const ElementRef& e) {
    return stringOf(e->attribute("AXValue"));
}

} // namespace

class BrowserFields : public ::testing::Test {
  protected:
    fs::path home;
    fs::path artifacts = VELMARIN_ARTIFACTS;
    DesktopClients clients;
    std::unique_ptr<AppProcess> firefox;
    Window window = 0;

    void SetUp() override {
        if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
        home = makeProgramHome();
        ASSERT_FALSE(home.empty());
        ASSERT_TRUE(prepareProgramHome(home, false, {}));
        ASSERT_TRUE(clients.open());
        firefox = std::make_unique<AppProcess>(firefoxOnPage(home / "firefox", textAreaPage(written, true)));
        ASSERT_TRUE(firefox->started()) << "firefox-esr is missing (scripts/install-deps.sh)";
        ASSERT_TRUE(waitFor([&] { return !topLevelWindows(clients.x, firefox->pid()).empty(); }, startSeconds))
            << "no Firefox window";
        window = topLevelWindows(clients.x, firefox->pid()).front();
        XMoveResizeWindow(clients.x, window, 0, 0, 1000, 600);
        XSync(clients.x, False);
    }

    void TearDown() override {
        if (clients.x && window) {
            fs::create_directories(artifacts);
            saveScreenshot(clients.x, artifacts / "firefox.png");
        }
        firefox.reset();
        clients.close();
        if (!home.empty()) {
            std::error_code ec;
            fs::copy_file(home / "data" / "Velmarin" / "velmarin.log", artifacts / "velmarin.log",
                          fs::copy_options::overwrite_existing, ec);
            fs::remove_all(home, ec);
        }
    }

    // Firefox's focused text element, once it has one whose role is `role`.
    ElementRef focusedField(const std::string& role) {
        ElementRef found;
        waitFor(
            [&] {
                ElementRef f = clients.desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != firefox->pid()) return false;
                if (stringOf(f->attribute("AXRole")) != role) return false;
                found = f;
                return true;
            },
            startSeconds, [&] { clients.desktop->pumpEvents(); });
        return found;
    }
};

TEST_F(BrowserFields, EmojiBeforeTheCaretAndASearchBoxInFirefox) {
    UserKeyboard user;
    ASSERT_TRUE(user.ready());
    focusWindow(clients.x, window);
    user.focus(window, windowFrame(clients.x, window));
    ElementRef area = focusedField("AXTextArea");
    ASSERT_TRUE(area) << "the page's text area never had the focus";

    // The reader: the text as written (no padding), the caret in UTF-16 units after it.
    AccessibilityContext reader(*clients.desktop);
    std::optional<TextContext> ctx;
    // The page fills its text area and moves the caret after the focus arrives.
    waitFor(
        [&] {
            ctx = reader.current();
            return ctx && !ctx->fullText().empty() && ctx->cursorOffset() > 0;
        },
        10, [&] { clients.desktop->pumpEvents(); });
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->fullText(), written);
    EXPECT_EQ(ctx->prefix(), written);
    EXPECT_EQ(ctx->cursorOffset(), units(written));
    EXPECT_EQ(ctx->fieldKind(), FieldKind::prose);
    EXPECT_EQ(area->attribute("AXNumberOfCharacters").value.number(), static_cast<double>(units(written)));
    // A range read inside the text: the emoji's two units come back as the emoji, its padding not.
    EXPECT_EQ(stringOf(area->parameterizedAttribute("AXStringForRange", TextRange{3, 2})), "😀");
    EXPECT_EQ(stringOf(area->parameterizedAttribute("AXStringForRange", TextRange{12, 5})), "👍🏽 ");
    {
        // Ranges read before anything else of the field (no whole text to look at) that end or
        // start between the thumb and its skin tone: each holds its own character only.
        AtspiDesktop fresh;
        ElementRef f = fresh.systemWideElement()->attribute("AXFocusedUIElement").value.element();
        ASSERT_TRUE(f && f->pid() == firefox->pid());
        EXPECT_EQ(stringOf(f->parameterizedAttribute("AXStringForRange", TextRange{12, 2})), "👍");
        EXPECT_EQ(stringOf(f->parameterizedAttribute("AXStringForRange", TextRange{14, 3})), "🏽 ");
    }

    // Velmarin over the same field: the pass sees the caret where it is, and Tab types the ghost's
    // word after the emoji.
    Program program(VELMARIN_APP, home);
    ASSERT_TRUE(waitUntilStarted(program, home, "failed: ", startSeconds)) << programLog(home);
    focusWindow(clients.x, window);
    user.focus(window, windowFrame(clients.x, window));
    user.type(typed);
    ASSERT_TRUE(waitFor([&] { return valueOf(area) == written + typed; }, 10, [&] { clients.desktop->pumpEvents(); }))
        << "the text area holds " << units(valueOf(area)) << " units";
    ASSERT_TRUE(waitFor([&] { return !panelFrames(clients.x, program.pid()).empty(); }, ghostSeconds))
        << programLog(home);
    EXPECT_NE(programLog(home).find("runPrediction: caretOffset=" + std::to_string(units(written + typed)) + " "),
              std::string::npos)
        << programLog(home);
    user.key(XK_Tab);
    std::string after;
    waitFor(
        [&] {
            after = valueOf(area);
            return text::endsWith(after, stubWord);
        },
        10, [&] { clients.desktop->pumpEvents(); });
    EXPECT_EQ(after, written + typed + stubWord) << programLog(home);
    auto accepted = reader.current();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->prefix(), written + typed + stubWord);
    EXPECT_EQ(accepted->cursorOffset(), units(written + typed + stubWord));

    // The search box above it: read as a search field, and no ghost for what is typed there.
    user.key(XK_Escape);
    const auto areaFrame = area->attribute("AXFrame").value.rect();
    ASSERT_TRUE(areaFrame);
    user.click(Point{areaFrame->x + 40, areaFrame->y - 10}); // the search box sits right above
    ElementRef search = focusedField("AXTextField");
    ASSERT_TRUE(search) << "the search box never had the focus";
    EXPECT_EQ(stringOf(search->attribute("AXSubrole")), "AXSearchField");
    auto searchCtx = reader.current();
    ASSERT_TRUE(searchCtx);
    EXPECT_EQ(searchCtx->fieldKind(), FieldKind::search);
    auto skips = [&] {
        size_t n = 0;
        const std::string log = programLog(home);
        for (size_t at = log.find("skipped — field is search"); at != std::string::npos;
             at = log.find("skipped — field is search", at + 1))
            ++n;
        return n;
    };
    const size_t skipped = skips();
    user.type("thank you for ");
    EXPECT_TRUE(waitFor([&] { return valueOf(search) == "thank you for "; }, 10, [&] { clients.desktop->pumpEvents(); }));
    EXPECT_TRUE(waitFor([&] { return skips() > skipped; }, ghostSeconds)) << programLog(home);
    EXPECT_TRUE(panelFrames(clients.x, program.pid()).empty()) << "a ghost in the search box";
    EXPECT_EQ(program.stop(), 0);
}

// Firefox stopped while its text area has the focus: on the thread whose calls are bounded, the
// focus keeps answering with the text area, and once one call has run out its bound Firefox is not
// asked again for a while, its paragraphs included, so asking for the focus again and again costs
// next to nothing (each ask waited out the bound for the caret's paragraph before).
TEST_F(BrowserFields, AStoppedFirefoxKeepsItsFocusWithoutBeingAskedAgain) {
    focusWindow(clients.x, window);
    ASSERT_TRUE(focusedField("AXTextArea")) << "the page's text area never had the focus";
    AtspiDesktop::Options options;
    options.ownerThreadCallSeconds = 0.04;
    options.ownerThreadWalkSeconds = 5; // a new desktop heard no focus event: it walks Firefox's tree
    AtspiDesktop bounded(options);
    auto focused = [&] { return bounded.systemWideElement()->attribute("AXFocusedUIElement").value.element(); };
    ElementRef area;
    ASSERT_TRUE(waitFor(
        [&] {
            area = focused();
            return area && area->pid() == firefox->pid();
        },
        10, [&] { bounded.pumpEvents(); }));
    struct Stopped {
        pid_t pid;
        explicit Stopped(pid_t p) : pid(p) { kill(pid, SIGSTOP); }
        ~Stopped() { kill(pid, SIGCONT); }
    } stopped(firefox->pid());
    ElementRef first = focused(); // waits out one call's bound
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isSameElement(*area));
    constexpr int asks = 25;
    const auto start = std::chrono::steady_clock::now();
    int same = 0;
    for (int i = 0; i < asks; ++i)
        if (ElementRef again = focused(); again && again->isSameElement(*area)) ++same;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(same, asks);
    // A bound that tells "not asked" from "asked every time" (25 bounds of 40 ms, over 1 s).
    EXPECT_LT(seconds, 0.5) << asks << " asks took " << seconds << " s";
}

// A desktop that starts while Firefox's text area already has the focus hears no focus event and
// must walk Firefox's tree for it. Walks bounded to a sliver of time each (a large app on a busy
// machine) still get there: each goes on where the one before stopped.
TEST_F(BrowserFields, BoundedFocusWalksTakenTogetherReachTheFocusedText) {
    focusWindow(clients.x, window);
    ASSERT_TRUE(focusedField("AXTextArea")) << "the page's text area never had the focus";
    AtspiDesktop::Options options;
    options.ownerThreadCallSeconds = 0.04;
    options.ownerThreadWalkSeconds = 0.002;
    AtspiDesktop bounded(options);
    int asks = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            ++asks;
            ElementRef f = bounded.systemWideElement()->attribute("AXFocusedUIElement").value.element();
            return f && f->pid() == firefox->pid() && stringOf(f->attribute("AXRole")) == "AXTextArea";
        },
        20))
        << "not found in " << asks << " bounded walks";
}
