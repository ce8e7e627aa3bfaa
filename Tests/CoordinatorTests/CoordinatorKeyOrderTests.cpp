// Keys the user presses while an accepted suggestion or correction is being typed, or before the
// coordinator got to the Tab that accepted it, and Tabs whose swallow decision and the ghost they
// find disagree: the field must end as what was accepted followed by what the user typed after.
#include "CoordinatorHarness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace corvel {
namespace {

using testing::Harness;

constexpr const char* kPrefix = "Thanks for your";
constexpr const char* kAnswer = " help with the report";

void typeToGhost(Harness& h) {
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    h.type(kPrefix);
    h.wait(0.5);
}

void typeToCorrection(Harness& h) {
    h.spelling->corrections["Thanks for teh "] = SpellCorrection{"the ", 4, "the", "teh"};
    h.type("Thanks for teh ");
    h.wait(0.5);
}

// Presses one key of the user's: a letter by its text, anything else by its key code.
void userKey(Harness& h, uint16_t code, const std::string& letter) {
    if (!letter.empty())
        h.tap.typeText(letter);
    else
        h.tap.press(code);
}

TEST(CoordinatorKeyOrder, KeysPressedDuringOrBeforeAnAcceptedTypingLandAfterIt) {
    struct Case {
        const char* name;
        bool correction;
        // The user's key comes after this many of our own key events (-1: right after the Tab,
        // before the main queue got to its report).
        int afterInjected;
        uint16_t code;
        std::string letter;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"letter between the correction's deletions", true, 1, 0, "x", "Thanks for the x"},
        {"Backspace between the correction's deletions", true, 2, vk::deleteBackward, "", "Thanks for the"},
        {"letter after the correction's last deletion", true, 3, 0, "x", "Thanks for the x"},
        {"letter inside the inserted word", false, 2, 0, "x", "Thanks for your helpx"},
        {"letter before the Tab's report ran", false, -1, 0, "x", "Thanks for your helpx"},
        {"letter before the correction's report ran", true, -1, 0, "x", "Thanks for the x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.correction)
            typeToCorrection(h);
        else
            typeToGhost(h);
        ASSERT_TRUE(h.ghost());
        int injected = 0;
        bool pressed = false;
        h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted&, size_t) {
            if (!pressed && ++injected == c.afterInjected) {
                pressed = true;
                userKey(h, c.code, c.letter);
            }
        };
        EXPECT_FALSE(h.tap.press(vk::tab));
        if (c.afterInjected < 0) userKey(h, c.code, c.letter);
        h.queue.runUntilIdle();
        h.wait(0.3);
        EXPECT_TRUE(c.afterInjected < 0 || pressed) << "the injection had fewer events than the case needs";
        EXPECT_EQ(h.fieldText(), c.expected);
        EXPECT_FALSE(h.tap.holdingUserKeys()) << "the keyboard is still held";
        EXPECT_EQ(h.tap.keptKeys(), 0u);
        h.poster.afterKeyPosted = nullptr;
    }
}

TEST(CoordinatorKeyOrder, ATabTheAppReceivedNeverAcceptsAGhostArmedAfterIt) {
    Harness h;
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.5);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    ASSERT_FALSE(h.ghost());
    // The model's answer is on the main queue when the Tab comes: no ghost yet, so the Tab passes
    // to the app, and its report runs after the answer armed the ghost.
    h.predictor->respond(0, std::string(kAnswer));
    EXPECT_TRUE(h.tap.press(vk::tab));
    h.queue.runUntilIdle();
    h.wait(0.3);
    EXPECT_EQ(h.fieldText(), kPrefix) << "the passed Tab typed the ghost as well";
    EXPECT_FALSE(h.tap.holdingUserKeys());
}

TEST(CoordinatorKeyOrder, ASwallowedTabWhoseGhostWentAwayReachesTheApp) {
    Harness h;
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    // Swallowed while the ghost showed; the ghost is gone (another app came to the front and
    // back) before the report runs.
    EXPECT_FALSE(h.tap.press(vk::tab));
    h.coordinator->handleAppActivated();
    ASSERT_FALSE(h.coordinator->hasActiveGhost());
    h.queue.runUntilIdle();
    h.wait(0.3);
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + "\t") << "the swallowed Tab was lost";
    EXPECT_FALSE(h.tap.holdingUserKeys());
}

// The editor stops answering while its ghost is shown, and the acceptance's read of the field is
// given up. A stopped editor gets the Tab at once, unaccepted. A busy one (it answers late) gets
// the word, on the read the ghost came from: any key or click would have taken the ghost away. A
// ghost that typing carried on has no such read, and its Tab goes to the app as well.
TEST(CoordinatorKeyOrder, ATabOnAFieldThatDoesNotAnswerInTimeAcceptsOnlyInABusyApp) {
    struct Case {
        const char* name;
        bool stopped;
        std::string typedOnTheGhost;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"stopped", true, "", std::string(kPrefix) + "\t"},
        {"busy", false, "", std::string(kPrefix) + " help"},
        {"busy, the ghost carried on by typing", false, " ", std::string(kPrefix) + " \t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        typeToGhost(h);
        ASSERT_TRUE(h.ghost());
        if (!c.typedOnTheGhost.empty()) {
            h.tap.typeText(c.typedOnTheGhost);
            h.queue.runUntilIdle();
            ASSERT_TRUE(h.ghost()) << "typing did not carry the ghost on";
        }
        h.desktop.setStopped(h.app, c.stopped);
        h.desktop.setAnswering(h.app, false);
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        EXPECT_FALSE(h.tap.holdingUserKeys());
        h.desktop.setStopped(h.app, false);
        h.desktop.setAnswering(h.app, true);
        h.wait(3);
        EXPECT_EQ(h.fieldText(), c.expected);
    }
}

// A busy app may leave part of the Tab's read unanswered (the field's box, as LibreOffice does under
// load) and still give its text and caret: the word is accepted, not a Tab typed into the field.
TEST(CoordinatorKeyOrder, ATabOnAFieldThatAnswersOnlyInPartAcceptsTheWord) {
    Harness h;
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    const uint64_t unanswered = h.desktop.unansweredCalls();
    h.desktop.setAttributeUnanswered(h.field, "AXFrame", true);
    EXPECT_FALSE(h.tap.press(vk::tab));
    h.queue.runUntilIdle();
    h.wait(0.3);
    EXPECT_GT(h.desktop.unansweredCalls(), unanswered) << "the Tab's read asked nothing that went unanswered";
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help");
    EXPECT_FALSE(h.tap.holdingUserKeys());
}

// An app that lets the pass's read go unanswered (busy for a moment, or for seconds at its start on
// a loaded machine) gets its ghost once it answers again, without another key; an app that never
// answers is asked a bounded number of times.
TEST(CoordinatorKeyOrder, APassTheAppDidNotAnswerInTimeRunsAgainOnceItAnswers) {
    struct Case {
        const char* name;
        std::optional<double> answersAfter; // seconds of silence; none: never again
    };
    for (const Case& c : {Case{"busy for a moment", 0.5}, Case{"busy for five seconds", 5.0},
                          Case{"never answers", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.predictor->scripts[kPrefix] = {kAnswer, {}};
        h.desktop.setAnswering(h.app, false);
        h.type(kPrefix);
        h.wait(c.answersAfter.value_or(0.5));
        ASSERT_FALSE(h.ghost());
        h.desktop.setAnswering(h.app, c.answersAfter.has_value());
        h.wait(1.5);
        EXPECT_EQ(h.ghost().has_value(), c.answersAfter.has_value());
        // The retries end: a while later nobody asks the app anything more.
        h.wait(10);
        const uint64_t unanswered = h.desktop.unansweredCalls();
        h.wait(10);
        EXPECT_EQ(h.desktop.unansweredCalls(), unanswered) << "asked again and again";
    }
}

// An editor busy under load answers each call later than a key may wait (but answers): the pass,
// which no key waits for while no ghost is up, waits for it and shows its ghost. It waits for one
// call no longer than the call allows, and for each read no longer than its stretch: an editor
// slower than that gets no ghost from this pass, nor does a stopped one, which is not waited for.
TEST(CoordinatorKeyOrder, AnEditorThatAnswersLateStillGetsItsGhostUnlessStoppedOrTooSlow) {
    struct Case {
        const char* name;
        double lateBy;
        bool stopped;
        bool ghost;
    };
    const std::vector<Case> cases{
        {"answers each call 0.05 s late", 0.05, false, true},
        {"answers each call 0.06 s late", 0.06, false, true},
        {"answers each call 0.15 s late: the read outlasts its stretch", 0.15, false, false},
        {"answers each call 0.3 s late: past one call's patience", 0.3, false, false},
        {"stopped", 0.05, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.predictor->scripts[kPrefix] = {kAnswer, {}};
        h.desktop.setAnswerDelay(h.app, c.lateBy);
        h.desktop.setStopped(h.app, c.stopped);
        h.type(kPrefix);
        // The desktop's clock holds the time its calls waited: the pass's read, after the short
        // calls of the keys.
        const double startedAt = h.desktop.now();
        h.wait(0.5);
        EXPECT_EQ(h.ghost().has_value(), c.ghost);
        const double waited = h.desktop.now() - startedAt;
        // Each read that waits (the pass's, and the one that places its answer) waits no longer
        // than its stretch and the call that outlasts it.
        EXPECT_LE(h.desktop.longestPatientStretch(),
                  SimulatedDesktop::patientStretchSeconds + SimulatedDesktop::patientCallBound);
        EXPECT_LE(waited, 2 * (SimulatedDesktop::patientStretchSeconds + SimulatedDesktop::patientCallBound));
        if (c.stopped) {
            EXPECT_LT(waited, SimulatedDesktop::patientCallBound) << "waited for it";
        }
    }
}

// An editor that kept a read waiting while a ghost was up (a key may wait then, and the read is
// given up) is passed over by such reads for a second; the pass after the next key, which no key
// waits for, still asks it, and shows the ghost the editor answers for.
TEST(CoordinatorKeyOrder, AnEditorPassedOverForALateReadIsStillAskedByTheNextKeysPass) {
    Harness h;
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    // Busy for a moment: the carried ghost's reads go unanswered.
    h.desktop.setAnswerDelay(h.app, 0.1);
    const uint64_t unanswered = h.desktop.unansweredCalls();
    h.type(" ");
    h.wait(0.3);
    ASSERT_GT(h.desktop.unansweredCalls(), unanswered) << "the editor was never found late";
    // It answers at once again, within the second it is passed over for.
    h.desktop.setAnswerDelay(h.app, 0);
    h.predictor->scripts[std::string(kPrefix) + " x"] = {std::string(" marks the spot"), {}};
    h.type("x");
    h.wait(0.4);
    EXPECT_EQ(h.ghost(), " marks the spot");
}

// The model's answer comes while the app is busy: the read that would place it goes unanswered,
// and the pass runs again once the app answers, without another key.
TEST(CoordinatorKeyOrder, AnAnswerWhoseReadTheAppDidNotAnswerIsAskedForAgain) {
    Harness h;
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.5);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    h.desktop.setAnswering(h.app, false);
    h.predictor->respond(0, kAnswer);
    h.wait(0.2);
    EXPECT_FALSE(h.ghost());
    h.desktop.setAnswering(h.app, true);
    h.wait(1.5);
    ASSERT_EQ(h.predictor->requests.size(), 2u) << "the pass was not run again";
    h.predictor->respond(1, kAnswer);
    h.wait(0.2);
    EXPECT_TRUE(h.ghost());
}

// An editor that drops one of the correction's keys (as LibreOffice does under load) and is too busy
// to answer for a moment, at the Tab or right after the typing: the field still ends up holding
// exactly the correction, put right once the app answers again.
TEST(CoordinatorKeyOrder, ACorrectionInABusyEditorThatDroppedAKeyIsPutRight) {
    for (const bool busyAtTheTab : {true, false}) {
        SCOPED_TRACE(busyAtTheTab ? "busy at the Tab" : "busy after the typing");
        Harness h;
        typeToCorrection(h);
        ASSERT_EQ(h.ghost(), "the");
        h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted& p, size_t) {
            if (p.kind != SimulatedEventPoster::Posted::Kind::character) return;
            if (p.scalar == U'h') {
                const TextRange caret = h.desktop.selection(h.field);
                h.desktop.editAsTyping(h.field, TextRange{caret.location - 1, 1}, "");
            }
            if (p.scalar == U' ' && !busyAtTheTab) h.desktop.setUnansweringFor(h.app, 0.5);
        };
        if (busyAtTheTab) h.desktop.setUnansweringFor(h.app, 0.5);
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        EXPECT_FALSE(h.tap.holdingUserKeys());
        // The editor's moment passes; it is asked again a little later.
        h.desktop.advance(0.5);
        h.wait(1.5);
        h.poster.afterKeyPosted = nullptr;
        EXPECT_EQ(h.fieldText(), "Thanks for the ");
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
}

// An editor busy with the keys of the accepted word (one that takes a while over each key) does not
// answer the read-back, and is not asked again for a second: the keys typed after the Tab go on to
// it at once rather than after that second, and the word is checked once the editor answers,
// put right where its keys were missed, with the user's keys after it kept as they are.
TEST(CoordinatorKeyOrder, KeysTypedAfterATabReachABusyEditorAtOnceAndTheWordIsCheckedLater) {
    struct Case {
        const char* name;
        bool dropsAKeyOfTheWord;
        std::string typed;
        std::string whileBusy;
    };
    const std::vector<Case> cases{
        {"the editor took every key", false, "x", "Thanks for your helpx"},
        {"the editor dropped a key of the word", true, "xy", "Thanks for your hlpxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        typeToGhost(h);
        ASSERT_TRUE(h.ghost());
        std::optional<double> pressedAt;
        h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted& p, size_t) {
            if (p.kind != SimulatedEventPoster::Posted::Kind::character) return;
            if (c.dropsAKeyOfTheWord && p.scalar == U'e') {
                const TextRange caret = h.desktop.selection(h.field);
                h.desktop.editAsTyping(h.field, TextRange{caret.location - 1, 1}, "");
            }
            if (p.scalar == U'p') {
                h.desktop.setAnswering(h.app, false);
                h.tap.typeText(c.typed);
                pressedAt = h.desktop.now();
            }
        };
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        h.poster.afterKeyPosted = nullptr;
        ASSERT_TRUE(pressedAt);
        EXPECT_FALSE(h.tap.holdingUserKeys());
        EXPECT_LT(h.desktop.now() - *pressedAt, 0.3) << "the keys were held while the editor was busy";
        EXPECT_EQ(h.fieldText(), c.whileBusy);
        h.desktop.setAnswering(h.app, true);
        h.wait(3);
        EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help" + c.typed);
    }
}

// Tab Tab in a busy editor: the second Tab, kept behind the first word, accepts the rest as soon as
// the keys go on, though the editor cannot be read, and both are checked together later.
TEST(CoordinatorKeyOrder, TabTabInABusyEditorTakesBothWords) {
    Harness h;
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted& p, size_t) {
        if (p.kind != SimulatedEventPoster::Posted::Kind::character || p.scalar != U'p') return;
        h.poster.afterKeyPosted = nullptr;
        h.desktop.setAnswering(h.app, false);
        h.tap.press(vk::tab);
    };
    EXPECT_FALSE(h.tap.press(vk::tab));
    h.queue.runUntilIdle();
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help with");
    h.desktop.setAnswering(h.app, true);
    h.wait(3);
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help with");
    const auto& keys = h.tap.deliveredKeys();
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const KeyEvent& k) { return k.keyCode == vk::tab; }), 0)
        << "a Tab reached the editor";
}

// The key source of the harness, telling the test when the first hold of the user's keys ends
// (the accepted word has been typed and read back, the keys kept behind it are let go).
class HoldWatchingKeySource final : public CoordinatorKeySource {
  public:
    HoldWatchingKeySource(std::shared_ptr<CoordinatorKeySource> inner, std::function<void()> onFirstRelease)
        : inner_(std::move(inner)), onFirstRelease_(std::move(onFirstRelease)) {}
    void install(ConsumeKey consume, ConsumeRightClick rightClick, KeyDown keyDown) override {
        inner_->install(std::move(consume), std::move(rightClick), std::move(keyDown));
    }
    bool start() override { return inner_->start(); }
    void holdUserKeys(bool hold) override {
        if (!hold && onFirstRelease_) std::exchange(onFirstRelease_, nullptr)();
        inner_->holdUserKeys(hold);
    }
    uint64_t lapsedHolds() const override { return inner_->lapsedHolds(); }
    bool focusMovedDuringHold() override { return inner_->focusMovedDuringHold(); }

  private:
    std::shared_ptr<CoordinatorKeySource> inner_;
    std::function<void()> onFirstRelease_;
};

// Tab Tab where the editor takes the first word in time and is busy by the second Tab: the second
// accepts the rest on the field as the first word left it (any key or click would have taken the
// rest away), as a first Tab does on its ghost's read, instead of typing a tab into the editor.
TEST(CoordinatorKeyOrder, TabTabInAnEditorBusyOnlyByTheSecondTabTakesBothWords) {
    std::function<void()> becomeBusy;
    Harness h({}, Harness::appID, nullptr, nullptr, nullptr, false, nullptr, [&](PredictionCoordinator::Dependencies& d) {
        d.keySource = std::make_shared<HoldWatchingKeySource>(d.keySource, [&] { becomeBusy(); });
    });
    becomeBusy = [&] { h.desktop.setAnswering(h.app, false); };
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted& p, size_t) {
        if (p.kind != SimulatedEventPoster::Posted::Kind::character || p.scalar != U'p') return;
        h.poster.afterKeyPosted = nullptr;
        h.tap.press(vk::tab);
    };
    EXPECT_FALSE(h.tap.press(vk::tab));
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.tap.holdingUserKeys());
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help with");
    h.desktop.setAnswering(h.app, true);
    h.wait(3);
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + " help with");
    const auto& keys = h.tap.deliveredKeys();
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](const KeyEvent& k) { return k.keyCode == vk::tab; }), 0)
        << "a Tab reached the editor";
}

// A key of the user's that reaches the field while the accepted text is typed (from a keyboard the
// hold does not cover) is the user's text: when the field then differs from what was accepted, it
// is not rewritten over that key. A field that only missed some of the accepted keys is still put right.
TEST(CoordinatorKeyOrder, ARepairNeverRewritesAKeyOfTheUsersThatReachedTheField) {
    struct Case {
        const char* name;
        bool correction;
        char32_t after;        // the user's letter lands right after this one of ours (0: none)
        char32_t dropped;      // the editor drops this one of ours (0: none)
        bool dropsADeletion;   // the editor drops the correction's first deletion
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a letter among the word's keys", false, U'h', 0, false, "Thanks for your hxelp"},
        {"a letter among the word's keys, one of them dropped", false, U'e', U'l', false, "Thanks for your hexp"},
        {"a letter among the whole suggestion's keys", false, U'w', 0, false, "Thanks for your help wxith the report"},
        {"only a key of the word dropped", false, 0, U'l', false, "Thanks for your help"},
        {"only a deletion of the correction dropped", true, 0, 0, true, "Thanks for the "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const bool whole = c.after == U'w';
        if (whole) h.config.setDoubleTabAcceptsWholeSuggestion(true);
        if (c.correction)
            typeToCorrection(h);
        else
            typeToGhost(h);
        ASSERT_TRUE(h.ghost());
        bool deletionDropped = false;
        char32_t dropLeft = c.dropped, afterLeft = c.after;
        h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted& p, size_t) {
            if (c.dropsADeletion && !deletionDropped && p.kind == SimulatedEventPoster::Posted::Kind::key &&
                p.keyCode == vk::deleteBackward) {
                deletionDropped = true;
                h.desktop.typeText(h.field, " "); // what it deleted stays
                return;
            }
            if (p.kind != SimulatedEventPoster::Posted::Kind::character) return;
            if (dropLeft && p.scalar == dropLeft) {
                const TextRange caret = h.desktop.selection(h.field);
                h.desktop.editAsTyping(h.field, TextRange{caret.location - 1, 1}, "");
                dropLeft = 0;
            }
            if (afterLeft && p.scalar == afterLeft) {
                h.desktop.typeText(h.field, "x");
                afterLeft = 0;
            }
        };
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        if (whole) {
            h.wait(0.1);
            EXPECT_FALSE(h.tap.press(vk::tab));
            h.queue.runUntilIdle();
        }
        h.wait(0.5);
        h.poster.afterKeyPosted = nullptr;
        EXPECT_EQ(h.fieldText(), c.expected);
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
}

// A web engine under load tells of typed text before it has laid it out: its boxes are empty for a
// while. The ghost comes once they are there, without another key.
TEST(CoordinatorKeyOrder, APassThatFoundNoCaretBoxYetRunsAgainShortly) {
    SimulatedDesktop::FieldSpec spec;
    auto laidOutAt = std::make_shared<double>(std::numeric_limits<double>::infinity());
    spec.quirks.boundsOverride = [laidOutAt](TextRange, Rect laidOut) -> std::optional<Rect> {
        return *laidOutAt <= 0 ? std::optional<Rect>(laidOut) : std::optional<Rect>(Rect{0, 0, 0, 0});
    };
    Harness h(spec);
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    h.type(kPrefix);
    h.wait(0.5);
    ASSERT_FALSE(h.ghost());
    *laidOutAt = 0;
    h.wait(0.5);
    EXPECT_TRUE(h.ghost());
}

TEST(CoordinatorKeyOrder, ATabWhoseHoldRanOutBeforeItsReportTypesNothing) {
    Harness h;
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    // The Tab is swallowed and its hold begins; the main queue is busy, the user types on, and the
    // hold's bound lets the typed key go to the app before the Tab's report runs.
    EXPECT_FALSE(h.tap.press(vk::tab));
    EXPECT_EQ(h.tap.typeText("x"), 0);
    h.tap.lapseHold();
    h.queue.runUntilIdle();
    h.wait(0.3);
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + "x") << "the accepted word came after the keys typed behind it";
    EXPECT_FALSE(h.tap.holdingUserKeys());
}

TEST(CoordinatorKeyOrder, ATabWhoseWindowLostTheFocusBeforeItsReportTypesNothing) {
    for (bool correction : {false, true}) {
        SCOPED_TRACE(correction ? "correction" : "prediction");
        Harness h;
        if (correction) {
            h.spelling->corrections["Thanks for teh "] = SpellCorrection{"the ", 4, "the", "teh"};
            h.type("Thanks for teh ");
            h.wait(0.5);
        } else {
            typeToGhost(h);
        }
        ASSERT_TRUE(h.ghost());
        const std::string before = h.fieldText();
        size_t notTyped = 0;
        h.monitor.onKeysNotDelivered = [&](size_t count, const std::string&) { notTyped += count; };
        // The user turns to another window before the main queue gets to the Tab: whatever the Tab
        // would type would land there. A key typed behind it is kept for the window left behind.
        EXPECT_FALSE(h.tap.press(vk::tab));
        EXPECT_EQ(h.tap.typeText("x"), 0);
        h.tap.moveFocusDuringHold();
        h.queue.runUntilIdle();
        h.wait(0.3);
        EXPECT_EQ(h.fieldText(), before);
        EXPECT_EQ(notTyped, 2u) << "the user is not told of every key that was not typed (the Tab and the key)";
        EXPECT_FALSE(h.coordinator->hasActiveGhost());
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
}

TEST(CoordinatorKeyOrder, TabTabOnACorrectionReplacesCleanlyThenPassesTheSecondTab) {
    // The second Tab comes while the replacement's deletions are being typed: it waits, and
    // reaches the app after the replacement (nothing is shown then to accept).
    Harness h;
    typeToCorrection(h);
    ASSERT_EQ(h.ghost(), "the");
    int injected = 0;
    h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted&, size_t) {
        if (++injected == 2) h.tap.press(vk::tab);
    };
    EXPECT_FALSE(h.tap.press(vk::tab));
    h.queue.runUntilIdle();
    h.wait(0.3);
    h.poster.afterKeyPosted = nullptr;
    EXPECT_EQ(h.fieldText(), "Thanks for the ");
    // The second Tab was handed to the app after the replacement, not in the middle of it.
    const auto& keys = h.tap.deliveredKeys();
    auto lastDelete = std::find_if(keys.rbegin(), keys.rend(),
                                   [](const KeyEvent& k) { return k.keyCode == vk::deleteBackward; });
    auto userTab = std::find_if(keys.begin(), keys.end(),
                                [](const KeyEvent& k) { return k.keyCode == vk::tab && !k.injected; });
    ASSERT_NE(userTab, keys.end()) << "the second Tab never reached the app";
    EXPECT_GT(userTab - keys.begin(), keys.rend() - lastDelete - 1) << "the Tab landed among the deletions";
}

TEST(CoordinatorKeyOrder, WithDoubleTabOnTheSecondTabAfterOneThatTookEverythingTypesNothing) {
    // A correction, a snippet and a one-word ghost are typed whole by the first Tab; the second
    // Tab of the double Tab has nothing left to take, and must not reach the app either.
    struct Case {
        const char* name;
        std::function<void(Harness&)> arm;
        std::string accepted;
        double secondTabAfter; // seconds after the first Tab; negative: while it is being typed
        std::string between;   // a letter typed between the two Tabs
        bool secondTabReachesTheApp;
    };
    auto correction = [](Harness& h) { typeToCorrection(h); };
    auto snippet = [](Harness& h) {
        Snippet s;
        s.trigger = ";sig";
        s.expansion = "Best regards";
        h.snippets.add(s);
        h.type("Hello ;sig");
        h.wait(0.5);
    };
    auto oneWord = [](Harness& h) {
        h.predictor->scripts[kPrefix] = {std::string(" help"), {}};
        h.type(kPrefix);
        h.wait(0.5);
    };
    const std::vector<Case> cases{
        {"correction, second Tab 0.1 s later", correction, "Thanks for the ", 0.1, "", false},
        {"correction, second Tab among its deletions", correction, "Thanks for the ", -1, "", false},
        {"snippet", snippet, "Hello Best regards", 0.1, "", false},
        {"one-word ghost", oneWord, "Thanks for your help", 0.1, "", false},
        {"second Tab after the window", correction, "Thanks for the ", 0.3, "", true},
        {"a letter between the Tabs", correction, "Thanks for the x", 0.05, "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.config.setDoubleTabAcceptsWholeSuggestion(true);
        c.arm(h);
        ASSERT_TRUE(h.ghost());
        int injected = 0;
        if (c.secondTabAfter < 0)
            h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted&, size_t) {
                if (++injected == 2) h.tap.press(vk::tab);
            };
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        h.poster.afterKeyPosted = nullptr;
        if (c.secondTabAfter >= 0) {
            if (!c.between.empty()) h.tap.typeText(c.between);
            h.wait(c.secondTabAfter);
            EXPECT_EQ(h.tap.press(vk::tab), c.secondTabReachesTheApp);
        }
        h.queue.runUntilIdle();
        h.wait(0.3);
        // (A Tab that reaches the simulated app types nothing there: the press answers whether it did.)
        EXPECT_EQ(h.fieldText(), c.accepted);
        const auto& keys = h.tap.deliveredKeys();
        EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                                [](const KeyEvent& k) { return k.keyCode == vk::tab && !k.injected; }),
                  c.secondTabReachesTheApp ? 1 : 0);
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
}

} // namespace
} // namespace corvel

namespace corvel {
namespace {

TEST(CoordinatorKeyOrder, ModifierPressesLeaveTheSentenceAndTheGhostAlone) {
    // On X11 the Shift before a capital letter arrives as a key of its own.
    for (uint16_t modifierKey : {vk::shift, vk::rightShift, vk::control, vk::option, vk::capsLock}) {
        SCOPED_TRACE(modifierKey);
        Harness h;
        typeToGhost(h);
        ASSERT_TRUE(h.ghost());
        const int resets = h.tracker->resets;
        const size_t appended = h.tracker->appended.size();
        h.press(modifierKey);
        EXPECT_EQ(h.tracker->resets, resets) << "the sentence tracker forgot the sentence";
        EXPECT_EQ(h.tracker->appended.size(), appended);
        EXPECT_EQ(h.ghost(), kAnswer);
    }
}

} // namespace
} // namespace corvel

namespace corvel {
namespace {

TEST(CoordinatorKeyOrder, AnEditorsOwnClosersAfterAnAcceptedTextAreTakenOutAgain) {
    // Editors that close brackets and quotes themselves put a closer after the caret for every
    // opener typed; the field must hold what was accepted, and nothing the editor added.
    struct Case {
        const char* name;
        bool closesPairs;
        std::string typed; // with a snippet ";py" or, when it ends in "don", a ghost of "'t know"
        std::string textAfterCaret;
        std::string expected;
    };
    // A document long enough to be read only near its caret: the text read after the caret ends
    // a fixed distance from it.
    std::string longText;
    while (longText.size() < 40000) longText += "\nA line of the rest of a long document.";
    const std::vector<Case> cases{
        {"snippet with brackets and quotes", true, "Run ;py", "", "Run print(\"hello\")"},
        {"snippet in a long document", true, "Run ;py", longText, "Run print(\"hello\")" + longText},
        {"snippet with a line after the caret", true, "Run ;py", "\nnext", "Run print(\"hello\")\nnext"},
        {"suggestion with an apostrophe", true, "I don", "", "I don't"},
        {"an editor that closes nothing", false, "Run ;py", "", "Run print(\"hello\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.textAfterCaret;
        spec.caretUtf16 = 0;
        spec.quirks.closesPairs = c.closesPairs;
        Harness h(spec);
        Snippet snippet;
        snippet.trigger = ";py";
        snippet.expansion = "print(\"hello\")";
        h.snippets.add(snippet);
        h.predictor->scripts["I don"] = {std::string("'t know"), {}};
        LogCapture log;
        h.type(c.typed);
        h.wait(0.5);
        ASSERT_TRUE(h.ghost());
        EXPECT_FALSE(h.tap.press(vk::tab));
        h.queue.runUntilIdle();
        h.wait(0.3);
        EXPECT_EQ(h.fieldText(), c.expected);
        EXPECT_EQ(testing::logged(log, "closing characters the editor added"), c.closesPairs);
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
}

} // namespace
} // namespace corvel
