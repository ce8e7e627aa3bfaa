// A simulated app with one text field, a scripted proofreader and a grammar controller on a
// manual main queue, for the grammar controller's tests. The app's event handling adds what
// the plain simulated field lacks: clicks that place the caret, an undo history for Control-Z,
// and scriptable misbehaviour of typed input.
#pragma once

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "AppConfig/AppConfigStore.hpp"
#include "Grammar/GrammarChecker.hpp"
#include "GrammarController/GrammarController.hpp"
#include "InputKit/TextInjector.hpp"
#include "Platform/SimulatedDesktop.hpp"
#include "Platform/SimulatedEventPoster.hpp"
#include "Platform/SimulatedPanel.hpp"
#include "Platform/SimulatedText.hpp"
#include "Platform/VirtualKeys.hpp"
#include "Support/Defaults.hpp"
#include "Support/Log.hpp"
#include "Support/MainQueue.hpp"
#include "Support/Text.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <memory>

namespace corvel::testing {

// Answers from a table, either at once or when the test releases them.
class ScriptedCorrector final : public GrammarCorrector {
  public:
    struct Request {
        std::string sentence;
        std::optional<GrammarLanguage> language;
        Answer answer;
    };
    std::map<std::string, std::string> answers; // trimmed sentence -> corrected
    bool answerAtOnce = true;
    std::vector<std::string> asked;
    std::vector<std::optional<GrammarLanguage>> languages; // as asked, in order
    std::deque<Request> pending;

    void correct(const std::string& sentence, const std::optional<GrammarLanguage>& language,
                 Answer answer) override {
        asked.push_back(text::trimmed(sentence));
        languages.push_back(language);
        if (answerAtOnce) return answer(lookup(sentence));
        pending.push_back({sentence, language, std::move(answer)});
    }
    std::optional<std::string> lookup(const std::string& sentence) const {
        auto it = answers.find(text::trimmed(sentence));
        if (it == answers.end()) return std::nullopt;
        return it->second;
    }
    // Answers every waiting request from the table (or with nothing, when told so).
    void releaseAll(bool withNothing = false) {
        while (!pending.empty()) {
            auto r = std::move(pending.front());
            pending.pop_front();
            r.answer(withNothing ? std::nullopt : lookup(r.sentence));
        }
    }
};

// The other app's handling of our synthetic events.
class TestAppPoster final : public EventPoster {
  public:
    struct Behaviour {
        bool arrowsMoveCaret = true;  // false: the caret (and its offsets) never move
        bool clicksPlaceCaret = true; // a click puts the caret at the nearest character edge
        bool dropsLastTypedCharacter = false;
        int wholeTypings = 0;        // typed strings that come through whole before the dropping starts
        bool groupsUndo = true;      // typed input since the last other event is one undo step
        bool undoOvershoots = false; // one undo also removes the user's earlier typing
        bool undoWorks = true;       // false: undo presses change nothing
    };

    TestAppPoster(SimulatedDesktop& desktop, SimulatedDesktop::NodeRef field,
                  SimulatedDesktop::FieldSpec spec)
        : desktop_(desktop), field_(std::move(field)), spec_(std::move(spec)), inner_(&desktop) {
        last_ = desktop_.text(field_);
    }
    Behaviour behaviour;
    // Runs before the app handles a key (something else changing the field meanwhile).
    std::function<void(uint16_t keyCode)> beforeKey;
    int undoPresses = 0;
    int typedCharacters = 0;
    int deletePresses = 0;
    int clicks = 0;

    void postCharacter(char32_t scalar) override {
        sync(true);
        ++typedCharacters;
        pendingChars_ += text::fromScalar(scalar);
        inner_.postCharacter(scalar);
        last_ = desktop_.text(field_);
    }
    void postCharacters(std::u32string_view scalars) override {
        std::u32string s(scalars);
        if (behaviour.dropsLastTypedCharacter && typings_++ >= behaviour.wholeTypings && !s.empty())
            s.pop_back();
        for (char32_t c : s)
            postCharacter(c);
    }
    void postKey(uint16_t keyCode, uint64_t flags) override {
        if (beforeKey) {
            auto hook = beforeKey; // the hook may clear itself
            hook(keyCode);
        }
        if (keyCode == 6 && (flags & (modifier::control | modifier::command))) return undo();
        if ((keyCode == vk::leftArrow || keyCode == vk::rightArrow) && !behaviour.arrowsMoveCaret) return;
        sync(keyCode == vk::deleteBackward);
        if (keyCode == vk::deleteBackward) ++deletePresses;
        inner_.postKey(keyCode, flags);
        last_ = desktop_.text(field_);
    }
    void postMouse(MouseAction action, Point point) override {
        inner_.postMouse(action, point);
        if (action != MouseAction::leftUp || !behaviour.clicksPlaceCaret) return;
        ++clicks;
        const double charWidth = spec_.fontSize * 0.6;
        const double x0 = spec_.frame.x + 4;
        const int64_t length = static_cast<int64_t>(text::utf16Length(desktop_.text(field_)));
        const int64_t at = std::clamp<int64_t>(std::llround((point.x - x0) / charWidth), 0, length);
        desktop_.setSelection(field_, {at, 0});
    }
    std::optional<Point> mouseLocation() override { return inner_.mouseLocation(); }
    void warpMouse(Point point) override { inner_.warpMouse(point); }
    void pause(double seconds) override { desktop_.sleep(seconds); }

    // The user's own typing, which the app's undo history holds as one step before ours.
    void noteUserTyping(const std::string& before) {
        history_.push_back(before);
        last_ = desktop_.text(field_);
    }

  private:
    // Records a change made by anything since the last event (accessibility writes included) as
    // an undo step; typed input joins the step before it while the app groups undo.
    void sync(bool typing) {
        const std::string now = desktop_.text(field_);
        if (now != last_) {
            history_.push_back(last_);
            last_ = now;
            grouping_ = false;
        }
        if (typing && behaviour.groupsUndo && grouping_) return;
        if (typing) {
            history_.push_back(now);
            grouping_ = behaviour.groupsUndo;
        } else {
            grouping_ = false;
        }
    }
    void undo() {
        ++undoPresses;
        if (!behaviour.undoWorks) return;
        const std::string now = desktop_.text(field_);
        if (now != last_) {
            history_.push_back(last_);
            last_ = now;
        }
        // Drop steps that would not change anything.
        while (!history_.empty() && history_.back() == now)
            history_.pop_back();
        if (history_.empty()) return;
        std::string back = history_.back();
        history_.pop_back();
        if (behaviour.undoOvershoots && !history_.empty()) {
            back = history_.back();
            history_.pop_back();
        }
        desktop_.setText(field_, back);
        last_ = back;
        grouping_ = false;
    }

    SimulatedDesktop& desktop_;
    SimulatedDesktop::NodeRef field_;
    SimulatedDesktop::FieldSpec spec_;
    SimulatedEventPoster inner_;
    std::string last_;
    std::vector<std::string> history_;
    std::string pendingChars_;
    bool grouping_ = false;
    int typings_ = 0;
};

struct GrammarRig {
    static constexpr const char* appID = "org.example.Writer";

    SimulatedDesktop desktop;
    SimulatedDesktop::NodeRef app, window, field;
    SimulatedDesktop::FieldSpec spec;
    std::unique_ptr<TestAppPoster> poster;
    std::unique_ptr<TextInjector> injector;
    ManualMainQueue queue;
    MemoryDefaults defaults;
    AppConfigStore config{defaults};
    AccessibilityContext ax{desktop};
    SimulatedPanelFactory panels;
    SimulatedTextMeasurer measurer;
    SimulatedFontResolver fonts;
    std::shared_ptr<ScriptedCorrector> corrector = std::make_shared<ScriptedCorrector>();
    std::unique_ptr<GrammarController> controller;
    std::vector<GrammarController::FixMenu> menus;
    std::vector<std::string> notices;
    int applied = 0;
    uint64_t held = 0;
    std::function<uint64_t()> heldHook;

    GrammarRig(const std::string& text, GrammarLanguageServices languages, std::optional<int64_t> caret)
        : GrammarRig(text, caret, {}, std::nullopt, appID, "AXTextArea", std::move(languages)) {}

    explicit GrammarRig(const std::string& text, std::optional<int64_t> caret = std::nullopt,
                        SimulatedDesktop::FieldQuirks quirks = {},
                        std::optional<std::string> subrole = std::nullopt, std::string bundleID = appID,
                        std::string role = "AXTextArea", GrammarLanguageServices languages = {}) {
        desktop.setScreens({Screen{{0, 0, 1440, 900}}});
        app = desktop.addApp(4242, bundleID, "Writer");
        window = desktop.addWindow(app, {0, 0, 800, 600});
        spec.text = text;
        spec.caretUtf16 = caret;
        spec.quirks = quirks;
        spec.subrole = subrole;
        spec.role = role;
        spec.frame = {100, 100, 1200, 40};
        field = desktop.addTextField(window, spec);
        desktop.focus(field);
        poster = std::make_unique<TestAppPoster>(desktop, field, spec);
        injector = std::make_unique<TextInjector>(*poster);
        config.setGrammarEnabled(true);
        GrammarChecker checker(corrector, 0.75, 1.6, {});
        controller = std::make_unique<GrammarController>(
            GrammarController::Dependencies{desktop, ax, *injector, queue, config, checker, panels, measurer,
                                            fonts, [this] { return desktop.screens(); }, std::move(languages),
                                            [this] { return heldHook ? heldHook() : held; }});
        controller->onShowFixMenu = [this](const GrammarController::FixMenu& m) { menus.push_back(m); };
        controller->onUserNotice = [this](const std::string& m) { notices.push_back(m); };
        controller->onDidApplyFix = [this] { ++applied; };
    }

    std::string text() const { return desktop.text(field); }
    int64_t caret() const { return desktop.selection(field).location; }
    // A key the user typed (not one of ours).
    void key(uint16_t code = 0) { controller->handleActivity(code); }
    // Lets the check passes run: the 0.9 s and 2.4 s timers and anything they post.
    void settle(double seconds = 3) { queue.advance(seconds); }
};

inline bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

inline int countLines(const std::vector<std::string>& lines, const std::string& part) {
    int n = 0;
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

} // namespace corvel::testing
