// What the app shell sees of the coordinator (start, the switch, sites, mouse-downs) and the
// prompt inputs of a request.
#include "CoordinatorHarness.hpp"

#include "Personalization/Personalizer.hpp"
#include "Spelling/HunspellSpellChecker.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace corvel {
namespace {

using testing::Harness;
using testing::logged;

TEST(CoordinatorShell, StartReportsARefusedTap) {
    LogCapture log;
    Harness h;
    EXPECT_TRUE(logged(log, "coordinator.start: keyMonitor tap installed = true"));
    h.tap.stop();
    h.tap.setRefusesStart(true);
    EXPECT_FALSE(h.coordinator->start());
    EXPECT_TRUE(logged(log, "coordinator.start: keyMonitor tap installed = false"));
}

TEST(CoordinatorShell, SwitchingOffHidesTheGhostAndForgetsPendingText) {
    Harness h;
    h.predictor->scripts["Hello there"] = {" my friend", {}};
    h.type("Hello there");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), " my friend");
    h.tap.typeText("x");
    h.queue.runUntilIdle();
    EXPECT_FALSE(h.coordinator->pendingTyped().empty());
    h.coordinator->setEnabled(false);
    EXPECT_FALSE(h.ghost());
    EXPECT_TRUE(h.coordinator->pendingTyped().empty());
    h.coordinator->setEnabled(true);
    EXPECT_FALSE(h.ghost());
}

TEST(CoordinatorShell, ObservedWebsiteNotifiesOncePerChange) {
    Harness h;
    int changes = 0;
    h.coordinator->onFocusContextChanged = [&] { ++changes; };
    h.coordinator->noteObservedWebsite(std::string("example.org"));
    h.coordinator->noteObservedWebsite(std::string("example.org"));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(h.coordinator->currentWebsiteHost(), std::optional<std::string>("example.org"));
    // Another app in front: the site is not reported for it.
    auto other = h.desktop.addApp(200, std::string("org.example.Other"), std::string("Other"));
    auto window = h.desktop.addWindow(other, Rect{0, 0, 500, 500});
    h.desktop.focus(h.desktop.addTextField(window, {}));
    EXPECT_FALSE(h.coordinator->currentWebsiteHost());
    h.coordinator->noteObservedWebsite(std::nullopt);
    EXPECT_EQ(changes, 2);
}

TEST(CoordinatorShell, MouseDownAfterScreenshotShortcutIsNoFocusChange) {
    Harness h(SimulatedDesktop::FieldSpec{}, std::string("Zoom"));
    LogCapture log;
    h.press(vk::t, modifier::option | modifier::shift);
    const int invalidationsBefore = h.contextProvider->invalidations;
    h.coordinator->handleGlobalMouseDown(Point{10, 10});
    h.wait(0.1);
    EXPECT_TRUE(logged(log, "textSurfaceAdapter: preserved Zoom through screenshot selection"));
    EXPECT_EQ(h.contextProvider->invalidations, invalidationsBefore);
    h.coordinator->handleGlobalMouseDown(Point{10, 10});
    h.wait(0.1);
    EXPECT_EQ(h.contextProvider->invalidations, invalidationsBefore + 1);
}

TEST(CoordinatorShell, StreamingPartialStaysWhenTheFinalAnswerIsEmpty) {
    Harness h;
    h.predictor->scripts["Hello there"] = {std::nullopt, {" my", " my friend"}};
    h.type("Hello there");
    h.wait(0.5);
    EXPECT_EQ(h.ghost(), " my friend");
    EXPECT_EQ(h.coordinator->replayCache().count(), 1u);

    Harness off;
    off.config.setStreamingSuggestionsEnabled(false);
    off.predictor->scripts["Hello there"] = {" my friend", {" my"}};
    off.type("Hello there");
    off.wait(0.5);
    ASSERT_EQ(off.predictor->requests.size(), 1u);
    EXPECT_FALSE(off.predictor->requests[0].streaming);
    EXPECT_EQ(off.ghost(), " my friend");
    EXPECT_EQ(off.overlay->shown.size(), 1u);
}

TEST(CoordinatorShell, InstructionsCarrySettingsLanguageAndClipboardRules) {
    Harness h;
    h.config.setCompletionLength(CompletionLength::long_);
    h.config.setGlobalInstructions("Be brief.");
    h.config.setStyleExamples("Cheers!", Harness::appID);
    h.config.setClipboardAwareness(true);
    TextContext ctx("Copied text here and", 20, Rect{1, 2, 1, 10}, std::string(Harness::appID), std::nullopt,
                    false, true, 13.0, std::nullopt, true, false, std::nullopt, FieldKind::prose,
                    std::nullopt);

    h.clipboard->text = "here and"; // the end of the prefix: just pasted
    auto in = h.coordinator->buildInstructions(ctx, std::string("de"), std::nullopt);
    EXPECT_FALSE(in.clipboard);
    EXPECT_EQ(in.maxWords, maxWords(CompletionLength::long_));
    EXPECT_EQ(in.contextBudget, 1200);
    EXPECT_TRUE(in.spansSentences);
    EXPECT_EQ(in.global, std::optional<std::string>("Be brief."));
    EXPECT_EQ(in.styleExamples, std::optional<std::string>("Cheers!"));
    EXPECT_EQ(in.languageName, std::optional<std::string>("German"));
    ASSERT_TRUE(in.confidenceThreshold);
    EXPECT_NEAR(*in.confidenceThreshold, 0.65, 1e-6); // non-English on a chat model

    // A long clipboard text settled in English is left out of a German request.
    h.clipboard->text = "An English sentence on the clipboard";
    EXPECT_FALSE(h.coordinator->buildInstructions(ctx, std::string("de"), std::nullopt).clipboard);
    EXPECT_EQ(h.coordinator->buildInstructions(ctx, std::string("en"), std::nullopt).clipboard,
              h.clipboard->text);

    // The thin-context cap sends the medium limits with the configured length's threshold.
    auto capped = h.coordinator->buildInstructions(ctx, std::string("en"), CompletionLength::medium);
    EXPECT_EQ(capped.maxWords, maxWords(CompletionLength::medium));
    EXPECT_EQ(capped.contextBudget, 600);
    EXPECT_FALSE(capped.spansSentences);
    EXPECT_NEAR(*capped.confidenceThreshold, 0.5, 1e-6);
}

} // namespace
} // namespace corvel

namespace corvel {
namespace {

TEST(CoordinatorSpelling, RealCheckerCorrectsAFinishedMisspeltWordAndTabReplacesIt) {
    // The spell checker of the program (Hunspell with the en_US dictionary) behind the port.
    auto languages = std::make_shared<SpellCheckerLanguages>(std::make_shared<HunspellSpellChecker>());
    testing::Harness h(SimulatedDesktop::FieldSpec{}, testing::Harness::appID, nullptr, nullptr, nullptr,
                       false, std::make_shared<SpellingAdapter>(languages));
    h.config.setWritingLanguages({"en"});
    h.type("I will recieve ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "receive");
    EXPECT_EQ(h.overlay->shown.back().style, GhostStyle::correction);
    EXPECT_TRUE(h.predictor->requests.empty());
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.2);
    EXPECT_EQ(h.fieldText(), "I will receive ");
}

TEST(CoordinatorPersonalization, FinishedSentencesReachThePersonalizer) {
    // The program's personalizer (in memory) and sentence tracker behind the coordinator's ports.
    auto personalizer =
        std::make_shared<Personalizer>(std::nullopt, Personalizer::Config::standard(),
                                       [](const std::string&) { return std::optional<std::string>("en"); });
    auto tracker = std::make_shared<ObservationTracker>();
    testing::Harness h(SimulatedDesktop::FieldSpec{}, testing::Harness::appID, nullptr, nullptr, nullptr,
                       false, nullptr, [&](PredictionCoordinator::Dependencies& d) {
                           d.personalizer = std::make_shared<PersonalizerSink>(personalizer);
                           d.sentenceTracker = tracker;
                       });
    h.config.setPersonalizationEnabled(true);
    h.type("We walked along the quiet harbour at dawn. Then", 0.3);
    h.wait(0.5);
    auto snippets = personalizer->snippets("the quiet harbour", std::string("en"), testing::Harness::appID,
                                           std::nullopt, 3);
    bool found = false;
    for (const auto& s : snippets)
        found = found || s.find("quiet harbour at dawn") != std::string::npos;
    EXPECT_TRUE(found) << snippets.size() << " snippet(s)";
}

// The frontmost app is polled and a click settles before the coordinator hears of a new field:
// the user may have typed the start of a sentence there by then, and it is still theirs.
TEST(CoordinatorPersonalization, ASentenceBegunBeforeTheNewsOfItsFieldIsLearned) {
    auto personalizer = std::make_shared<Personalizer>(std::nullopt, Personalizer::Config::standard(),
                                                       [](const std::string&) { return std::nullopt; });
    const std::vector<std::pair<const char*, std::function<void(Harness&)>>> notices = {
        {"app activated", [](Harness& h) { h.coordinator->handleAppActivated(); }},
        {"mouse down", [](Harness& h) {
             h.coordinator->handleGlobalMouseDown(Point{10, 10});
             h.wait(0.1);
         }},
    };
    for (const auto& [name, notice] : notices) {
        SCOPED_TRACE(name);
        personalizer->clear();
        Harness h(SimulatedDesktop::FieldSpec{}, Harness::appID, nullptr, nullptr, nullptr, false, nullptr,
                  [&](PredictionCoordinator::Dependencies& d) {
                      d.personalizer = std::make_shared<PersonalizerSink>(personalizer);
                      d.sentenceTracker = std::make_shared<ObservationTracker>();
                  });
        h.config.setPersonalizationEnabled(true);
        h.type("Anne was gl");
        notice(h);
        h.type("ad to be home again. ");
        h.wait(0.5);
        const auto entries = personalizer->reviewEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().text, "Anne was glad to be home again.");
    }
}

// A sentence finished by hand after Tab took a suggestion's word or a correction holds typed and
// accepted text: it is learned, with both kinds of writing counted.
TEST(CoordinatorPersonalization, SentencesWithAcceptedTextAreLearnedAsMixed) {
    auto personalizer = std::make_shared<Personalizer>(std::nullopt, Personalizer::Config::standard(),
                                                       [](const std::string&) { return std::nullopt; });
    auto languages = std::make_shared<SpellCheckerLanguages>(std::make_shared<HunspellSpellChecker>());
    Harness h(SimulatedDesktop::FieldSpec{}, Harness::appID, nullptr, nullptr, nullptr, false,
              std::make_shared<SpellingAdapter>(languages), [&](PredictionCoordinator::Dependencies& d) {
                  d.personalizer = std::make_shared<PersonalizerSink>(personalizer);
                  d.sentenceTracker = std::make_shared<ObservationTracker>();
              });
    h.config.setWritingLanguages({"en"});
    h.config.setPersonalizationEnabled(true);
    h.predictor->scripts["See you"] = {" tomorrow", {}};
    h.type("See you");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), " tomorrow");
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.2);
    h.type(". I will recieve ");
    h.wait(0.5);
    ASSERT_EQ(h.ghost(), "receive");
    EXPECT_FALSE(h.press(vk::tab));
    h.wait(0.2);
    h.type("the letter soon. ");
    h.wait(0.5);
    ASSERT_EQ(h.fieldText(), "See you tomorrow. I will receive the letter soon. ");
    std::vector<std::string> learned;
    for (const auto& e : personalizer->reviewEntries()) learned.push_back(e.text);
    std::sort(learned.begin(), learned.end());
    EXPECT_EQ(learned, (std::vector<std::string>{"I will receive the letter soon.", "See you tomorrow."}));
}

} // namespace
} // namespace corvel
