// Learning one sentence at a time: what is learned, how a repeat refreshes its entry, and the
// cap that drops the sentence learned first.
#include "Fixture.hpp"

#include <gmock/gmock.h>

namespace corvel {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using Origin = Personalizer::Origin;

TEST(PersonalizationLearning, RepeatsRefreshTheFirstWrittenForm) {
    Harness h;
    // The detector settles only on longer sentences, as the app's does.
    auto detect = [](const std::string& s) -> std::optional<std::string> {
        return s.size() > 15 ? std::optional<std::string>("en") : std::nullopt;
    };
    auto p = h.make(std::nullopt, Personalizer::Config::standard(), detect);
    p->recordCompletedSentence("see you soon.", "fr", "org.example.a", "a.example", Origin::userAuthored);
    h.clock->advance(5);
    p->recordCompletedSentence("  See you soon.\n", "en", "org.example.b", "bad host", Origin::acceptedSuggestion);
    p->recordCompletedSentence("See you soon", std::nullopt, std::nullopt, std::nullopt, Origin::mixed);
    const auto rows = p->reviewEntries();
    ASSERT_EQ(rows.size(), 2u) << "the closing mark makes a different entry";
    const auto& repeated = rows[1].text == "see you soon." ? rows[1] : rows[0];
    EXPECT_EQ(repeated.text, "see you soon.");
    EXPECT_EQ(repeated.occurrenceCount, 2);
    EXPECT_EQ(repeated.language, std::nullopt) << "not settled, and the caller's language is not stored";
    EXPECT_EQ(repeated.firstSeenAt, wallStart());
    EXPECT_EQ(repeated.lastSeenAt, wallStart() + std::chrono::seconds(5));
    EXPECT_EQ(repeated.appOccurrences, (std::map<std::string, int64_t>{{"org.example.a", 1}, {"org.example.b", 1}}));
    EXPECT_EQ(repeated.websiteOccurrences, (std::map<std::string, int64_t>{{"a.example", 1}}));
    EXPECT_EQ(repeated.provenance,
              (std::map<std::string, int64_t>{{"Accepted from Velmarin", 1}, {"Typed by you", 1}}));

    h.clock->advance(1);
    p->recordCompletedSentence("A longer sentence gets a language.", std::nullopt, std::nullopt, std::nullopt,
                               Origin::userAuthored);
    EXPECT_EQ(p->reviewEntries()[0].language, "en");
}

TEST(PersonalizationLearning, OnlyAttributedLearnableSentencesAreLearned) {
    Harness h;
    auto p = h.make(std::nullopt);
    for (Origin origin : {Origin::unattributed, Origin::legacy})
        p->recordCompletedSentence("Nobody saw this one typed", std::nullopt, std::nullopt, std::nullopt, origin);
    for (const char* text : {"Too short.", "1 2 3 4 5", "~/notes/today is fine", "user@example.com/a/b"})
        p->recordCompletedSentence(text, std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored);
    EXPECT_EQ(p->learnedCount(), 0);
    // The bulk import takes any origin.
    p->record("Nobody saw this one typed. ", std::nullopt, std::nullopt, std::nullopt, Origin::unattributed);
    EXPECT_EQ(p->learnedCount(), 1);
}

TEST(PersonalizationLearning, TheCapDropsTheSentenceLearnedFirst) {
    Harness h;
    auto p = h.make(std::nullopt, Personalizer::Config(3, 3, 160, 2000));
    auto learn = [&](const std::string& s) {
        p->recordCompletedSentence(s, std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored);
        h.clock->advance(1);
    };
    learn("First one with Anna here");
    learn("Second one is plain");
    learn("Third one is plain");
    learn("First one with Anna here"); // refreshed, yet still the first learned
    EXPECT_EQ(p->learnedCount(), 3);
    learn("Fourth one is plain");
    std::vector<std::string> texts;
    for (const auto& row : p->reviewEntries()) texts.push_back(row.text);
    EXPECT_THAT(texts, ElementsAre("Fourth one is plain", "Third one is plain", "Second one is plain"));
    EXPECT_TRUE(p->derivedState().nameCounts.empty()) << "its names went with it";
    EXPECT_EQ(p->derivedState(), p->rebuiltDerivedState());
}

TEST(PersonalizationLearning, EnumRawValues) {
    for (auto origin : {Personalizer::Origin::userAuthored, Personalizer::Origin::acceptedSuggestion,
                        Personalizer::Origin::mixed, Personalizer::Origin::unattributed, Personalizer::Origin::legacy})
        EXPECT_EQ(Personalizer::originFromString(Personalizer::toString(origin)), origin);
    EXPECT_EQ(Personalizer::toString(Personalizer::Origin::acceptedSuggestion), "acceptedSuggestion");
    EXPECT_EQ(Personalizer::originFromString("Legacy"), std::nullopt);
    EXPECT_EQ(Personalizer::feedbackOutcomeFromString("deletedAfterAccept"),
              Personalizer::FeedbackOutcome::deletedAfterAccept);
    EXPECT_EQ(Personalizer::feedbackOutcomeFromString("accept"), std::nullopt);
    EXPECT_EQ(std::string(Personalizer::PersistenceError(Personalizer::PersistenceError::Kind::writesBlocked).what()),
              "Velmarin cannot modify personalization data until its existing store can be migrated safely.");
}

} // namespace
} // namespace corvel
