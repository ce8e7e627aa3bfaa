// Where the ghost is drawn in real editors, measured on the screen rather than from the boxes the
// editors report (those are what the program reads, and what is being checked): the ghost's grey
// glyphs are the pixels a screenshot with the ghost has and one after Esc has not; the typed
// word's glyphs are the pixels a screenshot after typing the ghost's word has and the one after
// Esc has not. The two must start within a few pixels of each other and share a baseline.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "Platform/ScreenCoordinates.hpp"
#include "PlatformLinux/AtspiDesktop.hpp"
#include "Support/Text.hpp"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>

#include "VelmarinProgram.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>

using namespace corvel;
using namespace corvel::testsupport;

namespace {

constexpr double startSeconds = 90;
constexpr double ghostSeconds = 15;
// The small model continues this with " Bourgh" practically every time (see the end-to-end test).
constexpr const char* typed = "Lady Catherine de ";
// Typed in lower case: Qt 5 apps ignore Shift held on a second master keyboard.
constexpr const char* typedWord = "bourgh";
constexpr double tolerance = 4;

// The field's text as typed: rich-text editors store a typed space before the end of a paragraph
// as a no-break space.
std::string valueOf(const ElementRef& e) {
    const AttributeAnswer answer = e->attribute("AXValue");
    const std::string* s = answer.value.string();
    std::string out = s ? *s : std::string();
    for (size_t at = out.find("\xC2\xA0"); at != std::string::npos; at = out.find("\xC2\xA0", at))
        out.replace(at, 2, " ");
    return out;
}

// The glyphs one screenshot has and another has not, within a band of rows.
struct Ink {
    int left = 0, right = 0, top = 0, bottom = 0;
    int baseline = 0; // the row most columns of the glyphs end on
    int meanline = 0; // the row most columns of the glyphs start on (a caret is one column)
    int pixels = 0;
};

// `contrast`: how much darker a pixel must be to count (a ghost over a tinted box is faint).
std::optional<Ink> inkOnlyIn(const QImage& with, const QImage& without, int top, int bottom,
                             int right = INT_MAX, int left = 0, int contrast = 40) {
    Ink ink;
    std::map<int, int> columnEnds, columnStarts;
    bool any = false;
    for (int x = std::max(0, left); x < std::min({with.width(), without.width(), right}); ++x) {
        int lowest = -1, highest = -1;
        for (int y = std::max(0, top); y < std::min({bottom, with.height(), without.height()}); ++y) {
            if (qGray(with.pixel(x, y)) + contrast > qGray(without.pixel(x, y))) continue;
            ++ink.pixels;
            lowest = y;
            if (highest < 0) highest = y;
            if (!any) ink = Ink{x, x, y, y, 0, 0, ink.pixels};
            any = true;
            ink.left = std::min(ink.left, x);
            ink.right = std::max(ink.right, x);
            ink.top = std::min(ink.top, y);
            ink.bottom = std::max(ink.bottom, y);
        }
        if (lowest >= 0) ++columnEnds[lowest];
        if (highest >= 0) ++columnStarts[highest];
    }
    if (!any) return std::nullopt;
    auto mostCommon = [](const std::map<int, int>& rows) {
        return std::max_element(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.second < b.second; })
            ->first;
    };
    ink.baseline = mostCommon(columnEnds);
    ink.meanline = mostCommon(columnStarts);
    return ink;
}

std::string describe(const Ink& i) {
    return "x " + std::to_string(i.left) + ".." + std::to_string(i.right) + ", y " + std::to_string(i.top) + ".." +
           std::to_string(i.bottom) + ", meanline " + std::to_string(i.meanline) + ", baseline " +
           std::to_string(i.baseline);
}

class EditorPlacement : public ::testing::Test {
  protected:
    fs::path home;
    fs::path artifacts = VELMARIN_ARTIFACTS;
    DesktopClients clients;
    Display* x = nullptr;
    std::unique_ptr<AtspiDesktop>& desktop = clients.desktop;
    std::unique_ptr<Program> program;
    std::unique_ptr<UserKeyboard> user;
    pid_t editorPid = 0;
    Window editor = 0;
    ElementRef field;
    // Type and click through the core devices rather than a second master (Chromium ignores the
    // core keyboard, where the program types, while a second master exists).
    bool coreDevices = false;
    // A program the test starts itself (a browser or a mail program, with a profile of its own).
    std::unique_ptr<AppProcess> launched;
    // The caret is read back after Esc: it must still stand after the typed text.
    bool caretMustStayThroughEsc = false;

    void SetUp() override {
        if (!inDesktopSession()) GTEST_SKIP() << "needs scripts/desktop-session.sh";
        home = makeProgramHome();
        ASSERT_FALSE(home.empty());
        ASSERT_TRUE(clients.open());
        x = clients.x;
        // Qt decides on translucent windows when it starts: wait until the compositor runs.
        const Atom cm = XInternAtom(x, "_NET_WM_CM_S0", False);
        ASSERT_TRUE(waitFor([&] { return XGetSelectionOwner(x, cm) != None; }, 10)) << "no compositor";
    }

    void TearDown() override {
        user.reset();
        if (program) program->stop();
        program.reset();
        field.reset();
        clients.close();
        // Editors with unsaved text ask before they quit: end them hard.
        if (editorPid > 0) kill(editorPid, SIGKILL);
        launched.reset();
        if (!home.empty()) {
            std::error_code ec;
            fs::copy_file(home / "data" / "Velmarin" / "velmarin.log", artifacts / (prefix + "velmarin.log"),
                          fs::copy_options::overwrite_existing, ec);
            fs::remove_all(home, ec);
        }
    }

    std::string prefix;

    // The editor: the largest window of the process whose command name is `command` (its pid is
    // not always one the session started: office suites start through a launcher).
    void findEditor(const std::string& command, double minimumWidth = 300) {
        prefix = command + "-";
        fs::create_directories(artifacts);
        ASSERT_TRUE(waitFor(
            [&] {
                for (const auto& entry : fs::directory_iterator("/proc")) {
                    const std::string pid = entry.path().filename();
                    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
                    std::string comm = readAll(entry.path() / "comm");
                    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
                    if (comm != command) continue;
                    auto windows = topLevelWindows(x, static_cast<pid_t>(std::stol(pid)));
                    if (windows.empty()) continue;
                    editorPid = static_cast<pid_t>(std::stol(pid));
                    editor = windows.front();
                    return windowFrame(x, editor).width > minimumWidth;
                }
                return false;
            },
            startSeconds))
            << command << " showed no window";
        XMoveResizeWindow(x, editor, 40, 40, 900, 600);
        XSync(x, False);
    }

    void startProgram() {
        ASSERT_TRUE(prepareProgramHome(home, true, VELMARIN_SHARED_DIR)) << "no tiny-llama model in the shared folder";
        // English as the writing language, whatever dictionaries are installed.
        program = std::make_unique<Program>(VELMARIN_APP, home, std::vector<std::string>{"LANG=en_US.UTF-8"});
        ASSERT_TRUE(waitUntilStarted(*program, home, "ready", startSeconds))
            << programLog() << readAll(home / "stderr.txt");
        user = coreDevices ? std::make_unique<UserKeyboard>(UserKeyboard::coreDevices) : std::make_unique<UserKeyboard>();
        ASSERT_TRUE(user->ready());
    }

    std::string programLog() { return testsupport::programLog(home); }

    // Focuses the editor and waits until its editable text (or, with `anyElement`, anything of
    // it: a sheet whose cell editor opens on typing) has the focus.
    void focusField(bool anyElement = false) {
        // A slow first start (a fresh office profile on a busy machine) may still be settling its
        // window when it is first focused: focus it again every few seconds until the text has it.
        auto lastFocus = std::chrono::steady_clock::now() - std::chrono::seconds(10);
        waitFor(
            [&] {
                if (std::chrono::steady_clock::now() - lastFocus > std::chrono::seconds(4)) {
                    focusWindow(x, editor);
                    user->focus(editor, windowFrame(x, editor));
                    lastFocus = std::chrono::steady_clock::now();
                }
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != editorPid) return false;
                const AttributeAnswer role = f->attribute("AXRole");
                const std::string* r = role.value.string();
                if (!anyElement && (!r || (*r != "AXTextArea" && *r != "AXTextField"))) return false;
                field = f;
                return true;
            },
            60, [&] { desktop->pumpEvents(); });
        ASSERT_TRUE(field) << "the editor's text never had the focus";
    }

    // The element and its ancestors: role, title, focus, visibility and frame.
    std::string ancestry(ElementRef f) {
        std::string out;
        for (int i = 0; f && i < 8; ++i) {
            auto fr = frameOf(f);
            out += " <" + stringAttribute(f, "AXRole") + " t=" + stringAttribute(f, "AXTitle") + " foc=" +
                   (f->attribute("AXFocused").value.boolean().value_or(false) ? "1" : "0") + " hid=" +
                   (f->attribute("AXHidden").value.boolean().value_or(false) ? "1" : "0") + " " +
                   (fr ? std::to_string(int(fr->x)) + "," + std::to_string(int(fr->y)) + " " +
                             std::to_string(int(fr->width)) + "x" + std::to_string(int(fr->height))
                       : "-") +
                   ">";
            f = f->attribute("AXParent").value.element();
        }
        return out;
    }

    // What has the focus and what it holds, for a failure message (lengths, never the text).
    std::string focusDescription() {
        ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
        if (!f) return "nothing has the focus";
        const AttributeAnswer role = f->attribute("AXRole");
        const std::string* r = role.value.string();
        return "the focused element (pid " + std::to_string(f->pid().value_or(-1)) + ", " + (r ? *r : "-") +
               ") holds " + std::to_string(text::utf16Length(valueOf(f))) + " units; the field read " +
               std::to_string(field ? text::utf16Length(valueOf(field)) : 0) + ancestry(f);
    }

    // An element of the editor's process, or one shown inside it by another process (a web view's
    // content process, whose tree hangs below the editor's own).
    bool ofTheEditor(ElementRef f) {
        for (int depth = 0; f && depth < 32; ++depth) {
            if (f->pid() == editorPid) return true;
            f = f->attribute("AXParent").value.element();
        }
        return false;
    }

    bool fieldEndsWith(const std::string& s, double seconds = 10) {
        return waitFor(
            [&] {
                // A paragraph-per-element editor moves the focus to a new element on Return.
                if (ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                    f && ofTheEditor(f))
                    field = f;
                return text::endsWith(text::lowercased(valueOf(field)), text::lowercased(s));
            },
            seconds, [&] { desktop->pumpEvents(); });
    }

    bool ghostShown(double seconds = ghostSeconds) {
        return waitFor([&] { return !panelFrames(x, program->pid()).empty(); }, seconds);
    }
    bool ghostGone(double seconds = 5) {
        return waitFor([&] { return panelFrames(x, program->pid()).empty(); }, seconds);
    }

    QImage screenshot(const std::string& name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const fs::path file = artifacts / (prefix + name + ".png");
        saveScreenshot(x, file);
        return QImage(QString::fromStdString(file.string()));
    }

    // The typed word's glyphs on the screen, from the last check of ghostStartsAtTheCaretOnTheTypedLine.
    std::optional<Ink> lastWord;

    // The screen with the ghost shown, the ghost's window, and the screen once Esc took it away.
    struct GhostShots {
        QImage withGhost;
        Rect panel;
        QImage plain;
    };
    void shootGhostThenEsc(const std::string& label, GhostShots& shots) {
        const bool shown = ghostShown();
        shots.withGhost = screenshot(label + "-1-ghost");
        ASSERT_TRUE(shown) << programLog();
        shots.panel = panelFrames(x, program->pid()).front();
        user->key(XK_Escape);
        ASSERT_TRUE(ghostGone()) << "the ghost stayed after Esc";
        if (caretMustStayThroughEsc) caretStandsAtTheEnd("after Esc");
        shots.plain = screenshot(label + "-2-without");
    }

    // The caret stands after the field's whole text (for a field the test typed into from empty;
    // a line break the editor keeps at the end of its body does not count).
    void caretStandsAtTheEnd(const std::string& when) {
        std::optional<TextRange> caret;
        int64_t length = 0;
        const bool there = waitFor(
            [&] {
                caret = field->attribute("AXSelectedTextRange").value.range();
                std::string value = valueOf(field);
                while (!value.empty() && value.back() == '\n') value.pop_back();
                length = static_cast<int64_t>(text::utf16Length(value));
                return caret && caret->location == length && caret->length == 0;
            },
            3, [&] { desktop->pumpEvents(); });
        ASSERT_TRUE(there) << "the caret moved " << when << ": at "
                           << (caret ? std::to_string(caret->location) + "+" + std::to_string(caret->length)
                                     : std::string("(unknown)"))
                           << " of " << length << " units\n"
                           << programLog();
    }

    // The field's text holds still for a while: whatever the program typed or checks has ended.
    void fieldSettles() {
        std::string last = valueOf(field);
        auto since = std::chrono::steady_clock::now();
        const bool settled = waitFor(
            [&] {
                const std::string now = valueOf(field);
                if (now != last) {
                    last = now;
                    since = std::chrono::steady_clock::now();
                }
                return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(800);
            },
            10, [&] { desktop->pumpEvents(); });
        ASSERT_TRUE(settled) << "the field kept changing";
    }
    // The same after typing the phrase the small model continues with one sure word.
    void typePhraseThenShootGhost(const std::string& label, GhostShots& shots) {
        user->type(typed);
        ASSERT_TRUE(fieldEndsWith(typed)) << focusDescription();
        shootGhostThenEsc(label, shots);
    }

    // Types the phrase, waits for the ghost, and compares on the screen where its glyphs start and
    // sit with where the same word lands when typed.
    void ghostStartsAtTheCaretOnTheTypedLine(const std::string& label) {
        SCOPED_TRACE(label);
        GhostShots shots;
        typePhraseThenShootGhost(label, shots);
        if (HasFatalFailure()) return;
        const auto& [withGhost, panel, plain] = shots;
        user->type(typedWord);
        ASSERT_TRUE(fieldEndsWith(typedWord)) << focusDescription();
        // Typing may bring a new ghost: dismiss it before the screenshot.
        if (waitFor([&] { return !panelFrames(x, program->pid()).empty(); }, 1.5)) user->key(XK_Escape);
        ASSERT_TRUE(ghostGone());
        const QImage withWord = screenshot(label + "-3-word");

        // The rows around the ghost's window: the typed line, whatever the editor reports.
        const int top = static_cast<int>(panel.y) - 40, bottom = static_cast<int>(panel.maxY()) + 40;
        const auto ghost = inkOnlyIn(withGhost, plain, top, bottom);
        const auto word = inkOnlyIn(withWord, plain, top, bottom);
        ASSERT_TRUE(ghost) << "no ghost glyphs on the screen";
        ASSERT_TRUE(word) << "no typed glyphs on the screen";
        lastWord = word;
        EXPECT_LE(std::abs(ghost->left - word->left), tolerance)
            << "ghost " << describe(*ghost) << "; typed word " << describe(*word);
        EXPECT_LE(std::abs(ghost->baseline - word->baseline), 2)
            << "ghost " << describe(*ghost) << "; typed word " << describe(*word);
        // In the editor's font and size: the small letters are as high.
        EXPECT_LE(std::abs(ghost->meanline - word->meanline), 2)
            << "ghost " << describe(*ghost) << "; typed word " << describe(*word);
    }

    // The family the program drew its last ghost in (its log names it) is a fixed-width one, as
    // the editor's is.
    void ghostFontIsFixedWidth() {
        const std::string log = programLog();
        const std::string key = "resolvedFamily=", end = " caretGlobal=";
        const size_t at = log.rfind(key);
        ASSERT_NE(at, std::string::npos) << "no ghost drawn";
        const size_t stop = log.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        const std::string family = log.substr(at + key.size(), stop - at - key.size());
        // By the glyphs' advances: font matching does not mark every fixed-width family so.
        const QFontMetricsF metrics{QFont(QString::fromStdString(family))};
        EXPECT_DOUBLE_EQ(metrics.horizontalAdvance("iiii"), metrics.horizontalAdvance("WWWW"))
            << "the ghost is drawn in " << family << ", not in the editor's fixed-width font";
    }

    // In a fixed-width editor the ghost's characters are as wide as the typed ones: the width the
    // program drew its last one-line ghost at (its log gives that and the ghost's length) per
    // character against the typed word's glyphs on the screen, six cells wide.
    void ghostCharactersAreAsWideAsTheTyped() {
        ASSERT_TRUE(lastWord) << "no typed word measured";
        const std::string log = programLog();
        const size_t at = log.rfind("overlay.show: displayLen=");
        ASSERT_NE(at, std::string::npos) << "no ghost drawn";
        const std::string line = log.substr(at, log.find('\n', at) - at);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, std::regex(R"(displayLen=(\d+) .*labelW=(\d+) wrap=no)")))
            << line;
        const double perCharacter = std::stod(m[2]) / std::stod(m[1]);
        // The glyphs of six cells span about five advances and most of a sixth.
        const double advance = (lastWord->right - lastWord->left + 2) / 6.0;
        EXPECT_NEAR(perCharacter, advance, 0.5)
            << "the ghost's characters are " << perCharacter << " px wide, the editor's " << advance
            << " px (" << line << ")";
    }

    // Tab types the ghost's next word and no tab character, pressed the moment the ghost is
    // mapped: whoever can see it can accept it.
    void tabInsertsTheNextWord() {
        user->type(typed);
        ASSERT_TRUE(fieldEndsWith(typed)) << focusDescription();
        PanelMapWatch ghost(x, program->pid());
        ASSERT_TRUE(ghost.wait(ghostSeconds)) << programLog();
        const std::string before = valueOf(field);
        user->key(XK_Tab);
        std::string after;
        waitFor(
            [&] {
                after = valueOf(field);
                return after.size() > before.size() && after.back() != ' ';
            },
            10, [&] { desktop->pumpEvents(); });
        ASSERT_GT(after.size(), before.size()) << "Tab inserted nothing";
        EXPECT_EQ(after.rfind(before, 0), 0u);
        const std::string inserted = after.substr(before.size());
        EXPECT_EQ(inserted.find('\t'), std::string::npos);
        EXPECT_EQ(inserted.find(' '), std::string::npos) << "more than one word was inserted";
    }

    // Spelling corrections switched on while the program runs (it reads its settings file again
    // when the file changed).
    void switchCorrectionsOn() {
        const fs::path settings = home / "config" / "Velmarin" / "defaults.json";
        const std::regex off(R"re("spellCorrectionEnabled"\s*:\s*false)re");
        const std::string before = readAll(settings);
        ASSERT_TRUE(std::regex_search(before, off)) << before;
        const std::string json = std::regex_replace(before, off, R"("spellCorrectionEnabled": true)");
        std::ofstream(home / "config" / "Velmarin" / "defaults.json.new") << json;
        fs::rename(home / "config" / "Velmarin" / "defaults.json.new", settings);
    }

    // A misspelt word followed by a space gets a correction Tab applies, whichever word it is.
    void tabAppliesACorrection() {
        switchCorrectionsOn();
        user->type("we will recieve ");
        ASSERT_TRUE(fieldEndsWith("recieve ")) << focusDescription();
        const bool shown = ghostShown();
        screenshot("correction");
        ASSERT_TRUE(shown) << "no correction for a misspelt word";
        user->key(XK_Tab);
        EXPECT_TRUE(waitFor(
            [&] {
                const std::string v = valueOf(field);
                // Which word replaces it is the spelling checks' business; here, that Tab applies it.
                return v.find("recieve") == std::string::npos && v.find("we will ") != std::string::npos &&
                       v.size() > v.find("we will ") + 8;
            },
            10, [&] { desktop->pumpEvents(); }))
            << "Tab did not apply the correction";
    }

    // Misspelt words followed by a space get corrections, and Tab leaves exactly the corrected
    // word in its place.
    template <class Keyboard> void tabAppliesCorrections(Keyboard& keyboard) {
        switchCorrectionsOn();
        // Misspellings Writer's own autocorrection leaves alone (it mends "recieve" itself).
        for (const auto& [typedText, corrected] : {std::pair<std::string, std::string>{"see you tommorow ", "see you tomorrow "},
                                                   {"a seperate ", "a separate "}}) {
            SCOPED_TRACE(typedText);
            keyboard.type(typedText);
            ASSERT_TRUE(fieldEndsWith(typedText));
            const bool shown = ghostShown();
            screenshot("correction");
            ASSERT_TRUE(shown) << "no correction for a misspelt word";
            // As a person does, once the correction can be seen.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            keyboard.key(XK_Tab);
            EXPECT_TRUE(fieldEndsWith(corrected)) << "the field ends with \"" << lastLine() << "\"\n" << programLog();
            // Nothing more comes after it.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            EXPECT_TRUE(fieldEndsWith(corrected, 1)) << "the field ends with \"" << lastLine() << "\"";
            if (ghostShown(1)) keyboard.key(XK_Escape);
            keyboard.key(XK_Return);
        }
    }

    std::string lastLine() {
        const std::string v = valueOf(field);
        const size_t at = v.rfind('\n', v.size() > 1 ? v.size() - 2 : 0);
        return at == std::string::npos ? v : v.substr(at + 1);
    }
    // --- Browsers and a mail program, started by the test with profiles of their own ---------

    static fs::path sessionHome() { return fs::path(std::getenv("HOME")); }

    void launch(const std::vector<std::string>& argv) {
        launched = std::make_unique<AppProcess>(argv);
        ASSERT_TRUE(launched->started()) << argv.front() << " could not be started";
    }

    // A textarea (focused when the page loads) above a rich-text field, both in one font.
    static std::string composePage() {
        const fs::path page = sessionHome() / "compose.html";
        std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8"><title>Compose</title>
<style>body{margin:20px} textarea,[contenteditable]{box-sizing:border-box;display:block;width:700px;height:150px;
margin:0 0 30px 0;padding:4px;border:1px solid #888;font:16px sans-serif}</style></head>
<body><textarea autofocus></textarea><div contenteditable="true"></div>
<div contenteditable="true" style="line-height:1.5"><p style="margin:0"><br></p></div></body></html>)";
        return "file://" + page.string();
    }

    // Chromium with a fresh profile of its own on a page.
    static std::vector<std::string> chromiumCommand(const std::string& page) {
        std::vector<std::string> argv{"chromium", "--force-renderer-accessibility", "--no-first-run",
                                      "--no-default-browser-check", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync", "--password-store=basic",
                                      "--user-data-dir=" + (sessionHome() / "chromium-profile").string()};
        // Its sandbox refuses to run as root; without it a bar across the page warns of the flag,
        // coming late on a loaded machine (and moving the page between two screenshots) unless
        // the browser is told it runs for tests.
        if (geteuid() == 0) {
            argv.push_back("--no-sandbox");
            argv.push_back("--test-type");
        }
        argv.push_back(page);
        return argv;
    }

    // A textarea in a 14-pixel font (Gecko reports 11 points for it), focused when the page loads,
    // above a rich-text field in a 20-pixel font on lines 1.5 high, as web editors set them.
    static std::string zoomPage() {
        const fs::path page = sessionHome() / "zoom.html";
        std::ofstream(page) << R"(<!doctype html><html><head><meta charset="utf-8"><title>Zoom</title>
<style>body{margin:20px} textarea,[contenteditable]{box-sizing:border-box;display:block;width:700px;height:150px;
margin:0 0 30px 0;padding:4px;border:1px solid #888}</style></head>
<body><textarea autofocus style="font:14px sans-serif"></textarea>
<div contenteditable="true" style="font:20px sans-serif;line-height:1.5"><p style="margin:0"><br></p></div></body></html>)";
        return "file://" + page.string();
    }

    // The ghost in the textarea is drawn as the text it becomes, and once the page is zoomed to
    // 125 % by the browser's own zoom (Control and "=" `steps` times) in the textarea and in the
    // rich-text field too.
    void ghostsInAPageUnzoomedAndZoomedTo125(const std::string& label, int steps) {
        focusField();
        turnOnSetting("doubleTabAcceptsWholeSuggestion");
        ghostIsTheTextItBecomes(label + "-100-textarea-14px");
        user->key(XK_Return);
        if (getenv("ZSTEPS")) steps = atoi(getenv("ZSTEPS"));
        const double zf = getenv("ZF") ? atof(getenv("ZF")) : 1.25;
        for (int i = 0; i < steps; ++i) {
            controlKey(XK_equal);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        std::optional<Rect> area;
        waitFor(
            [&] {
                area = frameOf(field);
                return area && std::abs(area->width - 700 * zf) <= 12;
            },
            10, [&] { desktop->pumpEvents(); });
        ASSERT_TRUE(area && std::abs(area->width - 700 * zf) <= 12)
            << "the page is not zoomed to 125 %: the textarea is " << (area ? area->width : 0) << " wide";
        ghostIsTheTextItBecomes(label + "-125-textarea-14px");
        const ElementRef textarea = field;
        clickIntoField({area->x + 80, area->maxY() + zf * 30 + 40},
                       [&](const ElementRef& f) { return !sameElement(f, textarea); });
        ghostIsTheTextItBecomes(label + "-125-rich-20px");
    }

    // Preferences of a Mozilla program that keep it from greeting, updating, reporting or blinking
    // its caret (a blinking caret is ink that comes and goes between screenshots).
    static void writeMozillaPreferences(const fs::path& profile, const std::string& extra = {}) {
        fs::create_directories(profile);
        std::ofstream(profile / "user.js") << R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.disabledForTesting", true);
user_pref("extensions.update.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("ui.caretBlinkTime", 0);
user_pref("layout.spellcheckDefault", 0);
)" << extra;
    }

    ElementRef focusedText() {
        ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
        if (!f || !ofTheEditor(f)) return nullptr;
        const AttributeAnswer role = f->attribute("AXRole");
        const std::string* r = role.value.string();
        if (!r || (*r != "AXTextArea" && *r != "AXTextField")) return nullptr;
        return f;
    }

    static std::optional<Rect> frameOf(const ElementRef& e) { return e->attribute("AXFrame").value.rect(); }
    static std::string stringAttribute(const ElementRef& e, std::string_view name) {
        const AttributeAnswer a = e->attribute(name);
        const std::string* s = a.value.string();
        return s ? *s : std::string("-");
    }

    // Clicks at a point (again every few seconds) until a text element `accept` takes has the focus.
    void clickIntoField(Point at, const std::function<bool(const ElementRef&)>& accept) {
        auto lastClick = std::chrono::steady_clock::now() - std::chrono::seconds(10);
        ElementRef found;
        waitFor(
            [&] {
                if (std::chrono::steady_clock::now() - lastClick > std::chrono::seconds(3)) {
                    user->click(at);
                    lastClick = std::chrono::steady_clock::now();
                }
                ElementRef f = focusedText();
                if (!f || !accept(f)) return false;
                found = f;
                return true;
            },
            20, [&] { desktop->pumpEvents(); });
        if (!found) screenshot("no-field-at-click");
        ASSERT_TRUE(found) << "no text element took the focus at " << at.x << "," << at.y << ": " << focusDescription();
        field = found;
    }

    // A key with Control held, through the core keyboard.
    void controlKey(KeySym sym) {
        const KeyCode control = XKeysymToKeycode(x, XK_Control_L), key = XKeysymToKeycode(x, sym);
        XTestFakeKeyEvent(x, control, True, CurrentTime);
        XTestFakeKeyEvent(x, key, True, CurrentTime);
        XTestFakeKeyEvent(x, key, False, CurrentTime);
        XTestFakeKeyEvent(x, control, False, CurrentTime);
        XSync(x, False);
    }

    // A setting switched on while the program runs (it reads its settings file again when the file
    // changed).
    void turnOnSetting(const std::string& key) {
        const fs::path settings = home / "config" / "Velmarin" / "defaults.json";
        std::string json = readAll(settings);
        ASSERT_EQ(json.find('"' + key + '"'), std::string::npos) << json;
        ASSERT_EQ(json.front(), '{');
        json.insert(1, '"' + key + "\":true,");
        std::ofstream(home / "config" / "Velmarin" / "defaults.json.new") << json;
        fs::rename(home / "config" / "Velmarin" / "defaults.json.new", settings);
    }

    // Firefox or Chromium on the page: the textarea, then the rich-text field on its first and a
    // later paragraph, Tab and a correction there.
    void ghostsInATextareaAndARichTextField(const std::string& label) {
        focusField();
        // A page just loaded may not have laid its fields out yet.
        std::optional<Rect> area;
        waitFor(
            [&] {
                area = frameOf(field);
                return area && area->width > 0;
            },
            10, [&] { desktop->pumpEvents(); });
        ASSERT_TRUE(area && area->width > 0) << "the focused text (" << stringAttribute(field, "AXRole") << ", "
                          << text::utf16Length(valueOf(field)) << " units) has no frame";
        ASSERT_NEAR(area->width, 700, 12) << "the focused text is not the page's textarea";
        turnOnSetting("doubleTabAcceptsWholeSuggestion");
        ghostStartsAtTheCaretOnTheTypedLine(label + "-textarea");
        const ElementRef textarea = field;
        user->key(XK_Return);
        ghostIsTheTextItBecomes(label + "-textarea-size");
        // A rich-text editor's paragraphs of line height 1.5 (as web editors set them).
        clickIntoField({area->x + 60, area->maxY() + 30 + 150 + 30 + 20},
                       [&](const ElementRef& f) { return !sameElement(f, textarea); });
        ghostIsTheTextItBecomes(label + "-tall-lines");
        const ElementRef tall = field;
        clickIntoField({area->x + 60, area->maxY() + 30 + 50},
                       [&](const ElementRef& f) { return !sameElement(f, textarea) && !sameElement(f, tall); });
        ghostStartsAtTheCaretOnTheTypedLine(label + "-rich-1");
        user->key(XK_Return);
        ghostStartsAtTheCaretOnTheTypedLine(label + "-rich-2");
        user->key(XK_Return);
        tabInsertsTheNextWord();
        user->key(XK_Return);
        tabAppliesACorrection();
    }

    // While a keyboard grab lasts (the program's own, while it types an accepted text), Gecko passes
    // the focus back and forth between the window's panes and the body, and the body reports no
    // caret. Asked on the thread whose calls are bounded, where a walk of the app's tree cannot
    // finish in time, the focus still answers with the paragraph being written, so a Tab pressed
    // meanwhile finds it.
    void focusStaysOnTheFieldWhileAKeyboardGrabLasts() {
        AtspiDesktop::Options options;
        // Calls may take a while on a loaded machine; walks of the app's tree never finish in time.
        options.ownerThreadCallSeconds = 0.5;
        options.ownerThreadWalkSeconds = 0.002;
        AtspiDesktop bounded(options);
        auto focused = [&] { return bounded.systemWideElement()->attribute("AXFocusedUIElement").value.element(); };
        ASSERT_TRUE(waitFor(
            [&] {
                ElementRef f = focused();
                return f && f->isSameElement(*field);
            },
            20, [&] { bounded.pumpEvents(); }))
            << "the bounded reader never found the field";
        int asks = 0, same = 0;
        std::string others;
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(XGrabKeyboard(x, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync, CurrentTime),
                      GrabSuccess);
            XSync(x, False);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
            while (std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                bounded.pumpEvents();
                const int walks = bounded.focusWalks();
                const uint64_t unanswered = bounded.unansweredCalls();
                ElementRef f = focused();
                // A call the app let run out its bound is not the question here (that answer is
                // "not now"); a walk is, since it can never finish.
                if (bounded.unansweredCalls() != unanswered && bounded.focusWalks() == walks) continue;
                ++asks;
                if (f && f->isSameElement(*field))
                    ++same;
                else if (others.size() < 400)
                    others += (f ? stringAttribute(f, "AXRole") + "[" + std::to_string(text::utf16Length(valueOf(f))) + " units]"
                                 : std::string("none")) + " ";
            }
            XUngrabKeyboard(x, CurrentTime);
            XSync(x, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        EXPECT_GE(asks, 10);
        EXPECT_EQ(same, asks) << "the field's app answered instead: " << others;
    }

    // The ghost is drawn as the editor draws the same text: once Tab Tab has typed it, its glyphs
    // start within a pixel of where the ghost's did, span the same width within 3 %, and share
    // its baseline.
    void ghostIsTheTextItBecomes(const std::string& label) {
        SCOPED_TRACE(label);
        GhostShots shots;
        typePhraseThenShootGhost(label, shots);
        if (HasFatalFailure()) return;
        const auto& [withGhost, panel, plain] = shots;
        // The same suggestion again (the small model continues the phrase the same way), taken
        // whole.
        user->key(XK_BackSpace);
        user->type(" ");
        ASSERT_TRUE(fieldEndsWith(typed)) << focusDescription();
        ASSERT_TRUE(ghostShown()) << programLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string before = valueOf(field);
        user->key(XK_Tab);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        user->key(XK_Tab);
        ASSERT_TRUE(waitFor([&] { return text::graphemeCount(valueOf(field)) > text::graphemeCount(before) + 2; },
                            10, [&] { desktop->pumpEvents(); }))
            << "Tab Tab typed nothing\n" << programLog();
        // A ghost for what follows may come up after it: its glyphs are left out (Esc is not
        // pressed, as in a dialog it could reach the window and close it).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto next = panelFrames(x, program->pid());
        const QImage accepted = screenshot(label + "-3-accepted");
        const int top = static_cast<int>(panel.y) - 40, bottom = static_cast<int>(panel.maxY()) + 40;
        // Within the ghost's window, right of its first column: a caret that blinks (Chromium's)
        // is not ghost ink, and in a zoomed page it is drawn on that column (a glyph starts right
        // of its origin).
        const auto ghost =
            inkOnlyIn(withGhost, plain, top, bottom, INT_MAX, static_cast<int>(std::floor(panel.x)) + 1);
        // The typed text begins where the ghost did (the caret's column is in both images).
        auto typedInk = inkOnlyIn(accepted, plain, top, bottom,
                                  next.empty() ? INT_MAX : static_cast<int>(next.front().x) - 1);
        ASSERT_TRUE(ghost) << "no ghost glyphs on the screen";
        ASSERT_TRUE(typedInk) << "no typed glyphs on the screen";
        // The caret now stands after the typed text, a column or two of its own.
        const int typedWidth = typedInk->right - typedInk->left - 1, ghostWidth = ghost->right - ghost->left;
        EXPECT_LE(std::abs(ghost->left - typedInk->left), 1)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk);
        std::printf("%s: ghost %d px wide from x %d, typed %d px from x %d (ratio %.3f), baselines %d and %d\n",
                    label.c_str(), ghostWidth, ghost->left, typedWidth, typedInk->left, double(ghostWidth) / typedWidth,
                    ghost->baseline, typedInk->baseline);
        EXPECT_NEAR(double(ghostWidth) / typedWidth, 1.0, 0.03)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk) << "\n"
            << lastShowLine();
        EXPECT_LE(std::abs(ghost->baseline - typedInk->baseline), 1)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk) << "\n"
            << lastShowLine();
    }

    std::string lastShowLine() {
        const std::string log = programLog();
        const size_t at = log.rfind("overlay.show: displayLen=");
        return at == std::string::npos ? std::string("no ghost drawn") : log.substr(at, log.find('\n', at) - at);
    }

    // In a box whose text is centred the typed line moves as it grows, so the ghost is measured
    // against where the typed text ends: it starts there, on its line, and ends inside the box.
    void ghostInsideACentredBox(const std::string& label) {
        SCOPED_TRACE(label);
        const QImage blank = screenshot(label + "-0-blank");
        // In lower case: Impress may take a shifted press after the keys that follow it.
        user->type(text::lowercased(typed));
        // Only its length and end are checked: Impress's own autocorrection may move the first
        // space, and on a loaded machine a letter typed while it capitalises the first word may
        // land a place early ("Lcady atherine de ").
        const bool typedIn =
            fieldEndsWith("de ") && text::utf16Length(valueOf(field)) >= text::utf16Length(typed);
        if (!typedIn) screenshot(label + "-typed");
        ASSERT_TRUE(typedIn) << focusDescription();
        // The box the typed paragraph lies in, as it is laid out now.
        const ElementRef parent = field->attribute("AXParent").value.element();
        const std::optional<Rect> boxNow = parent ? frameOf(parent) : std::nullopt;
        ASSERT_TRUE(boxNow) << focusDescription();
        const Rect box = *boxNow;
        GhostShots shots;
        shootGhostThenEsc(label, shots);
        if (HasFatalFailure()) return;
        const auto& [withGhost, panel, plain] = shots;
        const int top = static_cast<int>(box.y), bottom = static_cast<int>(box.maxY());
        // Within the box's columns (the sidebar beside it changes as editing starts), in screen
        // coordinates.
        const QRect columns(static_cast<int>(box.x), 0, static_cast<int>(box.width), plain.height());
        auto within = [&](std::optional<Ink> ink) {
            if (ink) ink->left += columns.x(), ink->right += columns.x();
            return ink;
        };
        const auto typedInk = within(inkOnlyIn(plain.copy(columns), blank.copy(columns), top, bottom));
        // Impress tints the box being edited.
        const auto ghost = within(inkOnlyIn(withGhost.copy(columns), plain.copy(columns), top, bottom, INT_MAX, 0, 20));
        ASSERT_TRUE(typedInk) << "no typed glyphs in " << rectText(box);
        ASSERT_TRUE(ghost) << "no ghost glyphs in " << rectText(box) << "; typed " << describe(*typedInk);
        // After the typed text and its trailing space (the caret may be drawn in either picture).
        EXPECT_GE(ghost->left, typedInk->right - tolerance)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk);
        EXPECT_LE(ghost->left, typedInk->right + 16)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk);
        EXPECT_LE(std::abs(ghost->baseline - typedInk->baseline), 2)
            << "ghost " << describe(*ghost) << "; typed " << describe(*typedInk);
        EXPECT_LE(ghost->right, box.maxX()) << "ghost " << describe(*ghost) << " runs past the box " << rectText(box);
        EXPECT_LE(panel.maxX(), box.maxX() + 1) << "ghost window " << rectText(panel) << ", box " << rectText(box);
    }

    // In a slide's text box the ghost ends inside the box on any line of any paragraph: its window
    // does, and its glyphs are drawn there. With `centred` text the caret stands right of the box's
    // middle, and so does the whole ghost (it does not go on at the box's left edge).
    void ghostEndsInsideItsBox(const std::string& label, bool centred = false) {
        SCOPED_TRACE(label);
        user->type(text::lowercased(typed));
        const bool typedIn = fieldEndsWith("de ");
        if (!typedIn) screenshot(label + "-typed");
        ASSERT_TRUE(typedIn) << focusDescription();
        const ElementRef parent = field->attribute("AXParent").value.element();
        const std::optional<Rect> boxNow = parent ? frameOf(parent) : std::nullopt;
        ASSERT_TRUE(boxNow) << focusDescription();
        const Rect box = *boxNow;
        GhostShots shots;
        shootGhostThenEsc(label, shots);
        if (HasFatalFailure()) return;
        const auto& [withGhost, panel, plain] = shots;
        const auto ghost =
            inkOnlyIn(withGhost, plain, static_cast<int>(panel.y), static_cast<int>(panel.maxY()) + 1,
                      static_cast<int>(panel.maxX()) + 1, static_cast<int>(panel.x), 20);
        ASSERT_TRUE(ghost) << "no ghost glyphs in its window " << rectText(panel) << "\n" << lastShowLine();
        EXPECT_GE(panel.x, box.x - 1) << "ghost window " << rectText(panel) << ", box " << rectText(box);
        EXPECT_LE(panel.maxX(), box.maxX() + 1)
            << "ghost window " << rectText(panel) << ", box " << rectText(box) << "\n"
            << lastShowLine();
        if (centred) {
            EXPECT_GT(panel.x, box.midX())
                << "ghost window " << rectText(panel) << ", box " << rectText(box) << "\n"
                << lastShowLine();
        }
    }

    // Tab Tab (with the whole-suggestion switch on) types the whole ghost; the program logs how
    // long it was.
    void tabTabTakesTheWholeGhost() {
        user->type(typed);
        ASSERT_TRUE(fieldEndsWith(typed)) << focusDescription();
        PanelMapWatch ghost(x, program->pid());
        ASSERT_TRUE(ghost.wait(ghostSeconds)) << programLog();
        const std::string before = valueOf(field);
        const size_t logged = programLog().size();
        user->key(XK_Tab);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        user->key(XK_Tab);
        const std::string key = "accept: whole suggestion, len=";
        size_t length = 0;
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string log = programLog();
                const size_t at = log.find(key, std::min(logged, log.size()));
                if (at == std::string::npos) return false;
                length = std::stoul(log.substr(at + key.size()));
                return true;
            },
            10))
            << "Tab Tab did not take the whole suggestion\n" << programLog();
        std::string after;
        EXPECT_TRUE(waitFor(
            [&] {
                after = valueOf(field);
                return text::graphemeCount(after) >= text::graphemeCount(before) + length;
            },
            10, [&] { desktop->pumpEvents(); }))
            << "the field grew by " << text::graphemeCount(after) - text::graphemeCount(before) << " of " << length;
        EXPECT_EQ(after.find('\t'), std::string::npos);
    }
};

} // namespace

TEST_F(EditorPlacement, KWriteFirstAndLaterLineTabAndCorrection) {
    findEditor("kwrite");
    startProgram();
    focusField();
    ghostStartsAtTheCaretOnTheTypedLine("kwrite-line1");
    ghostFontIsFixedWidth();
    user->key(XK_Return);
    ghostStartsAtTheCaretOnTheTypedLine("kwrite-line2");
    user->key(XK_Return);
    tabInsertsTheNextWord();
    user->key(XK_Return);
    tabAppliesCorrections(*user);
}

// Qt's plain-text editor reports every paragraph's first line at the first one's height, and its
// font as "\"Monospace\"".
TEST_F(EditorPlacement, FeatherPadFirstAndLaterLinesInTheEditorsFont) {
    findEditor("featherpad");
    startProgram();
    focusField();
    ghostStartsAtTheCaretOnTheTypedLine("featherpad-line1");
    ghostFontIsFixedWidth();
    ghostCharactersAreAsWideAsTheTyped();
    user->key(XK_Return);
    ghostStartsAtTheCaretOnTheTypedLine("featherpad-line2");
    user->key(XK_Return);
    ghostStartsAtTheCaretOnTheTypedLine("featherpad-line3");
}

// A document longer than the program reads around the caret: the paragraphs above the caret's are
// counted from the document's start all the same.
TEST_F(EditorPlacement, FeatherPadLongDocumentGhostAtTheCaret) {
    findEditor("featherpad");
    startProgram();
    focusField();
    ASSERT_TRUE(waitFor([&] { return valueOf(field).size() > 20000; }, 20, [&] { desktop->pumpEvents(); }))
        << "the document holds " << valueOf(field).size() << " bytes";
    // To the end of the document, scrolled down to it.
    controlKey(XK_End);
    ghostStartsAtTheCaretOnTheTypedLine("featherpad-long");
}

// Qt WebEngine answers 0,0,0,0 for every character box of a page's textarea while its text and
// caret read right: no ghost is drawn away from the caret.
TEST_F(EditorPlacement, FalkonTextareaWithoutBoxesShowsNoGhostAwayFromTheCaret) {
    findEditor("falkon");
    startProgram();
    focusField();
    user->type(typed);
    ASSERT_TRUE(fieldEndsWith(typed))
        << "the textarea holds " << text::utf16Length(valueOf(field)) << " units";
    // A ghost, or the program passing the caret over as one it cannot draw at.
    ASSERT_TRUE(waitFor(
        [&] {
            return !panelFrames(x, program->pid()).empty() ||
                   programLog().find("runPrediction: skipped — caret unknown") != std::string::npos;
        },
        ghostSeconds))
        << programLog();
    screenshot("after-typing");
    const auto ghosts = panelFrames(x, program->pid());
    EXPECT_TRUE(ghosts.empty()) << "a ghost was drawn at "
                                << (ghosts.empty() ? "" : rectText(ghosts.front()));
    EXPECT_NE(programLog().find("no usable box for its text"), std::string::npos);
}

// A ghost too long for the rest of its line wraps onto the next ones, which start where the text
// does: right of gedit's line-number border, not over it.
TEST_F(EditorPlacement, GeditWrappedGhostContinuesAtTheTextsLeftEdge) {
    findEditor("gedit");
    // As narrow as gedit goes (about 490 wide), with the phrase typed after a lead-in of its own
    // line: the ghost after it has a few characters of room before the field's edge.
    XMoveResizeWindow(x, editor, 40, 40, 330, 400);
    XSync(x, False);
    startProgram();
    focusField();
    const QImage blank = screenshot("wrap-0-blank");
    user->type(std::string("my neighbour told me that ") + typed);
    ASSERT_TRUE(fieldEndsWith(typed));
    const bool shown = ghostShown();
    const QImage withGhost = screenshot("wrap-1-ghost");
    ASSERT_TRUE(shown) << programLog();
    const Rect panel = panelFrames(x, program->pid()).front();
    ASSERT_NE(programLog().find("wrap=lines"), std::string::npos)
        << "the ghost did not wrap: " << programLog();
    user->key(XK_Escape);
    ASSERT_TRUE(ghostGone());
    const QImage plain = screenshot("wrap-2-without");
    const auto typedInk =
        inkOnlyIn(plain, blank, static_cast<int>(panel.y) - 40, static_cast<int>(panel.y) + 40);
    ASSERT_TRUE(typedInk) << "no typed glyphs on the screen";
    // The ghost's glyphs below the typed line: its wrapped lines.
    const auto below = inkOnlyIn(withGhost, plain, typedInk->bottom + 2, static_cast<int>(panel.maxY()) + 2);
    ASSERT_TRUE(below) << "no wrapped ghost line on the screen";
    EXPECT_LE(std::abs(below->left - typedInk->left), tolerance)
        << "wrapped line " << describe(*below) << "; typed line " << describe(*typedInk);
}

TEST_F(EditorPlacement, GeanyGhostOnTheTypedLineInTheEditorsFont) {
    findEditor("geany");
    startProgram();
    focusField();
    ghostStartsAtTheCaretOnTheTypedLine("geany");
    ghostFontIsFixedWidth();
}

TEST_F(EditorPlacement, LibreOfficeWriterGhostOnTheTypedLineAndExactCorrections) {
    findEditor("soffice.bin");
    startProgram();
    focusField();
    ghostStartsAtTheCaretOnTheTypedLine("writer");
    user->key(XK_Return);
    // Through the core keyboard, as a person types into Writer: it takes no keys from the core
    // keyboard, which Velmarin types with, while the test's own master keyboard has the focus.
    CoreXTestKeyboard core;
    ASSERT_TRUE(core.ready());
    tabAppliesCorrections(core);
}

// A Calc cell being edited: typing into a cell opens its editor (a paragraph of its own), which
// has the focus until Return commits it. Each part goes to an empty cell of a column of its own,
// well below the formula bar (which shows the same text), so Calc's own completion from the
// column's entries stays out of it. Calc is opened while the program runs, as after a login that
// started it: an office suite that joins the bus then hears nothing of the readers already there.
TEST_F(EditorPlacement, LibreOfficeCalcCellGhostTabAndCorrection) {
    coreDevices = true;
    startProgram();
    launch({"env", "SAL_USE_VCLPLUGIN=gtk3", "soffice", "--calc", "--norestore", "--nologo"});
    findEditor("soffice.bin");
    prefix = "calc-";
    // The sheet's cell has the focus before anything is typed.
    focusField(true);
    // Calc may take the typed letters after keys pressed later (its input method answers them on
    // its own time): each move is waited for before anything is typed.
    auto moveTo = [&](std::vector<KeySym> keys, const std::string& cell) {
        for (KeySym k : keys) user->key(k);
        // The cell itself, or a while for the keys when Calc names the sheet as focused or
        // nothing at all (its cells then go by without focus events); typing finds the editor.
        // Generous: on a loaded machine Calc takes the moves seconds late, and letters typed
        // before it did land in another cell.
        waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                return f && f->pid() == editorPid && stringAttribute(f, "AXTitle") == cell;
            },
            8, [&] { desktop->pumpEvents(); });
    };
    moveTo(std::vector<KeySym>(8, XK_Down), "Cell A9");
    ghostStartsAtTheCaretOnTheTypedLine("calc-cell");
    // Still editing the same cell: Esc dismissed only the ghost.
    EXPECT_EQ(stringAttribute(field, "AXRole"), "AXTextArea") << focusDescription();
    moveTo({XK_Return, XK_Right}, "Cell B10");
    tabInsertsTheNextWord();
    moveTo({XK_Return, XK_Right}, "Cell C11");
    tabAppliesCorrections(*user);
}

// Impress with a profile of the test's own that opens an empty presentation (no template
// dialog, no tips): its first slide's title is a text box whose text is centred. Its empty
// paragraph reports the caret at the box's left edge while the caret is drawn in its middle; once
// text is typed the ghost follows it, and a ghost longer than the room left in the box ends at
// the box's right edge instead of running over the sidebar, in the box's next paragraph too.
TEST_F(EditorPlacement, LibreOfficeImpressCentredTitleGhostStaysInsideItsBox) {
    const fs::path profile = sessionHome() / "impress-profile";
    fs::create_directories(profile / "user");
    std::ofstream(profile / "user" / "registrymodifications.xcu")
        << R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Impress/Misc"><prop oor:name="StartWithTemplate" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)";
    launch({"env", "SAL_USE_VCLPLUGIN=gtk3", "soffice", "--impress", "--norestore", "--nologo",
            "-env:UserInstallation=file://" + profile.string()});
    // The template dialog, when it comes despite the profile, is closed with Esc.
    auto templateDialog = [&]() -> Window {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (text::trimmed(readAll(entry.path() / "comm")) != "soffice.bin") continue;
            for (Window w : topLevelWindows(x, static_cast<pid_t>(std::stol(pid)))) {
                char* name = nullptr;
                if (!XFetchName(x, w, &name) || !name) continue;
                const bool found = std::string_view(name).find("Template") != std::string_view::npos;
                XFree(name);
                if (found) return w;
            }
        }
        return 0;
    };
    const auto launched = std::chrono::steady_clock::now();
    waitFor(
        [&] {
            if (Window dialog = templateDialog()) {
                focusWindow(x, dialog);
                pressKey(x, XK_Escape, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return templateDialog() == 0;
            }
            return std::chrono::steady_clock::now() - launched > std::chrono::seconds(30);
        },
        startSeconds);
    findEditor("soffice.bin");
    prefix = "impress-";
    coreDevices = true;
    startProgram();
    // A box of the slide, found by its name in the slide's tree, and a click into it, which starts
    // editing its text.
    auto editBox = [&](const std::string& boxName) {
        std::optional<Rect> box;
        std::string seen;
        std::function<void(const ElementRef&, int)> walk = [&](const ElementRef& e, int depth) {
            if (box || depth > 12) return;
            const std::string name = stringAttribute(e, "AXTitle");
            if (name.rfind(boxName, 0) == 0)
                if (auto f = frameOf(e); f && f->width > 40) box = f;
            if (seen.size() < 3000) seen += " " + stringAttribute(e, "AXRole") + ":" + name;
            if (auto children = e->attribute("AXChildren").value.elements())
                for (const auto& c : *children)
                    walk(c, depth + 1);
        };
        ASSERT_TRUE(waitFor(
            [&] {
                focusWindow(x, editor);
                seen.clear();
                if (ElementRef app = desktop->applicationElement(editorPid)) walk(app, 0);
                return box.has_value();
            },
            60, [&] { desktop->pumpEvents(); }))
            << "no " << boxName << " box on the slide:" << seen;
        // The box's paragraph that has the focus then is found on typing.
        user->click({box->midX(), box->midY()});
        ASSERT_TRUE(waitFor(
            [&] {
                ElementRef f = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
                if (!f || f->pid() != editorPid) return false;
                field = f;
                return true;
            },
            20, [&] { desktop->pumpEvents(); }));
        std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    editBox("PresentationTitle");
    if (HasFatalFailure()) return;
    ghostInsideACentredBox("impress-title");
    if (HasFatalFailure()) return;
    // A second paragraph, aligned left and longer than the first: the paragraph's frame ends where
    // this line does, so only the box can stop the ghost.
    user->key(XK_End);
    user->key(XK_Return);
    controlKey(XK_l);
    user->type("so ");
    ghostEndsInsideItsBox("impress-second-paragraph");
    if (HasFatalFailure()) return;
    // The subtitle's box has room for several lines of its centred text: a long ghost there stays
    // on the caret's line rather than going on at the box's left edge.
    // Esc leaves the title's text and then lets go of its box (a click from within a text would
    // start a new text box instead).
    user->key(XK_Escape);
    user->key(XK_Escape);
    editBox("PresentationSubtitle");
    if (HasFatalFailure()) return;
    ghostEndsInsideItsBox("impress-subtitle", true);
}

TEST_F(EditorPlacement, GeanyClosingBracketsItselfHoldsExactlyTheAcceptedSnippet) {
    // Geany with its auto-close on (parentheses, brackets, braces, quotes), from a configuration
    // folder of the test's own: every typed opener gets a closer of Geany's.
    const fs::path config = home / "geany";
    fs::create_directories(config);
    std::ofstream(config / "geany.conf") << "[geany]\nautoclose_chars=31\n[PREFS]\nautoclose_chars=31\n";
    std::ofstream(home / "autoclose.txt").close();
    AppProcess geany({"geany", "-c", config.string(), "-i", (home / "autoclose.txt").string()});
    ASSERT_TRUE(geany.started());
    findEditor("geany");
    // A snippet whose expansion opens a parenthesis and a quote.
    fs::create_directories(home / "data" / "Velmarin");
    std::ofstream(home / "data" / "Velmarin" / "snippets.json")
        << R"json([{"id":"6f1c2a4e-9b7d-4c1e-8a2f-3d5e7b9c1a20","trigger":";py","expansion":"print(\"hello\")"}])json";
    startProgram();
    focusField();
    user->type("run ;py");
    ASSERT_TRUE(fieldEndsWith("run ;py"));
    const bool shown = ghostShown();
    screenshot("autoclose-snippet");
    ASSERT_TRUE(shown) << "no ghost for the snippet\n" << programLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    user->key(XK_Tab);
    const std::string want = "run print(\"hello\")";
    EXPECT_TRUE(waitFor([&] { return valueOf(field) == want; }, 10, [&] { desktop->pumpEvents(); }))
        << "the editor holds \"" << valueOf(field) << "\"\n" << programLog();
    // Nothing the editor added comes back later.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    desktop->pumpEvents();
    EXPECT_EQ(valueOf(field), want);
    EXPECT_NE(programLog().find("closing characters the editor added"), std::string::npos)
        << "Geany closed nothing: its auto-close is not on";
    screenshot("autoclose-accepted");
}

TEST_F(EditorPlacement, FirefoxTextareaAndRichTextParagraphs) {
    const fs::path profile = sessionHome() / "firefox-profile";
    writeMozillaPreferences(profile);
    launch({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(), composePage()});
    findEditor("firefox-esr");
    coreDevices = true;
    startProgram();
    ghostsInATextareaAndARichTextField("firefox");
}

// Zoom steps of 125 % (the default steps go from 110 % to 120 %).
TEST_F(EditorPlacement, FirefoxZoomedPageGhostIsTheTextItBecomesAtBothZooms) {
    const fs::path profile = sessionHome() / "firefox-profile";
    writeMozillaPreferences(profile, R"(user_pref("toolkit.zoomManager.zoomValues", ".5,.8,1,1.1,1.25,1.5,2");
)");
    launch({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(), zoomPage()});
    findEditor("firefox-esr");
    coreDevices = true;
    startProgram();
    ghostsInAPageUnzoomedAndZoomedTo125("firefox", 2);
}

TEST_F(EditorPlacement, ChromiumZoomedPageGhostIsTheTextItBecomesAtBothZooms) {
    launch(chromiumCommand(zoomPage()));
    findEditor("chromium");
    coreDevices = true;
    startProgram();
    // Chromium's steps: 110 %, 125 %.
    ghostsInAPageUnzoomedAndZoomedTo125("chromium", 2);
}

TEST_F(EditorPlacement, ChromiumTextareaAndRichTextParagraphs) {
    launch(chromiumCommand(composePage()));
    findEditor("chromium");
    coreDevices = true;
    startProgram();
    ghostsInATextareaAndARichTextField("chromium");
}

// The composer of a mail program with a local identity and no account: a typed space is stored as
// a no-break space there, and a cleared body is a field again.
TEST_F(EditorPlacement, ThunderbirdComposerGhostTabsCorrectionAndAClearedBody) {
    const fs::path profile = sessionHome() / "thunderbird-profile";
    writeMozillaPreferences(profile, R"(user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account1.identities", "id1");
user_pref("mail.accountmanager.accounts", "account1");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server1");
user_pref("mail.identity.id1.fullName", "Test User");
user_pref("mail.identity.id1.useremail", "test@example.invalid");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.server.server1.hostname", "Local Folders");
user_pref("mail.server.server1.name", "Local Folders");
user_pref("mail.server.server1.type", "none");
user_pref("mail.server.server1.userName", "nobody");
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mail.rights.version", 1);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.provider.enabled", false);
user_pref("mail.spellcheck.inline", false);
user_pref("toolkit.zoomManager.zoomValues", ".5,.8,1,1.1,1.25,1.5,2");
)");
    launch({"thunderbird", "--no-remote", "--profile", profile.string()});
    findEditor("thunderbird");
    coreDevices = true;
    startProgram();
    turnOnSetting("doubleTabAcceptsWholeSuggestion");
    // A new message from the main window.
    Window compose = 0;
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    ASSERT_TRUE(waitFor(
        [&] {
            if (std::chrono::steady_clock::now() - lastAsked > std::chrono::seconds(5)) {
                focusWindow(x, editor);
                controlKey(XK_n);
                lastAsked = std::chrono::steady_clock::now();
            }
            for (Window w : topLevelWindows(x, editorPid)) {
                char* name = nullptr;
                if (!XFetchName(x, w, &name) || !name) continue;
                const bool writing = std::string_view(name).rfind("Write", 0) == 0;
                XFree(name);
                if (writing) compose = w;
            }
            return compose != 0;
        },
        startSeconds))
        << "no compose window";
    editor = compose;
    XMoveResizeWindow(x, editor, 40, 40, 900, 600);
    XSync(x, False);
    focusWindow(x, editor);
    const Rect frame = windowFrame(x, editor);
    // The body: below the address fields.
    clickIntoField({frame.x + 300, frame.y + frame.height * 0.75}, [&](const ElementRef& f) {
        const auto r = frameOf(f);
        return r && r->y > frame.y + 150;
    });
    focusStaysOnTheFieldWhileAKeyboardGrabLasts();
    ghostStartsAtTheCaretOnTheTypedLine("thunderbird-1");
    user->key(XK_Return);
    ghostStartsAtTheCaretOnTheTypedLine("thunderbird-2");
    user->key(XK_Return);
    tabTabTakesTheWholeGhost();
    user->key(XK_Return);
    tabAppliesACorrection();
    // Once the correction and its check are over, everything selected and deleted: the body is
    // found again and gets its ghost, and the caret stays where the typing left it.
    fieldSettles();
    if (ghostShown(1)) user->key(XK_Escape);
    controlKey(XK_a);
    user->key(XK_Delete);
    ASSERT_TRUE(waitFor(
        [&] {
            if (ElementRef f = focusedText()) field = f;
            return text::trimmed(valueOf(field)).empty();
        },
        10, [&] { desktop->pumpEvents(); }))
        << "the body was not cleared";
    caretStandsAtTheEnd("as the body was cleared");
    caretMustStayThroughEsc = true;
    ghostStartsAtTheCaretOnTheTypedLine("thunderbird-cleared");
    // The body zoomed to 125 % (two zoom steps): the ghost is still drawn as the text it becomes.
    user->key(XK_Return);
    for (int i = 0; i < 2; ++i) {
        controlKey(XK_equal);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ghostIsTheTextItBecomes("thunderbird-125");
}

// A Qt line edit reports its character boxes at the widget's top, a line high, with the glyphs
// drawn lower, and no font size.
TEST_F(EditorPlacement, KDialogLineEditGhostInTheLineEditsFontAndLine) {
    findEditor("kdialog", 150);
    XMoveResizeWindow(x, editor, 40, 40, 700, 160);
    XSync(x, False);
    startProgram();
    turnOnSetting("doubleTabAcceptsWholeSuggestion");
    focusField();
    ghostIsTheTextItBecomes("kdialog-line-edit");
}

namespace {

// The password field of an app, found through the accessibility bus: its object path. Only its
// role is asked on the way (the walk does not go below it).
std::optional<std::pair<std::string, std::string>> passwordFieldOf(pid_t pid) {
    AtspiAccessible* root = atspi_get_desktop(0);
    std::vector<AtspiAccessible*> queue;
    const gint apps = atspi_accessible_get_child_count(root, nullptr);
    for (gint i = 0; i < apps; ++i)
        if (AtspiAccessible* app = atspi_accessible_get_child_at_index(root, i, nullptr)) {
            if (atspi_accessible_get_process_id(app, nullptr) == static_cast<guint>(pid))
                queue.push_back(app);
            else
                g_object_unref(app);
        }
    g_object_unref(root);
    std::optional<std::pair<std::string, std::string>> found;
    for (size_t i = 0; i < queue.size() && i < 2000; ++i) {
        AtspiAccessible* e = queue[i];
        if (!found && atspi_accessible_get_role(e, nullptr) == ATSPI_ROLE_PASSWORD_TEXT) {
            AtspiObject* o = ATSPI_OBJECT(e);
            found = std::pair{std::string(o->app->bus_name), std::string(o->path)};
            continue;
        }
        if (found) continue;
        const gint n = atspi_accessible_get_child_count(e, nullptr);
        for (gint k = 0; k < n && k < 200; ++k)
            if (AtspiAccessible* c = atspi_accessible_get_child_at_index(e, k, nullptr)) queue.push_back(c);
    }
    for (AtspiAccessible* e : queue)
        g_object_unref(e);
    return found;
}

} // namespace

// What the program asks a Qt password field over the accessibility bus, watched on the bus itself
// while it is focused, typed into and read through every attribute: its role and states only.
TEST_F(EditorPlacement, KDialogPasswordFieldIsAskedOnlyItsRoleAndStates) {
    findEditor("kdialog", 150);
    std::optional<std::pair<std::string, std::string>> password;
    ASSERT_TRUE(waitFor([&] { return (password = passwordFieldOf(editorPid)).has_value(); }, 30))
        << "kdialog shows no password field";
    const fs::path watched = artifacts / "kdialog-password-bus.txt";
    AppProcess monitor({"sh", "-c",
                        "exec dbus-monitor --address \"$(dbus-send --session --print-reply=literal "
                        "--dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress | tr -d ' ')\" > '" +
                            watched.string() + "' 2>&1"});
    ASSERT_TRUE(monitor.started());
    ASSERT_TRUE(waitFor([&] { return readAll(watched).find("NameAcquired") != std::string::npos; }, 10))
        << readAll(watched);
    startProgram();
    focusWindow(x, editor);
    user->focus(editor, windowFrame(x, editor));
    ElementRef focused;
    ASSERT_TRUE(waitFor(
        [&] {
            focused = desktop->systemWideElement()->attribute("AXFocusedUIElement").value.element();
            return focused && stringAttribute(focused, "AXSubrole") == "AXSecureTextField";
        },
        30, [&] { desktop->pumpEvents(); }))
        << "the password field never had the focus";
    user->type("hunter two");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Every attribute the program reads of a field, asked of this one.
    for (const char* name : {"AXValue", "AXSelectedTextRange", "AXSelectedText", "AXNumberOfCharacters",
                             "AXVisibleCharacterRange", "AXPlaceholderValue", "AXFrame", "AXParent",
                             "AXChildren", "AXTitle", "AXIdentifier"})
        EXPECT_NE(focused->attribute(name).error, AXError::success) << name;
    for (const char* name : {"AXBoundsForRange", "AXStringForRange", "AXAttributedStringForRange"})
        EXPECT_NE(focused->parameterizedAttribute(name, TextRange{0, 1}).error, AXError::success) << name;
    EXPECT_NE(focused->setAttribute("AXSelectedTextRange", TextRange{0, 0}), AXError::success);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    monitor.stop();
    program->stop();

    // Method calls to the field: "method call ... destination=NAME serial=N path=PATH;
    // interface=I; member=M".
    std::ifstream in(watched);
    const std::regex call(R"(^method call .* destination=(\S+) serial=\d+ path=([^;]+); interface=([^;]*); member=(\S+))");
    std::set<std::string> asked;
    int calls = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call) || m[1] != password->first || m[2] != password->second) continue;
        ++calls;
        asked.insert(std::string(m[3]) + "." + std::string(m[4]));
    }
    const std::set<std::string> allowed{"org.a11y.atspi.Accessible.GetRole", "org.a11y.atspi.Accessible.GetState",
                                        "org.a11y.atspi.Accessible.GetInterfaces"};
    std::string beyond;
    for (const std::string& a : asked)
        if (!allowed.count(a)) beyond += a + " ";
    EXPECT_GT(calls, 0) << "nothing was asked of the field: the watch saw none of it";
    EXPECT_EQ(beyond, "") << "the password field was asked more than its role and states";
}

// GTK 4 (GNOME Text Editor): nothing below the window says it is showing, no focus event comes when
// the window takes the focus, and character boxes come only in window coordinates.
TEST_F(EditorPlacement, GnomeTextEditorGhostTabAndCorrection) {
    // The command name, as the process table cuts it.
    findEditor("gnome-text-edit");
    coreDevices = true;
    startProgram();
    focusField();
    // The window's title follows the first line: a lead-in line keeps it still while the ghost's
    // line is measured.
    user->type("notes\n");
    ghostStartsAtTheCaretOnTheTypedLine("gnome-text-editor");
    user->key(XK_Return);
    tabInsertsTheNextWord();
    user->key(XK_Return);
    tabAppliesACorrection();
}

// A GTK 4 entry (gtk4-demo's undo demo) answers its text asked to the end with nothing and every
// character box with an error; its text by its length, its caret, its extents and its font read.
TEST_F(EditorPlacement, Gtk4EntryGhostTabAndCorrection) {
    findEditor("gtk4-demo");
    coreDevices = true;
    startProgram();
    focusField();
    ASSERT_EQ(stringAttribute(field, "AXRole"), "AXTextField");
    // Everything typed so far selected and deleted: the entry has one line.
    auto clear = [&] {
        if (ghostShown(1)) user->key(XK_Escape);
        controlKey(XK_a);
        user->key(XK_BackSpace);
        ASSERT_TRUE(waitFor([&] { return valueOf(field).empty(); }, 10, [&] { desktop->pumpEvents(); }))
            << "the entry was not cleared: " << focusDescription();
    };
    ghostStartsAtTheCaretOnTheTypedLine("gtk4-entry");
    clear();
    tabInsertsTheNextWord();
    clear();
    tabAppliesACorrection();
}

// Evolution's composer (WebKitGTK) with an account of its own that needs no setup and no network:
// the body is a section that says it is editable only in its text attributes, inside a pane and a
// document that the focus events name when the web process sends any. Often none reach the
// program, and the walk must find the page below GTK 3 fillers that say neither showing nor visible.
TEST_F(EditorPlacement, EvolutionComposerGhostTabAndCorrection) {
    const fs::path sources = sessionHome() / ".config" / "evolution" / "sources";
    fs::create_directories(sources);
    // An account that receives nothing, its identity and a transport, each a data source.
    auto source = [&](const std::string& name, const std::string& parent, const std::string& body) {
        std::ofstream(sources / ("velmarin-" + name + ".source"))
            << "[Data Source]\nDisplayName=test@example.invalid\nEnabled=true\nParent=" << parent << "\n\n" << body;
    };
    source("account", "", "[Mail Account]\nBackendName=none\nIdentityUid=velmarin-identity\nNeedsInitialSetup=false\n");
    source("identity", "velmarin-account",
           "[Mail Identity]\nAddress=test@example.invalid\nName=Test User\n\n"
           "[Mail Submission]\nTransportUid=velmarin-transport\n");
    source("transport", "velmarin-account", "[Mail Transport]\nBackendName=sendmail\n");
    // A mail address opens the composer alone, without the main window.
    launch({"evolution", "mailto:someone@example.invalid"});
    findEditor("evolution");
    coreDevices = true;
    startProgram();
    focusWindow(x, editor);
    const Rect frame = windowFrame(x, editor);
    // The body: below the address and subject fields and the toolbars.
    clickIntoField({frame.x + 300, frame.y + frame.height * 0.75}, [&](const ElementRef& f) {
        const auto r = frameOf(f);
        return r && r->y > frame.y + 150;
    });
    ghostStartsAtTheCaretOnTheTypedLine("evolution-1");
    // The plain-text body is drawn in the desktop's fixed-width font, which it names generically.
    ghostFontIsFixedWidth();
    ghostCharactersAreAsWideAsTheTyped();
    user->key(XK_Return);
    tabInsertsTheNextWord();
    user->key(XK_Return);
    tabAppliesACorrection();
}
