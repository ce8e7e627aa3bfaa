// When the store file is written: the debounce on virtual time, the generation rule that turns
// superseded saves into no-ops, and saves that die with their personalizer.
#include "Fixture.hpp"

#include <thread>

namespace corvel {
namespace {

using namespace testsupport;
using Json = nlohmann::json;
using Origin = Personalizer::Origin;

size_t entriesOnDisk(const fs::path& file) {
    if (!fs::exists(file)) return 0;
    return readJson(file)["entries"].size();
}

void learn(Personalizer& p, const std::string& sentence) {
    p.recordCompletedSentence(sentence, std::nullopt, std::nullopt, std::nullopt, Origin::userAuthored);
}

TEST(PersonalizationSaving, ABurstIsWrittenOnceAfterTheLastSentence) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    learn(*p, "The first sentence of a burst");
    h.timer.advance(0.1);
    learn(*p, "The second sentence of a burst");
    h.timer.advance(0.1); // the first save falls due now, but a newer one superseded it
    p->waitForPendingWrites();
    EXPECT_FALSE(fs::exists(file));
    h.timer.advance(0.05);
    p->waitForPendingWrites();
    EXPECT_EQ(entriesOnDisk(file), 2u);
}

TEST(PersonalizationSaving, AFlushSupersedesTheScheduledSave) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    learn(*p, "A sentence that is flushed at once");
    p->flush();
    EXPECT_EQ(entriesOnDisk(file), 1u);
    fs::remove(file);
    h.timer.advance(0.15);
    p->waitForPendingWrites();
    EXPECT_FALSE(fs::exists(file)) << "the scheduled block must do nothing";
}

TEST(PersonalizationSaving, ADeletionWritesPendingLearningAndSupersedesTheScheduledSave) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    p->record("Keep this sentence here. Remove this sentence later. ", std::nullopt, std::nullopt, std::nullopt,
              Origin::unattributed);
    learn(*p, "Pending learning reaches the file");
    ASSERT_TRUE(p->deleteReviewEntry("remove this sentence later"));
    EXPECT_EQ(entriesOnDisk(file), 2u);
    fs::remove(file);
    h.timer.advance(0.2);
    p->waitForPendingWrites();
    EXPECT_FALSE(fs::exists(file));
}

TEST(PersonalizationSaving, AScheduledSaveDiesWithItsPersonalizer) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    {
        auto p = h.make(file);
        learn(*p, "Never written because the owner left");
    }
    EXPECT_EQ(h.timer.advance(0.2), 1u);
    EXPECT_FALSE(fs::exists(file));
}

TEST(PersonalizationSaving, FeedbackAloneWritesNothingUntilTheNextSave) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    p->recordFeedback(Personalizer::FeedbackOutcome::diverged, "typed words", "offered", std::nullopt, std::nullopt,
                      std::nullopt);
    EXPECT_EQ(h.timer.pendingCount(), 0u);
    EXPECT_FALSE(fs::exists(file));
    learn(*p, "Then a sentence is learned");
    h.timer.advance(0.15);
    p->waitForPendingWrites();
    EXPECT_EQ(readJson(file)["feedback"].size(), 1u);
}

TEST(PersonalizationSaving, BulkImportSavesOnlyWhenSomethingChanged) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Harness h;
    auto p = h.make(file);
    p->record("Hello there you. Unfinished tail", std::nullopt, "org.example.app", std::nullopt, Origin::unattributed);
    ASSERT_EQ(p->reviewEntries().size(), 1u);
    EXPECT_EQ(p->reviewEntries()[0].text, "Hello there you");
    EXPECT_EQ(entriesOnDisk(file), 1u);
    fs::remove(file);
    p->record("Hello there you. Unfinished tail", std::nullopt, "org.example.app", std::nullopt, Origin::unattributed);
    EXPECT_FALSE(fs::exists(file)) << "nothing changed, nothing written";
    // A second app, host and origin are added once, with the count 1; the occurrence count stays.
    p->record("HELLO there you!", std::nullopt, "org.other.app", "example.org", Origin::userAuthored);
    p->record("hello there you!", std::nullopt, "org.other.app", "example.org", Origin::userAuthored);
    const auto row = p->reviewEntries()[0];
    EXPECT_EQ(row.occurrenceCount, 1);
    EXPECT_EQ(row.appOccurrences, (std::map<std::string, int64_t>{{"org.example.app", 1}, {"org.other.app", 1}}));
    EXPECT_EQ(row.websiteOccurrences, (std::map<std::string, int64_t>{{"example.org", 1}}));
    EXPECT_EQ(entriesOnDisk(file), 1u);
}

// The debounce also works on real time when no timer is given. This is the one place the tests
// wait on a real clock: the save queue's own timer is what is checked.
TEST(PersonalizationSaving, RealTimeDebounceWritesTheFile) {
    TempFolder temp;
    const fs::path file = temp / "personalization.json";
    Personalizer p(file, Personalizer::Config::standard(), {}, fixedKey());
    learn(p, "Written by the real timer soon");
    for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p.waitForPendingWrites();
    EXPECT_EQ(entriesOnDisk(file), 1u);
}

} // namespace
} // namespace corvel
