// Applying grammar fixes over a simulated field whose app misbehaves in the ways real apps do:
// one table of quirks with the final text, the method that acted, the caret, and the log; then
// fix-all's order and caret, the wait for released modifiers, and one fix at a time.
#include "GrammarTestRig.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using namespace corvel::testing;

namespace {

struct LadderCase {
    std::string name;
    std::string text;
    int64_t caret;
    std::string sentence; // the sentence as the proofreader sees it, and its correction
    std::string corrected;
    SimulatedDesktop::FieldQuirks quirks;
    TestAppPoster::Behaviour behaviour;
    bool viaMenu = false;
    std::string expectedText = {};
    std::optional<int64_t> expectedCaret = {};
    bool applied = true;
    std::vector<std::string> lines = {};  // log lines that must appear
    std::vector<std::string> absent = {}; // log lines that must not
    std::function<void(GrammarRig&)> setUp = {};
    std::function<void(GrammarRig&, const std::vector<std::string>&)> also = {};
};

SimulatedDesktop::FieldQuirks refusing() {
    SimulatedDesktop::FieldQuirks q;
    q.refuseWrites = true;
    return q;
}

} // namespace

TEST(GrammarFixLadder, AppQuirksTable) {
    const std::string s = "I has a cat.";
    const std::string fixed = "I have a cat.";
    const std::string app = GrammarRig::appID;
    std::vector<LadderCase> cases;
    {
        LadderCase c{"honours the accessibility write", s, 12, s, fixed, {}, {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.absent = {"AX write ignored"};
        c.also = [](GrammarRig& r, const auto&) {
            r.queue.advance(0.4);
            EXPECT_TRUE(std::count(r.corrector->asked.begin(), r.corrector->asked.end(), "I have a cat.") ==
                        1)
                << "the field is proofread again shortly after the fix";
        };
        cases.push_back(c);
    }
    {
        SimulatedDesktop::FieldQuirks q;
        q.ignoreWrites = true;
        LadderCase c{"accepts writes and changes nothing", s, 12, s, fixed, q, {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.lines = {"AX write ignored",
                   app + " accepts a range replacement and does nothing — not asking it again",
                   app + " accepts find-and-replace and does nothing",
                   "span replaced by key from a caret seen on screen"};
        c.also = [app](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->replaceRangeIgnored().contains(app));
            EXPECT_TRUE(r.controller->findAndReplaceIgnored().contains(app));
            EXPECT_EQ(r.controller->cachedCaretProbe(app), true)
                << "a caret at the end is probed leftwards first";
            EXPECT_EQ(r.poster->deletePresses, 3);
        };
        cases.push_back(c);
    }
    {
        // A page in a frame of another origin in Firefox: the fix is typed once the span is gone.
        SimulatedDesktop::FieldQuirks q;
        q.ignoreWrites = true;
        q.fastBackspaceDropShare = 0.6;
        LadderCase c{"ignores writes and drops fast Backspaces", s, 12, s, fixed, q, {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.lines = {"span replaced by key from a caret seen on screen"};
        c.absent = {"undo"};
        c.also = [](GrammarRig& r, const auto&) {
            EXPECT_GT(r.desktop.droppedKeys(r.field), 0) << "the field dropped no Backspace";
            EXPECT_EQ(r.poster->deletePresses, 3 + r.desktop.droppedKeys(r.field));
        };
        cases.push_back(c);
    }
    {
        LadderCase c{"refuses every write", s, 12, s, fixed, refusing(), {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.lines = {app + " doesn't implement find-and-replace — not asking it again",
                   "span replaced by key from a caret seen on screen"};
        cases.push_back(c);
    }
    {
        TestAppPoster::Behaviour b;
        b.arrowsMoveCaret = false;
        b.clicksPlaceCaret = false;
        LadderCase c{"frozen caret offsets", s, 12, s, fixed, refusing(), b};
        c.expectedText = s;
        c.applied = false;
        c.lines = {"offsets don't track the caret",
                   app + " can't be edited safely — leaving the mistake underlined"};
        c.also = [app](GrammarRig& r, const auto&) {
            EXPECT_EQ(r.poster->typedCharacters, 0);
            EXPECT_EQ(r.poster->deletePresses, 0);
            EXPECT_EQ(r.controller->activeEdits().size(), 1u) << "the mistake stays underlined";
            EXPECT_EQ(r.controller->cachedCaretProbe(app), false);
        };
        cases.push_back(c);
    }
    {
        // Regression: a typed fix that reads back wrong used to be counted as applied and left.
        TestAppPoster::Behaviour b;
        b.dropsLastTypedCharacter = true;
        LadderCase c{"typing misapplied by the app", s, 12, s, fixed, refusing(), b};
        c.expectedText = s;
        c.applied = false;
        c.lines = {"text doesn't read back as the fix (selected by keys)",
                   app + " doesn't really do what it reports for keys",
                   "text restored by undo after 1 press(es)"};
        c.also = [app](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->isUntrusted(GrammarController::SelectionMethod::keys, app));
            EXPECT_EQ(r.controller->activeEdits().size(), 1u);
        };
        cases.push_back(c);
    }
    {
        SimulatedDesktop::FieldQuirks q;
        q.applyWritesAfterReads = 12;
        LadderCase c{"value lags behind the write", s, 12, s, fixed, q, {}};
        c.expectedText = fixed; // applied once, not twice
        cases.push_back(c);
    }
    {
        // Regression: a write that deletes instead of replacing must not stay in the text.
        SimulatedDesktop::FieldQuirks q;
        q.deleteInsteadOfReplace = true;
        LadderCase c{"replacement deletes the span only", s, 12, s, fixed, q, {}};
        c.expectedText = s;
        c.applied = false;
        c.lines = {"the accessibility write left the wrong text", "text restored by undo after 1 press(es)"};
        cases.push_back(c);
    }
    {
        auto q = refusing();
        q.bounds = SimulatedDesktop::BoundsQuirk::missing;
        LadderCase c{"no rectangles: the caret is walked", s, 12, s, fixed, q, {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.lines = {"rect=none", "afterLeft=11/?",
                   "caret walked from=12 to=5 in 7 steps (caret read from range)",
                   "span replaced by key from a verified caret"};
        cases.push_back(c);
    }
    {
        // Regression: undo kept pressing after the app's history went past the text before.
        TestAppPoster::Behaviour b;
        b.dropsLastTypedCharacter = true;
        b.undoOvershoots = true;
        LadderCase c{"undo groups past the fix", s, 12, s, fixed, refusing(), b};
        c.expectedText = "I has a ca";
        c.applied = false;
        c.lines = {"UNDO STOPPED in " + app};
        c.setUp = [](GrammarRig& r) { r.poster->noteUserTyping("I has a ca"); };
        c.also = [](GrammarRig& r, const auto&) {
            EXPECT_EQ(r.poster->undoPresses, 1);
            ASSERT_EQ(r.notices.size(), 1u) << "a failed undo is shown to the user";
            EXPECT_TRUE(r.controller->hud().isVisible());
        };
        cases.push_back(c);
    }
    {
        // Regression: an undo that never restored the text was only logged.
        TestAppPoster::Behaviour b;
        b.dropsLastTypedCharacter = true;
        b.undoWorks = false;
        LadderCase c{"undo does nothing", s, 12, s, fixed, refusing(), b};
        c.expectedText = "I hav a cat.";
        c.applied = false;
        c.lines = {"UNDO FAILED in " + app + " — the field doesn't read back as it was before the fix"};
        c.also = [](GrammarRig& r, const auto&) {
            EXPECT_EQ(r.poster->undoPresses, 3);
            ASSERT_EQ(r.notices.size(), 1u) << "a failed undo is shown to the user";
            EXPECT_TRUE(r.controller->hud().isVisible());
            EXPECT_NE(r.controller->hud().labelText().find("could not be undone"), std::string::npos);
        };
        cases.push_back(c);
    }
    {
        auto q = refusing();
        q.bounds = SimulatedDesktop::BoundsQuirk::missing;
        const std::string e = "\U0001F600 I has a cat.";
        LadderCase c{"retyped from the end", e, 0, e, "\U0001F600 I have a cat.", q, {}};
        c.expectedText = "\U0001F600 I have a cat.";
        c.expectedCaret = 0;
        c.lines = {"span isn't reachable by key",
                   "retyping from the end — deleting 10 back to the span, retyping 11 (of 15)",
                   "span replaced by retyping from the end (confirmed after"};
        cases.push_back(c);
    }
    {
        // Regression: retyping the tail would have flattened an embedded object into nothing.
        auto q = refusing();
        q.bounds = SimulatedDesktop::BoundsQuirk::missing;
        const std::string e = "\U0001F600 I has a \uFFFC cat.";
        LadderCase c{"object in the tail refuses retyping", e, 0, e,
                     "\U0001F600 I have a \uFFFC cat.",     q, {}};
        c.expectedText = e;
        c.applied = false;
        c.lines = {"holds objects or formatting retyping would lose"};
        c.also = [](GrammarRig& r, const auto&) { EXPECT_EQ(r.poster->typedCharacters, 0); };
        cases.push_back(c);
    }
    // A value that lags behind typing by many reads: the check waits for it in time, so a right
    // fix is confirmed and a wrong one is seen and undone.
    for (int lag : {60, 120}) {
        auto q = refusing();
        q.staleReadsAfterTyping = lag;
        const std::string n = std::to_string(lag);
        LadderCase right{"value lags " + n + " reads behind typing", s, 12, s, fixed, q, {}};
        right.expectedText = fixed;
        right.absent = {"text doesn't read back as the fix", "doesn't really do what it reports"};
        right.also = [](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->untrusted().empty());
            EXPECT_TRUE(r.notices.empty());
            EXPECT_TRUE(r.controller->activeEdits().empty());
        };
        cases.push_back(right);
        TestAppPoster::Behaviour b;
        b.dropsLastTypedCharacter = true;
        LadderCase wrong{"wrong typing shows " + n + " reads late", s, 12, s, fixed, q, b};
        wrong.expectedText = s;
        wrong.applied = false;
        wrong.lines = {"text doesn't read back as the fix (selected by keys)", "text restored by undo"};
        wrong.also = [app](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->isUntrusted(GrammarController::SelectionMethod::keys, app));
            EXPECT_EQ(r.controller->activeEdits().size(), 1u);
        };
        cases.push_back(wrong);
    }
    {
        // A value that never changes within the deadline: nothing is learnt about the method.
        auto q = refusing();
        q.staleReadsAfterTyping = 5000;
        LadderCase c{"value never catches up with typing", s, 12, s, fixed, q, {}};
        c.expectedText = fixed;
        c.lines = {"the text didn't change within 2000ms of typing the fix (selected by keys)"};
        c.absent = {"doesn't really do what it reports", "undo"};
        c.also = [](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->untrusted().empty());
            ASSERT_EQ(r.notices.size(), 1u);
            EXPECT_NE(r.notices[0].find("could not be read back"), std::string::npos);
            EXPECT_EQ(r.poster->undoPresses, 0);
        };
        cases.push_back(c);
    }
    {
        // An accessibility write that shows after 45 reads is the fix; nothing is marked ignored.
        SimulatedDesktop::FieldQuirks q;
        q.applyWritesAfterReads = 45;
        LadderCase c{"write lands after 45 reads", s, 12, s, fixed, q, {}};
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.absent = {"AX write ignored", "not asking it again", "caret probe"};
        c.also = [app](GrammarRig& r, const auto&) {
            EXPECT_TRUE(r.controller->replaceRangeIgnored().empty());
            EXPECT_TRUE(r.controller->findAndReplaceIgnored().empty());
            EXPECT_EQ(r.controller->cachedCaretProbe(app), std::nullopt);
            EXPECT_TRUE(r.controller->activeEdits().empty()) << "the underline goes";
            EXPECT_EQ(r.poster->typedCharacters, 0);
        };
        cases.push_back(c);
    }
    {
        // A write that lands while the caret probe presses its arrows: the fix is there, and the
        // probe, which saw the text move, remembers nothing about the app.
        LadderCase c{"write lands during the caret probe", s, 12, s, fixed, refusing(), {}};
        c.setUp = [fixed](GrammarRig& r) {
            r.poster->beforeKey = [&r, fixed](uint16_t key) {
                if (key != vk::leftArrow && key != vk::rightArrow) return;
                r.desktop.setText(r.field, fixed);
                r.poster->beforeKey = nullptr;
            };
        };
        c.expectedText = fixed;
        c.lines = {"the text changed during the caret probe in " + app + " — probing again next time",
                   "an earlier write landed late — nothing more to do"};
        c.also = [app](GrammarRig& r, const auto&) {
            EXPECT_EQ(r.controller->cachedCaretProbe(app), std::nullopt);
            EXPECT_EQ(r.poster->typedCharacters, 0);
            EXPECT_TRUE(r.controller->untrusted().empty());
        };
        cases.push_back(c);
    }
    {
        // Undo steps of one keystroke each: one press per keystroke until the text is back.
        TestAppPoster::Behaviour b;
        b.dropsLastTypedCharacter = true;
        b.groupsUndo = false;
        LadderCase c{"one-keystroke undo steps", s, 12, s, fixed, refusing(), b};
        c.expectedText = s;
        c.applied = false;
        c.lines = {"text restored by undo after 6 press(es)"};
        c.absent = {"UNDO STOPPED", "UNDO FAILED"};
        c.also = [](GrammarRig& r, const auto&) {
            EXPECT_EQ(r.poster->undoPresses, 6) << "3 Delete presses and 3 typed characters";
            EXPECT_TRUE(r.notices.empty());
        };
        cases.push_back(c);
        // The wrong result ends like the span did ("Th" for "Teh"): the presses that bring the
        // deleted letters back must not count as leaving the fix's stretch.
        const std::string t = "Teh cat sat.";
        LadderCase shared{"one-keystroke undo steps, shared ending", t, 12, t, "The cat sat.", refusing(), b};
        shared.expectedText = t;
        shared.applied = false;
        shared.lines = {"text restored by undo after 5 press(es)"};
        shared.absent = {"UNDO STOPPED", "UNDO FAILED"};
        cases.push_back(shared);
    }
    {
        LadderCase c{"menu fix clicks into the span first", s, 12, s, fixed, refusing(), {}};
        c.viaMenu = true;
        c.expectedText = fixed;
        c.expectedCaret = 13;
        c.lines = {"AX write ignored; selecting to type over focusFirst=true",
                   "grammar: menu applied spelling at [2,3]"};
        c.also = [](GrammarRig& r, const auto&) { EXPECT_GE(r.poster->clicks, 2); };
        cases.push_back(c);
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GrammarRig rig(c.text, c.caret, c.quirks);
        rig.poster->behaviour = c.behaviour;
        rig.corrector->answers[c.sentence] = c.corrected;
        rig.key();
        rig.settle();
        ASSERT_EQ(rig.controller->activeEdits().size(), 1u);
        if (c.setUp) c.setUp(rig);
        LogCapture log;
        if (c.viaMenu) {
            const auto rect = rig.controller->menuTargets().at(0).rect;
            ASSERT_TRUE(rig.controller->handleRightClick({rect.midX(), rect.midY()}));
            rig.queue.runUntilIdle();
            ASSERT_EQ(rig.menus.size(), 1u);
            rig.controller->performMenuAction(rig.menus[0].items[0].tag);
        } else {
            EXPECT_TRUE(rig.controller->perform(GrammarController::FixAction::nearest));
        }
        rig.queue.advance(0.2);
        EXPECT_EQ(rig.text(), c.expectedText);
        EXPECT_EQ(rig.applied, c.applied ? 1 : 0);
        if (c.expectedCaret) {
            EXPECT_EQ(rig.caret(), *c.expectedCaret);
        }
        const auto lines = log.lines();
        for (const auto& l : c.lines)
            EXPECT_TRUE(hasLine(lines, l)) << "missing: " << l << "\nlog:\n" << text::join(lines, "\n");
        for (const auto& l : c.absent)
            EXPECT_FALSE(hasLine(lines, l)) << "unexpected: " << l;
        EXPECT_FALSE(rig.controller->isFixing());
        if (c.also) c.also(rig, lines);
    }
}

TEST(GrammarFixLadder, AFocusChangeBeforeTypingStopsTheFix) {
    GrammarRig rig("I has a cat.", 12, refusing());
    rig.corrector->answers["I has a cat."] = "I have a cat.";
    rig.key();
    rig.settle();
    ASSERT_EQ(rig.controller->activeEdits().size(), 1u);
    SimulatedDesktop::FieldSpec otherSpec;
    otherSpec.text = "Notes: has nothing to do with it.";
    auto other = rig.desktop.addTextField(rig.window, otherSpec);
    // The user clicks into another field while the fix waits for Control to be released.
    int polls = 0;
    rig.heldHook = [&]() -> uint64_t {
        if (++polls == 2) rig.desktop.focus(other);
        return polls < 3 ? KeyBinding::control : 0;
    };
    LogCapture log;
    EXPECT_TRUE(rig.controller->perform(GrammarController::FixAction::nearest));
    EXPECT_FALSE(rig.controller->perform(GrammarController::FixAction::all)) << "one fix at a time";
    rig.queue.advance(0.5);
    EXPECT_EQ(rig.desktop.text(other), "Notes: has nothing to do with it.");
    EXPECT_EQ(rig.text(), "I has a cat.");
    EXPECT_EQ(rig.applied, 0);
    EXPECT_EQ(rig.poster->typedCharacters, 0);
    EXPECT_TRUE(hasLine(log.lines(), "the focused field changed during the fix — not typing"));
    EXPECT_TRUE(hasLine(log.lines(), "a fix is already running"));
    EXPECT_FALSE(rig.controller->isFixing());
}

TEST(GrammarFixLadder, TheLadderWaitsForModifiersAtMostHalfASecond) {
    for (double heldFor : {0.3, 1.0}) {
        GrammarRig rig("I has a cat.", 12);
        rig.corrector->answers["I has a cat."] = "I have a cat.";
        rig.key();
        rig.settle();
        const double start = rig.queue.clock().now();
        rig.heldHook = [&]() -> uint64_t {
            return rig.queue.clock().now() - start < heldFor ? KeyBinding::control : 0;
        };
        // The accessibility write comes before the wait: an app that honours it is fixed at once.
        ASSERT_TRUE(rig.controller->perform(GrammarController::FixAction::nearest));
        EXPECT_EQ(rig.text(), "I have a cat.") << heldFor;
    }
    // With rung 1 refused, the ladder itself waits.
    for (double heldFor : {0.3, 1.0}) {
        GrammarRig rig("I has a cat.", 12, refusing());
        rig.corrector->answers["I has a cat."] = "I have a cat.";
        rig.key();
        rig.settle();
        const double start = rig.queue.clock().now();
        rig.heldHook = [&]() -> uint64_t {
            return rig.queue.clock().now() - start < heldFor ? KeyBinding::control : 0;
        };
        ASSERT_TRUE(rig.controller->perform(GrammarController::FixAction::nearest));
        const double expectedStart = heldFor < 0.5 ? heldFor : 0.5;
        rig.queue.advance(expectedStart - 0.03);
        EXPECT_EQ(rig.text(), "I has a cat.") << heldFor;
        rig.queue.advance(0.06);
        EXPECT_EQ(rig.text(), "I have a cat.") << heldFor;
    }
}

TEST(GrammarFixLadder, FixAllGoesFromTheEndAndShiftsTheCaret) {
    const std::string s = "He go home and she go out and we goes in.";
    GrammarRig rig(s, 26); // between the second and third mistakes
    rig.corrector->answers[s] = "He goes home and she goes out and we go in.";
    rig.key();
    rig.settle();
    ASSERT_EQ(rig.controller->activeEdits().size(), 3u);
    LogCapture log;
    ASSERT_TRUE(rig.controller->perform(GrammarController::FixAction::all));
    rig.queue.advance(0.2);
    EXPECT_EQ(rig.text(), "He goes home and she goes out and we go in.");
    EXPECT_TRUE(hasLine(log.lines(), "grammar: applied all (3 fix(es))"));
    EXPECT_EQ(rig.caret(), 30) << "the two fixes before the caret shift it by 2 each; the one after does not";
    EXPECT_EQ(GrammarController::caretAfter({{{60, 3}, "", "xxxxx", EditKind::grammar},
                                             {{30, 3}, "", "xxxxx", EditKind::grammar},
                                             {{5, 3}, "", "xxxxx", EditKind::grammar}},
                                            45),
              49);
    EXPECT_EQ(GrammarController::caretAfter({{{5, 4}, "", "ab", EditKind::grammar}}, 7), 7)
        << "inside: after it";
}

TEST(GrammarFixLadder, FixAllCountsOnlyTheFixesAnUndoLeftInTheText) {
    // The app refuses writes and groups all typing into one undo step: the second fix comes out
    // wrong, and its undo also takes back the first. The caret sits right after the first span, so
    // no arrow press comes between the two fixes to close the undo step.
    const std::string s = "He go home and she go out.";
    GrammarRig rig(s, 21, refusing());
    rig.poster->behaviour.dropsLastTypedCharacter = true;
    rig.poster->behaviour.wholeTypings = 1;
    rig.corrector->answers[s] = "He goes home and she goes out.";
    rig.key();
    rig.settle();
    ASSERT_EQ(rig.controller->activeEdits().size(), 2u);
    LogCapture log;
    ASSERT_TRUE(rig.controller->perform(GrammarController::FixAction::all));
    rig.queue.advance(0.2);
    const auto lines = log.lines();
    EXPECT_EQ(rig.text(), s) << text::join(lines, "\n");
    EXPECT_FALSE(hasLine(lines, "grammar: applied all")) << text::join(lines, "\n");
    EXPECT_EQ(rig.applied, 0) << "no applied callback for fixes that are gone";
    EXPECT_TRUE(hasLine(lines, "after an undo the text holds 0 of 1 fix(es)")) << text::join(lines, "\n");
    EXPECT_EQ(rig.controller->activeEdits().size(), 2u) << "both mistakes stay underlined";

    // Which fixes a text holds, found from the start of the text.
    const std::vector<GrammarEdit> applied{{{19, 2}, "go", "goes", EditKind::grammar},
                                           {{3, 2}, "go", "goes", EditKind::grammar}};
    EXPECT_EQ(GrammarController::stillApplied(applied, "He goes home and she goes out.").size(), 2u);
    EXPECT_EQ(GrammarController::stillApplied(applied, s).size(), 0u);
    auto one = GrammarController::stillApplied(applied, "He go home and she goes out.");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].range.location, 19);
    one = GrammarController::stillApplied(applied, "He goes home and she go out.");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].range.location, 3);
    // A deletion counts only once its text is gone.
    const std::vector<GrammarEdit> deletion{{{2, 5}, "very ", "", EditKind::grammar}};
    EXPECT_EQ(GrammarController::stillApplied(deletion, "a very nice day").size(), 0u);
    EXPECT_EQ(GrammarController::stillApplied(deletion, "a nice day").size(), 1u);
}

TEST(GrammarFixLadder, TextHelpers) {
    EXPECT_TRUE(GrammarController::arrowKeysMatchOffsets("naive"));
    EXPECT_FALSE(GrammarController::arrowKeysMatchOffsets("nai\u0308ve"));
    EXPECT_TRUE(GrammarController::arrowKeysMatchOffsets("na\u00efve"));
    EXPECT_FALSE(GrammarController::arrowKeysMatchOffsets("a\U0001F600"));
    EXPECT_FALSE(GrammarController::arrowKeysMatchOffsets("a\r\nb"));
    EXPECT_EQ(GrammarController::describeOutcome("abc", std::string("abd"), "abX"),
              "the text went 3 → 3 units (wanted 3), first change at 2");
    EXPECT_EQ(GrammarController::describeOutcome("abc", std::string("abc"), "abX"),
              "the text is unchanged (3 units)");
    EXPECT_EQ(GrammarController::describeOutcome("abc", std::nullopt, "abX"), "the text can't be read");
    EXPECT_EQ(GrammarController::occurrences("teh", "teh cat and teh dog"), 2);
    EXPECT_EQ(GrammarController::occurrences("aa", "aaaa"), 2);
    const GrammarEdit e{{2, 3}, "has", "have", EditKind::spelling};
    EXPECT_EQ(GrammarController::applying(e, "I has a cat."), "I have a cat.");
    EXPECT_EQ(GrammarController::applying(e, "I h"), std::nullopt);
    EXPECT_TRUE(GrammarController::holds(e, "I has a cat."));
    EXPECT_FALSE(GrammarController::holds(e, "I had a cat."));
}
