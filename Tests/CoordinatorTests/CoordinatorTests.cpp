// The keystroke-to-ghost road over the simulated desktop in virtual time, and its variations.
#include "CoordinatorHarness.hpp"

#include "AccessibilityKit/AccessibilityContext.hpp"
#include "Snippets/Snippet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

namespace corvel {
namespace {

using testing::Harness;
using testing::logged;

constexpr const char* kPrefix = "Thanks for your";
constexpr const char* kAnswer = " help with the report";

std::optional<Rect> caretNow(Harness& h) {
    AccessibilityContext reader(h.desktop);
    auto ctx = reader.current();
    return ctx ? ctx->caretRect() : std::nullopt;
}

// Types the sentence start and lets the pass and the scripted answer run.
void typeToGhost(Harness& h) {
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    h.type(kPrefix);
    h.wait(0.5);
}

// The ghost panel sits at the caret: it starts at the caret's right edge (within a few points of
// the host's nudge) and overlaps the caret's line.
void expectPanelAtCaret(Harness& h) {
    auto caret = caretNow(h);
    ASSERT_TRUE(caret);
    const Rect frame = h.realOverlay->controller->ghostPanel().frame();
    EXPECT_NEAR(frame.x, caret->maxX(), 6) << "panel x=" << frame.x << " caret x=" << caret->x;
    EXPECT_LT(frame.y, caret->maxY());
    EXPECT_GT(frame.maxY(), caret->y);
}

TEST(CoordinatorMainRoad, TypedSentenceGetsOneRequestThenGhostReplayAndTabAcceptance) {
    SimulatedDesktop::FieldSpec spec;
    spec.quirks.staleReadsAfterTyping = 2; // the field reports each key two reads late
    Harness h(Harness::UseRealOverlay{}, spec);
    h.config.setDoubleTabAcceptsWholeSuggestion(true);
    LogCapture log;
    typeToGhost(h);

    ASSERT_EQ(h.predictor->requests.size(), 1u);
    const auto& request = h.predictor->requests[0];
    EXPECT_EQ(request.prefix, kPrefix);
    EXPECT_EQ(request.instructions.maxWords, maxWords(CompletionLength::medium));
    EXPECT_EQ(request.instructions.contextBudget, contextBudget(CompletionLength::medium));
    EXPECT_EQ(request.instructions.lengthHint, std::string(hint(CompletionLength::medium)));
    ASSERT_EQ(h.ghost(), kAnswer);
    expectPanelAtCaret(h);

    // Back at the same prefix (a space typed through the ghost, then deleted): the replay cache
    // answers without a second request.
    h.type(" ");
    h.press(vk::deleteBackward);
    h.wait(0.6);
    EXPECT_EQ(h.fieldText(), kPrefix);
    EXPECT_EQ(h.predictor->requests.size(), 1u);
    ASSERT_EQ(h.ghost(), kAnswer);
    EXPECT_TRUE(logged(log, "replayCache: hit suggestionLen=21"));

    // Tab is swallowed and types the next word; the rest stays as ghost at the moved caret once
    // the lagging field shows the insertion.
    const double before = h.realOverlay->controller->ghostPanel().frame().x;
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.2);
    EXPECT_EQ(h.fieldText(), "Thanks for your help");
    ASSERT_EQ(h.ghost(), " with the report");
    EXPECT_GT(h.realOverlay->controller->ghostPanel().frame().x, before);
    expectPanelAtCaret(h);

    // A second Tab within 0.22 s takes the whole rest.
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.5);
    EXPECT_EQ(h.fieldText(), "Thanks for your help with the report");
    EXPECT_FALSE(h.ghost());
    EXPECT_FALSE(logged(log, "fieldLag:"));
    EXPECT_TRUE(logged(log, "accept: whole suggestion, len=16"));
}

TEST(CoordinatorVariations, KeysTypedIntoItsOwnWindowsAreNeitherReadNorKeptNorAnswered) {
    Harness h;
    // A window of this very process, whatever its app is called.
    auto own = h.desktop.addApp(static_cast<int32_t>(getpid()), std::string("velmarin"), std::string("Velmarin"));
    auto window = h.desktop.addWindow(own, Rect{100, 100, 600, 400});
    auto field = h.desktop.addTextField(window, {});
    h.desktop.focus(field);
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    const size_t announced = h.tracker->appended.size();
    h.type(kPrefix);
    h.wait(0.5);
    EXPECT_EQ(h.desktop.text(field), kPrefix) << "the keys did not reach the window";
    EXPECT_EQ(h.desktop.readCount(field), 0) << "the program read its own window";
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_FALSE(h.ghost());
    EXPECT_EQ(h.tracker->appended.size(), announced) << "keys typed there were kept";
}

TEST(CoordinatorVariations, TypingThroughAGhostCarriesItForward) {
    Harness h;
    typeToGhost(h);
    h.type(" he", 0.08);
    h.wait(0.3);
    EXPECT_EQ(h.ghost(), "lp with the report");
    EXPECT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_EQ(h.overlay->shown.back().caretRect, caretNow(h));
}

TEST(CoordinatorVariations, DivergingKeyDismissesAndRecordsDiverged) {
    Harness h;
    h.config.setPersonalizationEnabled(true);
    typeToGhost(h);
    ASSERT_TRUE(h.ghost());
    h.type("!");
    EXPECT_FALSE(h.ghost());
    ASSERT_EQ(h.personalizer->count(FeedbackOutcome::diverged), 1);
    EXPECT_EQ(h.personalizer->feedback.back().suggestion, kAnswer);
    EXPECT_EQ(h.personalizer->feedback.back().prefix, kPrefix);
}

TEST(CoordinatorVariations, EscapeSwallowsRecordsEscapedAndStaysQuietUntilAKey) {
    Harness h;
    h.config.setPersonalizationEnabled(true);
    typeToGhost(h);
    EXPECT_FALSE(h.press(vk::escape));
    EXPECT_FALSE(h.ghost());
    EXPECT_EQ(h.personalizer->count(FeedbackOutcome::escaped), 1);
    // Return and Delete leave the suppression in place: no request.
    h.press(vk::returnKey);
    h.wait(0.5);
    h.press(vk::deleteBackward);
    h.wait(0.8);
    EXPECT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_TRUE(h.coordinator->suppressedUntilNextEdit());
    // With no ghost, Esc reaches the app.
    EXPECT_TRUE(h.press(vk::escape));
    h.type(" ");
    h.wait(0.5);
    EXPECT_EQ(h.predictor->requests.size(), 2u);
}

// Esc pressed before the ghost showed turns down the one on its way, wherever it is: no ghost
// comes up afterwards, and no pass runs until a key types text.
TEST(CoordinatorVariations, EscapeBeforeTheGhostShowsKeepsTheOneOnItsWayAway) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> before; // from the sentence typed to the Esc
        std::function<void(Harness&)> after;  // what is still under way answers
    };
    const std::vector<Case> cases{
        {"the pass is waiting for the pause", [](Harness&) {}, [](Harness&) {}},
        {"the model's answer is on its way",
         [](Harness& h) {
             h.predictor->manual = true;
             h.wait(0.2);
             ASSERT_EQ(h.predictor->requests.size(), 1u);
         },
         [](Harness& h) {
             h.predictor->partial(0, " help");
             h.predictor->respond(0, kAnswer);
         }},
        {"a pass the app left unanswered is to run again",
         [](Harness& h) {
             h.desktop.setAnswering(h.app, false);
             h.wait(0.4);
             h.desktop.setAnswering(h.app, true);
         },
         [](Harness&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.config.setStreamingSuggestionsEnabled(true);
        h.predictor->scripts[kPrefix] = {kAnswer, {" help"}};
        h.type(kPrefix, 0.05);
        c.before(h);
        ASSERT_FALSE(h.ghost());
        const size_t asked = h.predictor->requests.size();
        EXPECT_TRUE(h.press(vk::escape)) << "Esc with no ghost shown is the app's";
        c.after(h);
        h.wait(2);
        EXPECT_FALSE(h.ghost()) << "a ghost came up after Esc";
        EXPECT_EQ(h.predictor->requests.size(), asked) << "a pass ran after Esc";
        // The next typed key asks again.
        h.type(" ");
        h.wait(0.5);
        EXPECT_EQ(h.predictor->requests.size(), asked + 1);
    }
}

TEST(CoordinatorVariations, SuggestionWithADigitIsNeverShownOrCached) {
    Harness h;
    h.predictor->scripts[kPrefix] = {" call at 5 pm", {" call at 5"}};
    h.type(kPrefix);
    h.wait(0.5);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_FALSE(h.ghost());
    EXPECT_EQ(h.coordinator->replayCache().count(), 0u);
    // A fraction or another script's digit counts too.
    h.predictor->scripts[std::string(kPrefix) + " "] = {"half \u00BD done", {}};
    h.type(" ");
    h.wait(0.5);
    EXPECT_FALSE(h.ghost());
}

TEST(CoordinatorVariations, LatePartialIsDropped) {
    Harness h;
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.3);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    h.type("s", 0.01); // the key raises the epoch before the partial comes in
    h.predictor->partial(0, " help");
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.ghost());
    // A partial for the request still current is shown.
    h.wait(0.3);
    ASSERT_EQ(h.predictor->requests.size(), 2u);
    h.predictor->partial(1, " help");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.ghost(), " help");
}

// An answer is shown against the pass's own read of the field while nothing can have changed
// the field since (no key or click, and a young read); otherwise the field is read
// again and an answer to text no longer there is dropped. The field is changed here behind the
// coordinator's back, so only a second read can tell.
struct AnswerReadCase {
    const char* name;
    std::function<void(Harness&)> between; // after the pass's read, before the answer
    bool streamed;
    bool shown;
};

class AnswerAfterTheRead : public ::testing::TestWithParam<AnswerReadCase> {};

TEST_P(AnswerAfterTheRead, ReadsTheFieldAgainOnlyWhenSomethingCameBetween) {
    const AnswerReadCase& c = GetParam();
    Harness h;
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.08); // the pass ran 0.15 s after the last key, a few ms ago
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    c.between(h);
    h.desktop.setText(h.field, "Thanks for your kind");
    const int reads = h.desktop.readCount(h.field, "AXValue");
    if (c.streamed)
        h.predictor->partial(0, " help");
    else
        h.predictor->respond(0, " help");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.ghost().has_value(), c.shown);
    EXPECT_EQ(h.desktop.readCount(h.field, "AXValue") > reads, !c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    CoordinatorVariations, AnswerAfterTheRead,
    ::testing::Values(AnswerReadCase{"NothingSinceStreamed", [](Harness&) {}, true, true},
                      AnswerReadCase{"NothingSinceFinal", [](Harness&) {}, false, true},
                      AnswerReadCase{"ModifierKeySince", [](Harness& h) { h.press(vk::shift, modifier::shift); },
                                     true, false},
                      AnswerReadCase{"ClickSince",
                                     [](Harness& h) {
                                         h.coordinator->handleGlobalMouseDown(Point{10, 10});
                                         h.queue.runUntilIdle();
                                     },
                                     true, false},
                      AnswerReadCase{"OldRead", [](Harness& h) { h.wait(0.11); }, true, false},
                      AnswerReadCase{"OldReadFinal", [](Harness& h) { h.wait(0.11); }, false, false}),
    [](const ::testing::TestParamInfo<AnswerReadCase>& info) { return std::string(info.param.name); });

TEST(CoordinatorVariations, StaleFinalResultIsDropped) {
    Harness h;
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.3);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    // The field changes without a key the coordinator saw (another input method).
    h.desktop.setText(h.field, "Thanks for your kind");
    LogCapture log;
    h.predictor->respond(0, std::string(kAnswer));
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.ghost());
    EXPECT_TRUE(logged(log, "runPrediction: dropped stale suggestion"));
    EXPECT_EQ(h.coordinator->replayCache().count(), 0u);
}

struct DeleteAfterAcceptCase {
    const char* name;
    double delay;
    int expected;
};

class DeleteAfterAccept : public ::testing::TestWithParam<DeleteAfterAcceptCase> {};

TEST_P(DeleteAfterAccept, RecordedOnlyWithinTwoSeconds) {
    Harness h;
    h.config.setPersonalizationEnabled(true);
    typeToGhost(h);
    h.press(vk::tab);
    h.wait(GetParam().delay);
    ASSERT_EQ(h.fieldText(), "Thanks for your help");
    h.press(vk::deleteBackward);
    h.wait(0.6);
    EXPECT_EQ(h.personalizer->count(FeedbackOutcome::accepted), 1);
    EXPECT_EQ(h.personalizer->count(FeedbackOutcome::deletedAfterAccept), GetParam().expected);
    if (GetParam().expected) {
        EXPECT_EQ(h.personalizer->feedback.back().suggestion, " help");
        EXPECT_EQ(h.personalizer->feedback.back().prefix, kPrefix);
    }
}

INSTANTIATE_TEST_SUITE_P(Coordinator, DeleteAfterAccept,
                         ::testing::Values(DeleteAfterAcceptCase{"within", 1.5, 1},
                                           DeleteAfterAcceptCase{"after", 2.5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct GateCase {
    const char* name;
    std::function<void(SimulatedDesktop::FieldSpec&)> field;
    std::function<void(Harness&)> setup;
};

class GatedFields : public ::testing::TestWithParam<GateCase> {};

TEST_P(GatedFields, GetNoRequest) {
    SimulatedDesktop::FieldSpec spec;
    if (GetParam().field) GetParam().field(spec);
    Harness h(spec);
    if (GetParam().setup) GetParam().setup(h);
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    h.type(kPrefix);
    h.wait(0.5);
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_FALSE(h.ghost());
}

INSTANTIATE_TEST_SUITE_P(
    Coordinator, GatedFields,
    ::testing::Values(
        GateCase{"secure", [](SimulatedDesktop::FieldSpec& f) { f.subrole = "AXSecureTextField"; }, nullptr},
        GateCase{"search", [](SimulatedDesktop::FieldSpec& f) { f.subrole = "AXSearchField"; }, nullptr},
        GateCase{"disabledApp", nullptr, [](Harness& h) { h.config.setEnabled(false, Harness::appID); }},
        GateCase{"readOnly",
                 [](SimulatedDesktop::FieldSpec& f) {
                     f.quirks.valueSettable = false;
                     f.role = "AXStaticText";
                 },
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CoordinatorVariations, DisabledWebsiteGetsNoRequest) {
    // A browser page whose host has a rule.
    Harness h(SimulatedDesktop::FieldSpec{}, std::string("org.mozilla.firefox"));
    auto area = h.desktop.addWebArea(h.window, std::string("https://mail.example.com/compose"),
                                     Rect{0, 50, 1000, 700});
    SimulatedDesktop::FieldSpec spec;
    auto webField = h.desktop.addTextField(area, spec);
    h.desktop.focus(webField);
    h.config.setWebsiteEnabled(false, "example.com");
    h.predictor->scripts[kPrefix] = {kAnswer, {}};
    LogCapture log;
    h.type(kPrefix);
    h.wait(0.5);
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_TRUE(logged(log, "siteDisabled: example.com"));
    EXPECT_EQ(h.coordinator->currentWebsiteHost(), std::optional<std::string>("mail.example.com"));
}

TEST(CoordinatorVariations, PasswordKeysAreNeverCollected) {
    SimulatedDesktop::FieldSpec spec;
    spec.subrole = "AXSecureTextField";
    Harness h(spec);
    h.type("hunter2");
    EXPECT_TRUE(h.tracker->appended.empty());
    EXPECT_TRUE(h.coordinator->pendingTyped().empty());
    EXPECT_EQ(h.desktop.secureValueReads(), 0);
}

// An app that names no focused element (no accessibility tree, a remote desktop, a terminal
// without one) may be asking for a password: once a pass finds nothing readable, the keys typed
// there are let go rather than kept until some field becomes readable.
TEST(CoordinatorVariations, KeysTypedWhereNothingCanBeReadAreNotKept) {
    Harness h;
    h.desktop.setFocusReported(false);
    const int resetsBefore = h.tracker->resets;
    h.type("hunter2");
    h.wait(1.0);
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_TRUE(h.coordinator->pendingTyped().empty());
    EXPECT_GT(h.tracker->resets, resetsBefore);
}

TEST(CoordinatorVariations, MisspeltWordGetsCorrectionGhostAndTabReplacesIt) {
    Harness h;
    h.spelling->corrections["Thanks for teh "] = SpellCorrection{"the ", 4, "the", "teh"};
    h.type("Thanks for teh ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "the");
    EXPECT_EQ(h.overlay->shown.back().style, GhostStyle::correction);
    EXPECT_EQ(h.overlay->shown.back().misspelledWord, std::optional<std::string>("teh"));
    EXPECT_EQ(h.overlay->shown.back().textAfterWord, std::optional<std::string>(" "));
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.1);
    EXPECT_EQ(h.fieldText(), "Thanks for the ");
}

TEST(CoordinatorVariations, EscapedCorrectionIsNotOfferedAgainAndTheModelIsAsked) {
    Harness h;
    h.spelling->corrections["Thanks for teh "] = SpellCorrection{"the ", 4, "the", "teh"};
    h.type("Thanks for teh ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "the");
    EXPECT_FALSE(h.press(vk::escape));
    h.wait(0.5);
    EXPECT_EQ(h.predictor->requests.size(), 1u);
    EXPECT_NE(h.ghost(), std::optional<std::string>("the"));
}

TEST(CoordinatorVariations, SnippetTriggerGetsItsExpansion) {
    Harness h;
    Snippet snippet;
    snippet.trigger = ";sig";
    snippet.expansion = "Best regards";
    h.snippets.add(snippet);
    h.type("Hello ;sig");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "Best regards");
    EXPECT_TRUE(h.predictor->requests.empty());
    h.press(vk::tab);
    h.wait(0.1);
    EXPECT_EQ(h.fieldText(), "Hello Best regards");
}

TEST(CoordinatorVariations, FocusPrewarmRunsOncePerFieldWithinOneSecond) {
    Harness h;
    h.config.setSuggestionDelay(SuggestionDelay::instant);
    h.config.setSurroundingContextEnabled(true);
    LogCapture log;
    // Two focus changes 0.1 s apart: one refresh, 0.25 s after the second.
    h.coordinator->handleAppActivated();
    h.wait(0.1);
    h.coordinator->handleAppActivated();
    h.wait(0.2);
    EXPECT_EQ(h.contextProvider->refreshes, 0);
    h.wait(0.1);
    EXPECT_EQ(h.contextProvider->refreshes, 1);

    ASSERT_TRUE(h.contextProvider->landed);
    h.contextProvider->landed("Meeting notes from Tuesday");
    h.queue.runUntilIdle();
    ASSERT_EQ(h.predictor->prewarms, 1);
    EXPECT_EQ(h.predictor->prewarmDeliveries.back()->isCancelled(), false);
    // Landing again while it runs, and 0.5 s after it finished: deduplicated.
    h.contextProvider->landed("Meeting notes from Tuesday");
    h.queue.runUntilIdle();
    EXPECT_TRUE(logged(log, "prewarm: deduplicated in-flight app=org.example.Mail"));
    h.predictor->finishPrewarm(0);
    h.queue.runUntilIdle();
    h.wait(0.5);
    h.contextProvider->landed("Meeting notes from Tuesday");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.predictor->prewarms, 1);
    EXPECT_TRUE(logged(log, "prewarm: deduplicated app=org.example.Mail"));
    // A second later the same field is prewarmed again.
    h.wait(0.6);
    h.contextProvider->landed("Meeting notes from Tuesday");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.predictor->prewarms, 2);
    const auto& in = h.coordinator->prewarmInstructions("Meeting notes from Tuesday", Harness::appID);
    EXPECT_EQ(in.surroundingContext, std::optional<std::string>("Meeting notes from Tuesday"));
    EXPECT_FALSE(in.confidenceThreshold);
}

TEST(CoordinatorVariations, FocusPrewarmSkipsSecureFieldsAndSlowDelays) {
    SimulatedDesktop::FieldSpec spec;
    spec.subrole = "AXSecureTextField";
    Harness h(spec);
    h.config.setSuggestionDelay(SuggestionDelay::instant);
    h.config.setSurroundingContextEnabled(true);
    h.coordinator->handleAppActivated();
    h.wait(0.3);
    h.contextProvider->landed("Some context text here");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.predictor->prewarms, 0);

    Harness slow;
    slow.config.setSurroundingContextEnabled(true); // balanced delay: no prewarm
    slow.coordinator->handleAppActivated();
    slow.wait(0.5);
    EXPECT_EQ(slow.contextProvider->refreshes, 0);
}

TEST(CoordinatorVariations, FinishedSentenceAndThinContextAreQuiet) {
    Harness h;
    h.type("Done. ");
    h.wait(0.5);
    EXPECT_TRUE(h.predictor->requests.empty());

    Harness thin;
    thin.spelling->nonsense.insert("Xqzv");
    thin.type("Xqzv");
    thin.wait(0.5);
    EXPECT_TRUE(thin.predictor->requests.empty());
    Harness real;
    real.config.setCompletionLength(CompletionLength::long_);
    real.type("Hello");
    real.wait(0.5);
    ASSERT_EQ(real.predictor->requests.size(), 1u);
    EXPECT_EQ(real.predictor->requests[0].instructions.maxWords, maxWords(CompletionLength::medium));
}

TEST(CoordinatorVariations, DeletionCooldownDefersThePass) {
    Harness h;
    h.predictor->manual = true;
    h.type("Hello there");
    h.wait(0.3);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    h.press(vk::deleteBackward);
    h.wait(0.1);
    h.press(vk::deleteBackward);
    h.wait(0.25);
    EXPECT_EQ(h.predictor->requests.size(), 1u);
    h.wait(0.1);
    EXPECT_EQ(h.predictor->requests.size(), 2u);
    EXPECT_EQ(h.predictor->requests[1].prefix, "Hello the");
}

// On a real desktop handling a key reads the focused field (round trips to the editor). The pause
// before the pass counts from the key report's arrival, so that time is part of it, not added.
TEST(CoordinatorVariations, ThePauseCountsFromTheKeyReportsArrival) {
    Harness h;
    h.predictor->manual = true;
    const double handling = 0.04;
    h.coordinator->onKeyActivity = [&](uint16_t) { h.clock->advance(handling); };
    h.type("Hello there"); // a burst: the balanced delay, 0.15 s, after the last key
    // The last key arrived 0.08 s ago (its handling took the first 0.04 of them).
    EXPECT_TRUE(h.predictor->requests.empty());
    h.wait(seconds(SuggestionDelay::balanced) - 0.08 + 0.005);
    ASSERT_EQ(h.predictor->requests.size(), 1u) << "the pass waited the whole delay after the key's handling";
    EXPECT_EQ(h.predictor->requests[0].prefix, "Hello there");
}

TEST(CoordinatorVariations, DisabledCoordinatorSwallowsNothing) {
    Harness h;
    typeToGhost(h);
    h.coordinator->setEnabled(false);
    EXPECT_FALSE(h.ghost());
    EXPECT_FALSE(h.coordinator->shouldConsumeKeyDown(vk::escape, 0));
    EXPECT_TRUE(h.press(vk::escape));
    h.type(" more");
    h.wait(0.5);
    EXPECT_EQ(h.predictor->requests.size(), 1u);
}

TEST(CoordinatorVariations, TabsFarApartTakeOneWordEach) {
    Harness h;
    h.config.setDoubleTabAcceptsWholeSuggestion(true);
    typeToGhost(h);
    h.press(vk::tab);
    h.wait(0.3);
    h.press(vk::tab);
    h.wait(0.3);
    EXPECT_EQ(h.fieldText(), "Thanks for your help with");
    EXPECT_EQ(h.ghost(), " the report");
}

TEST(CoordinatorVariations, RestIsDismissedWhenNoCaretCanBeReadAfterTab) {
    Harness h;
    typeToGhost(h);
    SimulatedDesktop::FieldQuirks quirks;
    quirks.bounds = SimulatedDesktop::BoundsQuirk::missing;
    quirks.noSelection = true;
    h.desktop.setQuirks(h.field, quirks);
    LogCapture log;
    h.press(vk::tab);
    h.wait(0.5);
    EXPECT_EQ(h.fieldText(), "Thanks for your help");
    EXPECT_FALSE(h.ghost());
    EXPECT_TRUE(logged(log, "reposition: no caret after 5 tries — dismissing"));
}

TEST(CoordinatorRules, PureHelpers) {
    EXPECT_EQ(PredictionCoordinator::droppingLeadingSpace(" help", std::string("your ")), "help");
    EXPECT_EQ(PredictionCoordinator::droppingLeadingSpace(" help", std::string("your")), " help");
    EXPECT_EQ(PredictionCoordinator::droppingLeadingSpace(" help", std::string("")), " help");
    EXPECT_TRUE(PredictionCoordinator::deletionRemovedAcceptedText("Hi ", "there", "Hi th"));
    EXPECT_TRUE(PredictionCoordinator::deletionRemovedAcceptedText("Hi ", "there", "Hi "));
    EXPECT_FALSE(PredictionCoordinator::deletionRemovedAcceptedText("Hi ", "there", "Hi"));
    EXPECT_FALSE(PredictionCoordinator::deletionRemovedAcceptedText("Hi ", "there", "Hi tx"));
    EXPECT_EQ(PredictionCoordinator::calibrationNudge(vk::upArrow, modifier::control | modifier::option),
              (PredictionCoordinator::Nudge{0, 1}));
    EXPECT_FALSE(PredictionCoordinator::calibrationNudge(vk::upArrow, modifier::control));
    EXPECT_EQ(PredictionCoordinator::personalizationInsertion(vk::returnKey, 0, ""),
              std::optional<std::string>("\n"));
    EXPECT_FALSE(PredictionCoordinator::personalizationInsertion(vk::returnKey, modifier::command, ""));
    TextContext ctx("ab \t\nmore", 2, std::nullopt, std::nullopt, std::nullopt, false, true, std::nullopt,
                    std::nullopt, true, false, std::nullopt, FieldKind::prose, std::nullopt);
    EXPECT_TRUE(PredictionCoordinator::atEndOfLine(ctx));
    EXPECT_TRUE(PredictionCoordinator::hasTrailingText(ctx));
}

// A long document is read near its caret: the pass asks the field for the text around the caret
// by ranges, never for its whole value, and the model is shown the same end of the text.
TEST(CoordinatorVariations, ALongDocumentIsReadNearTheCaretOnly) {
    SimulatedDesktop::FieldSpec spec;
    std::string document;
    for (int line = 0; document.size() < 300000; ++line)
        document += "Line " + std::to_string(line) + " of a long report that goes on.\n";
    spec.text = document;
    // As an editor does, the caret's line is scrolled into view: its boxes lie inside the field.
    spec.quirks.boundsOverride = [](TextRange, Rect laidOut) -> std::optional<Rect> {
        return Rect{150, 110, laidOut.width, 16};
    };
    Harness h(spec);
    h.predictor->manual = true;
    h.type(kPrefix);
    h.wait(0.3);
    ASSERT_EQ(h.predictor->requests.size(), 1u);
    const std::string& prefix = h.predictor->requests[0].prefix;
    EXPECT_TRUE(text::endsWith(document + kPrefix, prefix));
    EXPECT_GE(prefix.size(), static_cast<size_t>(AccessibilityContext::nearCaretMinBefore));
    EXPECT_LT(prefix.size(), document.size());
    h.predictor->respond(0, " help");
    h.queue.runUntilIdle();
    EXPECT_EQ(h.ghost(), " help");
    EXPECT_EQ(h.desktop.readCount(h.field, "AXValue"), 0);
}

// Types an accepted text as an editor that drops fast keys takes it: its last character never
// arrives, once.
class LastKeyDroppingInsertion final : public TextInsertion {
  public:
    TextInjector* injector = nullptr;
    bool dropped = false;
    void insertUnicode(const std::string& text) override {
        std::vector<std::string> keys = text::graphemes(text);
        if (!dropped && keys.size() > 1) {
            keys.pop_back();
            dropped = true;
        }
        for (const std::string& key : keys) injector->insertUnicode(key);
    }
    void replaceText(int64_t deleting, const std::string& text) override { injector->replaceText(deleting, text); }
    CheckedDeletion deleteChecked(const std::string& head, const std::string& text, const std::string& tail,
                                  const std::function<std::optional<std::string>()>& read) override {
        return injector->deleteChecked(head, text, tail, read);
    }
    void deleteForward(int64_t count) override { injector->deleteForward(count); }
    void settle(double seconds) override { injector->pause(seconds); }
};

// A key of the accepted word that never reached the field is put right through its editable
// text, at the place the word was typed: also in a long document read only near its caret, whose
// text starts far into the field, and in a composer that keeps typed spaces as no-break spaces
// (the field is seen to hold the word at once, not after the longest wait for it).
TEST(CoordinatorVariations, AKeyTheFieldMissedIsPutRightWhereTheWordWasTyped) {
    std::string longDocument;
    for (int line = 0; longDocument.size() < 40000; ++line)
        longDocument += "Line " + std::to_string(line) + " of a long report that goes on.\n";
    struct Case {
        std::string document;
        bool noBreakSpaces;
        bool ignoresWrites; // the editable text accepts the repair and changes nothing
        std::string expected;
        const char* result; // the replacement's outcome as logged
    };
    const std::vector<Case> cases{
        {"Dear Ann,\n", false, false, "Dear Ann,\nThanks for your help", "applied"},
        {longDocument, false, false, longDocument + "Thanks for your help", "uncertain"},
        {"Dear Ann,\n", true, false, "Dear\u00A0Ann,\nThanks\u00A0for\u00A0your\u00A0help", "applied"},
        {"Dear Ann,\n", false, true, "Dear Ann,\nThanks for your help", "ignored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.document.size()) + (c.noBreakSpaces ? " no-break spaces" : "") +
                     (c.ignoresWrites ? " ignores writes" : ""));
        SimulatedDesktop::FieldSpec spec;
        spec.text = c.document;
        spec.quirks.typedSpaceAsNoBreakSpace = c.noBreakSpaces;
        spec.quirks.ignoreWrites = c.ignoresWrites;
        if (c.noBreakSpaces) spec.text = "Dear\u00A0Ann,\n";
        spec.quirks.boundsOverride = [](TextRange, Rect laidOut) -> std::optional<Rect> {
            return Rect{150, 110, laidOut.width, 16};
        };
        auto dropping = std::make_shared<LastKeyDroppingInsertion>();
        Harness h(spec, Harness::appID, nullptr, nullptr, dropping);
        dropping->injector = &h.textInjector;
        h.predictor->manual = true;
        LogCapture log;
        h.type("Thanks for your ");
        h.wait(0.3);
        ASSERT_FALSE(h.predictor->requests.empty());
        h.predictor->respond(h.predictor->requests.size() - 1, "help with the report");
        h.queue.runUntilIdle();
        ASSERT_EQ(h.ghost(), std::optional<std::string>("help with the report"));
        h.press(vk::tab);
        h.wait(0.5);
        EXPECT_TRUE(dropping->dropped);
        EXPECT_EQ(h.fieldText(), c.expected);
        EXPECT_TRUE(logged(log, std::string("replaced through its editable text: ") + c.result));
        EXPECT_EQ(logged(log, "typed again through keys and reads back right"), c.ignoresWrites);
    }
}

// A page in a frame of another origin in Firefox drops some of the Backspaces that come fast and
// ignores edits through its editable text. Thirty corrections there: each word ends as the
// correction (or, failing that, as the user typed it), never as the start of the old word
// followed by the new one; a letter the user types meanwhile (every third time) follows it.
TEST(CoordinatorVariations, ACorrectionInAFieldThatDropsFastBackspacesNeverLeavesAMix) {
    const std::string typed = "I will recieve ", corrected = "I will receive ";
    int mixed = 0, correctedCount = 0, dropped = 0;
    for (uint32_t trial = 1; trial <= 30; ++trial) {
        SCOPED_TRACE(trial);
        SimulatedDesktop::FieldSpec spec;
        spec.quirks.fastBackspaceDropShare = 0.3;
        spec.quirks.dropSeed = trial;
        spec.quirks.ignoreWrites = true;
        Harness h(spec);
        h.spelling->corrections[typed] = SpellCorrection{"receive ", 8, "receive", "recieve"};
        h.type(typed);
        h.wait(0.5);
        ASSERT_EQ(h.ghost(), "receive");
        const std::string after = trial % 3 == 0 ? "x" : "";
        bool pressed = after.empty();
        h.poster.afterKeyPosted = [&](const SimulatedEventPoster::Posted&, size_t) {
            if (!pressed) h.tap.typeText(after);
            pressed = true;
        };
        EXPECT_FALSE(h.press(vk::tab));
        h.wait(0.5);
        h.poster.afterKeyPosted = nullptr;
        dropped += h.desktop.droppedKeys(h.field);
        const std::string field = h.fieldText();
        correctedCount += field == corrected + after;
        if (field != corrected + after && field != typed + after) {
            ++mixed;
            ADD_FAILURE() << "the field holds " << field;
        }
        EXPECT_FALSE(h.tap.holdingUserKeys());
    }
    EXPECT_GT(dropped, 0) << "the field dropped no Backspace";
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(correctedCount, 30);
}

// A field that takes the first Backspace of the correction and none after it, however paced:
// the word is typed back as the user wrote it, and nothing of the correction is typed after it.
TEST(CoordinatorVariations, ACorrectionWhoseBackspacesNeverTakeLeavesTheWordAsTyped) {
    SimulatedDesktop::FieldSpec spec;
    spec.quirks.fastBackspaceDropShare = 1;
    spec.quirks.fastKeyGap = 0.5;
    spec.quirks.ignoreWrites = true;
    Harness h(spec);
    h.spelling->corrections["I will recieve "] = SpellCorrection{"receive ", 8, "receive", "recieve"};
    LogCapture log;
    h.type("I will recieve ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "receive");
    h.desktop.advance(1); // the user's last key is long past
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.5);
    EXPECT_GT(h.desktop.droppedKeys(h.field), 7);
    EXPECT_EQ(h.fieldText(), "I will recieve ");
    EXPECT_TRUE(logged(log, "it is left as the user typed it"));
    EXPECT_FALSE(h.tap.holdingUserKeys());
}

// An app that takes a while to take in the typed keys: each wait for it lasts a quarter second.
class SlowSettlingInsertion final : public TextInsertion {
  public:
    TextInjector* injector = nullptr;
    ManualClock* clock = nullptr;
    void insertUnicode(const std::string& text) override { injector->insertUnicode(text); }
    void replaceText(int64_t deleting, const std::string& text) override { injector->replaceText(deleting, text); }
    CheckedDeletion deleteChecked(const std::string& head, const std::string& text, const std::string& tail,
                                  const std::function<std::optional<std::string>()>& read) override {
        return injector->deleteChecked(head, text, tail, read);
    }
    void deleteForward(int64_t count) override { injector->deleteForward(count); }
    void settle(double seconds) override {
        injector->pause(seconds);
        clock->advance(0.25);
    }
};

// The second Tab of a double Tab is handled only once the first one's text is in the field: the
// double-tap window runs from then, however long the app took.
TEST(CoordinatorVariations, TabTabTakesTheWholeSuggestionFromAnAppSlowToTakeInTheKeys) {
    auto slow = std::make_shared<SlowSettlingInsertion>();
    Harness h(SimulatedDesktop::FieldSpec{}, Harness::appID, nullptr, nullptr, slow);
    slow->injector = &h.textInjector;
    slow->clock = h.clock.get();
    h.config.setDoubleTabAcceptsWholeSuggestion(true);
    h.predictor->scripts[kPrefix] = {std::string(kAnswer), {}};
    LogCapture log;
    h.type(kPrefix);
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), kAnswer);
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.05);
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.5);
    EXPECT_EQ(h.fieldText(), std::string(kPrefix) + kAnswer);
    EXPECT_TRUE(logged(log, "accept: whole suggestion"));
}

} // namespace
} // namespace corvel
