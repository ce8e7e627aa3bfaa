// The grammar controller's triggering and check passes over a scripted proofreader and virtual
// time: timers, the per-pass cap and its follow-up, the cache, the gates, cancellation, and the
// underlines, fix menu and shortcuts that present the result.
#include "GrammarTestRig.hpp"

#include <gtest/gtest.h>

using namespace corvel;
using namespace corvel::testing;

namespace {

// Ten distinct sentences, each with one mistake the table corrects.
std::string tenSentences(std::map<std::string, std::string>& answers) {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        const std::string s = "Item " + n + " have a flaw.";
        answers[s] = "Item " + n + " has a flaw.";
        text += s + (i < 9 ? " " : "");
    }
    return text;
}

} // namespace

TEST(GrammarControllerChecks, NoCallWhileTypingThenTheShortAndLongPasses) {
    // The caret sits inside the second sentence: it waits for the longer pause.
    GrammarRig rig("He go home. She like cats a lot.", 20);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.corrector->answers["She like cats a lot."] = "She likes cats a lot.";
    for (int i = 0; i < 10; ++i) {
        rig.key();
        rig.queue.advance(0.8);
    }
    EXPECT_TRUE(rig.corrector->asked.empty()) << "steady typing never starts a check";
    rig.key();
    rig.queue.advance(0.89);
    EXPECT_TRUE(rig.corrector->asked.empty());
    rig.queue.advance(0.02);
    EXPECT_EQ(rig.corrector->asked, std::vector<std::string>{"He go home."});
    ASSERT_EQ(rig.controller->activeEdits().size(), 1u);
    rig.queue.advance(1.5); // 2.41 s after the last key
    EXPECT_EQ(rig.corrector->asked, (std::vector<std::string>{"He go home.", "She like cats a lot."}));
    EXPECT_EQ(rig.controller->activeEdits().size(), 2u);
}

TEST(GrammarControllerChecks, AnEmptyResultKeepsTheSettlePassForTheCaretSentence) {
    // Regression: presenting nothing used to cancel the pass that checks the caret's sentence.
    GrammarRig rig("All is well. She like cats a lot.", 20);
    rig.corrector->answers["All is well."] = "All is well.";
    rig.corrector->answers["She like cats a lot."] = "She likes cats a lot.";
    rig.key();
    rig.settle(1.0);
    EXPECT_EQ(rig.corrector->asked.size(), 1u);
    EXPECT_TRUE(rig.controller->activeEdits().empty());
    rig.settle(1.5);
    EXPECT_EQ(rig.corrector->asked.size(), 2u) << "the sentence holding the caret is still checked";
    EXPECT_EQ(rig.controller->activeEdits().size(), 1u);
}

TEST(GrammarControllerChecks, AtMostSixCallsAPassThenAFollowUp) {
    std::map<std::string, std::string> answers;
    GrammarRig rig(tenSentences(answers), 0);
    rig.corrector->answers = answers;
    rig.key();
    rig.queue.advance(0.91);
    EXPECT_EQ(rig.corrector->asked.size(), 6u);
    EXPECT_EQ(rig.corrector->asked.front(), "Item 0 have a flaw.") << "nearest the caret first";
    EXPECT_EQ(rig.controller->activeEdits().size(), 6u);
    rig.queue.advance(0.41);
    EXPECT_EQ(rig.corrector->asked.size(), 10u) << "the follow-up spends its calls on the rest";
    EXPECT_EQ(rig.controller->activeEdits().size(), 10u);
    rig.settle();
    EXPECT_EQ(rig.corrector->asked.size(), 10u) << "every later pass is served from the cache";
}

TEST(GrammarControllerChecks, NoFollowUpWhenNoCallWasAnswered) {
    std::map<std::string, std::string> answers;
    GrammarRig rig(tenSentences(answers), 0);
    rig.key();
    rig.queue.advance(0.91);
    EXPECT_EQ(rig.corrector->asked.size(), 6u);
    rig.queue.advance(0.5);
    EXPECT_EQ(rig.corrector->asked.size(), 6u) << "a pass without a single answer schedules no follow-up";
    EXPECT_EQ(rig.controller->cachedSentenceCount(), 0u) << "no answer is never cached";
}

TEST(GrammarControllerChecks, CacheKeysAndFirstInFirstOutEviction) {
    const GrammarLanguage plain{"pl", "Polish", false, true};
    GrammarLanguage marked = plain;
    marked.ignoresMissingDiacritics = false;
    EXPECT_EQ(GrammarController::cacheKey(plain, "Ala ma kota."), "pl\x1ftrue\x1f"
                                                                  "Ala ma kota.");
    EXPECT_EQ(GrammarController::cacheKey(marked, "Ala ma kota."), "pl\x1f"
                                                                   "false\x1f"
                                                                   "Ala ma kota.");
    EXPECT_EQ(GrammarController::cacheKey(std::nullopt, "x y."), "-\x1f"
                                                                 "false\x1f"
                                                                 "x y.");

    std::string text;
    for (int i = 0; i < 401; ++i)
        text += "Sentence number " + std::to_string(i) + " is fine. ";
    GrammarRig rig(text, 0);
    for (int i = 0; i < 401; ++i) {
        const std::string s = "Sentence number " + std::to_string(i) + " is fine.";
        rig.corrector->answers[s] = s;
    }
    rig.key();
    rig.settle(0.9 + 0.4 * 80);
    EXPECT_EQ(rig.corrector->asked.size(), 401u);
    EXPECT_EQ(rig.controller->cachedSentenceCount(), 400u);
    EXPECT_FALSE(
        rig.controller->isCached(GrammarController::cacheKey(std::nullopt, "Sentence number 0 is fine.")));
    EXPECT_TRUE(
        rig.controller->isCached(GrammarController::cacheKey(std::nullopt, "Sentence number 1 is fine.")));
}

TEST(GrammarControllerChecks, AMovedSentenceIsServedFromTheCacheAtItsNewPlace) {
    GrammarRig rig("He go home.", 0);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.key();
    rig.settle();
    ASSERT_EQ(rig.controller->activeEdits().size(), 1u);
    EXPECT_EQ(rig.controller->activeEdits()[0].range.location, 3);
    rig.desktop.setText(rig.field, "Fine. He go home.", 0);
    rig.corrector->answers["Fine."] = "Fine.";
    rig.key();
    rig.settle();
    EXPECT_EQ(rig.corrector->asked, (std::vector<std::string>{"He go home.", "Fine."}));
    ASSERT_EQ(rig.controller->activeEdits().size(), 1u);
    EXPECT_EQ(rig.controller->activeEdits()[0].range.location, 9);
}

TEST(GrammarControllerChecks, EachGateKeepsTheFieldUnchecked) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> subrole;
        std::string bundleID;
        std::function<void(GrammarRig&)> setUp;
        bool readOnly = false;
    };
    const std::vector<Case> cases{
        {"grammar checking off",
         "He go home.",
         {},
         GrammarRig::appID,
         [](GrammarRig& r) { r.config.setGrammarEnabled(false); }},
        {"app switched off",
         "He go home.",
         {},
         GrammarRig::appID,
         [](GrammarRig& r) { r.config.setEnabled(false, GrammarRig::appID); }},
        {"excluded terminal", "He go home.", {}, "com.apple.Terminal", {}},
        {"password field", "He go home.", "AXSecureTextField", GrammarRig::appID, {}},
        {"read-only field", "He go home.", {}, GrammarRig::appID, {}, true},
        {"empty field", "", {}, GrammarRig::appID, {}},
    };
    for (const auto& c : cases) {
        SimulatedDesktop::FieldQuirks quirks;
        quirks.valueSettable = !c.readOnly;
        // A read-only field: an element that is not a text role and whose value cannot be set.
        GrammarRig rig(c.text, 0, quirks, c.subrole, c.bundleID, c.readOnly ? "AXGroup" : "AXTextArea");
        rig.corrector->answers["He go home."] = "He goes home.";
        if (c.setUp) c.setUp(rig);
        rig.key();
        rig.settle();
        EXPECT_TRUE(rig.corrector->asked.empty()) << c.name;
        EXPECT_TRUE(rig.controller->activeEdits().empty()) << c.name;
        EXPECT_FALSE(rig.controller->overlay().isVisible()) << c.name;
        EXPECT_EQ(rig.desktop.secureValueReads(), 0) << c.name;
    }
}

TEST(GrammarControllerChecks, ALateAnswerAfterCancellationIsNeverShownOrCached) {
    GrammarRig rig("He go home.", 0);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.corrector->answerAtOnce = false;
    rig.key();
    rig.queue.advance(0.91);
    ASSERT_EQ(rig.corrector->pending.size(), 1u);
    rig.key(); // typing again cancels the running pass
    rig.corrector->releaseAll();
    rig.queue.runUntilIdle();
    EXPECT_TRUE(rig.controller->activeEdits().empty());
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    EXPECT_EQ(rig.controller->cachedSentenceCount(), 0u);
    // The next pass asks again and shows its own answer.
    rig.queue.advance(0.91);
    rig.corrector->releaseAll();
    rig.queue.runUntilIdle();
    EXPECT_EQ(rig.controller->activeEdits().size(), 1u);
}

TEST(GrammarControllerChecks, NavigationKeysKeepUnderlinesOtherKeysAndActivationClearThem) {
    GrammarRig rig("He go home.", 0);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.key();
    rig.settle();
    ASSERT_TRUE(rig.controller->overlay().isVisible());
    rig.key(124); // right arrow
    EXPECT_TRUE(rig.controller->overlay().isVisible());
    EXPECT_EQ(rig.controller->activeEdits().size(), 1u);
    rig.key(0);
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    EXPECT_TRUE(rig.controller->activeEdits().empty());
    rig.settle();
    ASSERT_TRUE(rig.controller->overlay().isVisible());
    rig.controller->handleAppActivated();
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    rig.settle();
    EXPECT_FALSE(rig.controller->overlay().isVisible()) << "activation also cancels the pending passes";
}

TEST(GrammarControllerPresentation, ColoursMenuAndShortcutTable) {
    GrammarRig rig("Its a very very big dog, isnt it.", 0);
    rig.corrector->answers["Its a very very big dog, isnt it."] = "It's a very big dog, isn't it?";
    LogCapture log;
    rig.key();
    rig.settle();
    const auto& edits = rig.controller->activeEdits();
    ASSERT_EQ(edits.size(), 3u);
    EXPECT_TRUE(hasLine(log.lines(), "grammar: 3/3 edit(s) underlined"));
    const auto& drawn = rig.controller->overlay().viewUnderlines();
    ASSERT_EQ(drawn.size(), 3u);
    EXPECT_EQ(drawn[0].color, GrammarController::color(edits[0].kind));
    EXPECT_EQ(GrammarController::fixMenuTitle(edits[1]), "Delete \u201cvery \u201d");

    // A right click on the second span: claimed now, the menu comes one queue turn later.
    const auto target = rig.controller->menuTargets()[1];
    const Point inside{target.rect.midX(), target.rect.midY()};
    EXPECT_FALSE(rig.controller->handleRightClick({5, 5}));
    EXPECT_TRUE(rig.controller->handleRightClick(inside));
    EXPECT_TRUE(rig.menus.empty());
    rig.queue.runUntilIdle();
    ASSERT_EQ(rig.menus.size(), 1u);
    EXPECT_EQ(rig.menus[0].items,
              (std::vector<GrammarController::FixMenuItem>{{"Delete \u201cvery \u201d", 1, false},
                                                           {"Fix all 3 issues", -1, true}}));

    // Shortcuts: the defaults, Caps Lock ignored, an extra modifier no match, fix-all wins a tie.
    using FA = GrammarController::FixAction;
    constexpr uint64_t ctrl = KeyBinding::control, shift = KeyBinding::shift, opt = KeyBinding::option;
    constexpr uint64_t capsLock = 0x10000;
    EXPECT_EQ(rig.controller->shortcutAction(5, ctrl), FA::nearest);
    EXPECT_EQ(rig.controller->shortcutAction(5, ctrl | shift), FA::all);
    EXPECT_EQ(rig.controller->shortcutAction(5, ctrl | opt), std::nullopt);
    EXPECT_EQ(rig.controller->shortcutAction(5, ctrl | capsLock), FA::nearest);
    EXPECT_TRUE(rig.controller->claimsKey(5, ctrl));
    EXPECT_FALSE(rig.controller->claimsKey(5, ctrl | opt));
    rig.config.setGrammarFixAllShortcut(KeyBinding(5, ctrl));
    EXPECT_EQ(rig.controller->shortcutAction(5, ctrl), FA::all);
    EXPECT_EQ(GrammarController::describe(GrammarEdit{{12, 4}, "thier", "their", EditKind::spelling}),
              "spelling at [12,4] → 5 units");
}

TEST(GrammarControllerPresentation, FixAllCountsEveryEditItWillApply) {
    // Regression: the menu counted only the spans with a rectangle while the action fixes all.
    SimulatedDesktop::FieldQuirks quirks;
    quirks.boundsOverride = [](TextRange r, Rect laidOut) -> std::optional<Rect> {
        if (r.location > 20) return std::nullopt; // the second mistake is scrolled out of view
        return laidOut;
    };
    GrammarRig rig("He go home today. She like it.", 0, quirks);
    rig.corrector->answers["He go home today."] = "He goes home today.";
    rig.corrector->answers["She like it."] = "She likes it.";
    rig.key();
    rig.settle();
    ASSERT_EQ(rig.controller->activeEdits().size(), 2u);
    ASSERT_EQ(rig.controller->menuTargets().size(), 1u);
    const auto rect = rig.controller->menuTargets()[0].rect;
    ASSERT_TRUE(rig.controller->handleRightClick({rect.midX(), rect.midY()}));
    rig.queue.runUntilIdle();
    ASSERT_EQ(rig.menus.size(), 1u);
    ASSERT_EQ(rig.menus[0].items.size(), 2u);
    EXPECT_EQ(rig.menus[0].items[1].title, "Fix all 2 issues");
}

TEST(GrammarControllerPresentation, NoRectanglesAnywhereStillLeavesTheShortcut) {
    SimulatedDesktop::FieldQuirks quirks;
    quirks.bounds = SimulatedDesktop::BoundsQuirk::missing;
    GrammarRig rig("He go home. It rain.", 0, quirks);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.corrector->answers["It rain."] = "It rains.";
    LogCapture log;
    rig.key();
    rig.settle();
    EXPECT_EQ(rig.controller->activeEdits().size(), 2u);
    EXPECT_TRUE(rig.controller->menuTargets().empty());
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    EXPECT_TRUE(hasLine(log.lines(), "grammar: 0/2 edit(s) underlined"));
    EXPECT_TRUE(hasLine(log.lines(), "grammar: selection probe located"));
    EXPECT_TRUE(rig.controller->claimsKey(5, KeyBinding::control));
    EXPECT_TRUE(rig.controller->handleClaimedKey(5, KeyBinding::control));
    rig.queue.runUntilIdle();
    EXPECT_EQ(rig.text(), "He goes home. It rain.");
}

TEST(GrammarControllerPresentation, ScrollHidesAndRedrawsAfterTheLastEvent) {
    GrammarRig rig("He go home.", 0);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.key();
    rig.settle();
    ASSERT_TRUE(rig.controller->overlay().isVisible());
    rig.controller->handleScroll();
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    rig.queue.advance(0.15);
    rig.controller->handleScroll();
    rig.queue.advance(0.15);
    EXPECT_FALSE(rig.controller->overlay().isVisible());
    rig.queue.advance(0.06);
    EXPECT_TRUE(rig.controller->overlay().isVisible());
}

TEST(GrammarControllerChecks, AClickReschedulesOnlyWhileCheckingIsOn) {
    GrammarRig rig("He go home.", 0);
    rig.corrector->answers["He go home."] = "He goes home.";
    rig.config.setGrammarEnabled(false);
    rig.controller->handleMouseDown();
    rig.settle();
    EXPECT_TRUE(rig.corrector->asked.empty());
    rig.config.setGrammarEnabled(true);
    rig.controller->handleMouseDown();
    rig.settle();
    EXPECT_EQ(rig.corrector->asked.size(), 1u);
}

TEST(GrammarControllerChecks, LanguageOfEachSentence) {
    // The detector settles only on the Polish sentence; the field as a whole settles on nothing.
    std::vector<std::optional<GrammarLanguage>> seen;
    auto run = [&](std::vector<std::string> writing, std::set<std::string> plain) {
        GrammarLanguageServices languages;
        languages.settledLanguage = [](const std::string& t) -> std::optional<std::string> {
            if (t == "Ala ma kota i psa.") return "pl";
            return std::nullopt;
        };
        GrammarRig rig("Ala ma kota i psa. He go home.", languages, 0);
        rig.config.setWritingLanguages(writing);
        rig.config.setLanguagesIgnoringMissingDiacritics(plain);
        rig.key();
        rig.settle(1);
        seen = rig.corrector->languages;
    };
    run({"de", "en"}, {});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::nullopt) << "Polish is outside the writing languages, and two remain";
    EXPECT_EQ(seen[1], std::nullopt) << "no language settles and two are allowed";
    run({"en"}, {});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (GrammarLanguage{"en", "English", false, false})) << "the only writing language";
    run({"en", "pl"}, {"pl"});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (GrammarLanguage{"pl", "Polish", false, true}));
    EXPECT_EQ(seen[1], std::nullopt);
}
