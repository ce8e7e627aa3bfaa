#include "FieldSnapshots.hpp"
#include "Prediction/SuggestionReplayCache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace corvel;
using corvel::testing::fieldWith;
using Instructions = PromptBuilder::Instructions;

namespace {

std::optional<std::string> textOf(const std::optional<Suggestion>& s) {
    return s ? std::optional<std::string>(s->text()) : std::nullopt;
}

class ReplayCacheTest : public ::testing::Test {
  protected:
    ManualClock clock{1000};
    SuggestionReplayCache cache{clock};
    const TextContext field = fieldWith("See you to", "\nBest", std::string("org.example.mail"));
};

} // namespace

TEST_F(ReplayCacheTest, HitsUntilUnusedForTheTimeToLive) {
    cache.store(Suggestion("morrow"), field, Instructions::none, true);
    clock.advance(119.9);
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "morrow");
    clock.advance(119.9); // a hit renewed the entry
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "morrow");
    clock.advance(120);
    EXPECT_EQ(cache.suggestion(field, Instructions::none), std::nullopt);
    EXPECT_EQ(cache.count(), 0u);
}

TEST_F(ReplayCacheTest, KeyIsTheExactFieldStateAndRequest) {
    Instructions in;
    in.language = "en";
    cache.store(Suggestion("morrow"), field, in, true);

    const std::vector<std::pair<const char*, TextContext>> otherFields = {
        {"suffix", fieldWith("See you to", "\nBest!")},
        {"app", fieldWith("See you to", "\nBest", std::string("org.example.chat"))},
        {"no app", fieldWith("See you to", "\nBest", std::nullopt)},
        {"field kind", fieldWith("See you to", "\nBest", std::string("org.example.mail"), FieldKind::search)},
        {"prefix", fieldWith("See you t", "o\nBest")},
    };
    for (const auto& [name, other] : otherFields)
        EXPECT_EQ(cache.suggestion(other, in), std::nullopt) << name;

    Instructions threshold = in;
    threshold.confidenceThreshold = 0.5f;
    EXPECT_EQ(cache.suggestion(field, threshold), std::nullopt) << "any differing instruction field";
    EXPECT_EQ(cache.suggestion(field, Instructions::none), std::nullopt);

    // Caret geometry and the website are not part of the key; canonically equal text is.
    const TextContext moved("See you to\nBest", 10, Rect{5, 5, 1, 12}, std::string("org.example.mail"),
                            std::string("example.com"), false, true, 13.0, std::string("Sans"), true, false,
                            std::nullopt, FieldKind::prose, true);
    EXPECT_EQ(textOf(cache.suggestion(moved, in)), "morrow");
    cache.store(Suggestion("\u00E9"), fieldWith("Caf\u00E9"), in, true);
    EXPECT_EQ(textOf(cache.suggestion(fieldWith("Cafe\u0301"), in)), "\u00E9");
}

TEST_F(ReplayCacheTest, PartialResultsOnlyGrowTheStoredText) {
    cache.store(Suggestion("morrow at"), field, Instructions::none, false);
    cache.store(Suggestion("morrow"), field, Instructions::none, false);
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "morrow at");
    cache.store(Suggestion("day after"), field, Instructions::none, false); // equal length replaces
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "day after");
    cache.store(Suggestion("day"), field, Instructions::none, true);
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "day");
    // Length is counted in characters: two decomposed letters are shorter than three letters.
    cache.store(Suggestion("e\u0301e\u0301"), field, Instructions::none, false);
    EXPECT_EQ(textOf(cache.suggestion(field, Instructions::none)), "day");
    EXPECT_EQ(cache.count(), 1u);
}

TEST_F(ReplayCacheTest, EmptyTextChangesNothingNotEvenExpiry) {
    cache.store(Suggestion("morrow"), field, Instructions::none, true);
    clock.advance(500);
    cache.store(Suggestion(""), field, Instructions::none, true);
    EXPECT_EQ(cache.count(), 1u);
    EXPECT_EQ(cache.suggestion(field, Instructions::none), std::nullopt);
}

TEST(ReplayCache, EvictsTheLeastRecentlyUsed) {
    ManualClock clock;
    SuggestionReplayCache cache(clock, 120, 2);
    const auto a = fieldWith("a"), b = fieldWith("b"), c = fieldWith("c");
    cache.store(Suggestion("A"), a, Instructions::none, true);
    clock.advance(1);
    cache.store(Suggestion("B"), b, Instructions::none, true);
    clock.advance(1);
    ASSERT_TRUE(cache.suggestion(a, Instructions::none));
    clock.advance(1);
    cache.store(Suggestion("C"), c, Instructions::none, true);
    EXPECT_EQ(cache.count(), 2u);
    EXPECT_EQ(cache.suggestion(b, Instructions::none), std::nullopt);
    EXPECT_EQ(textOf(cache.suggestion(a, Instructions::none)), "A");
    EXPECT_EQ(textOf(cache.suggestion(c, Instructions::none)), "C");
    // A repeated store refreshes instead of adding.
    cache.store(Suggestion("CC"), c, Instructions::none, false);
    cache.store(Suggestion("B"), b, Instructions::none, true);
    EXPECT_EQ(cache.suggestion(a, Instructions::none), std::nullopt);
    EXPECT_EQ(textOf(cache.suggestion(c, Instructions::none)), "CC");
}

TEST(ReplayCache, RemoveAndBadLimits) {
    ManualClock clock;
    SuggestionReplayCache cache(clock, -5, 0);
    EXPECT_EQ(cache.timeToLive(), 0);
    EXPECT_EQ(cache.capacity(), 1);
    cache.store(Suggestion("x"), fieldWith("a"), Instructions::none, true);
    EXPECT_EQ(cache.suggestion(fieldWith("a"), Instructions::none), std::nullopt) << "time to live 0";

    SuggestionReplayCache nanCache(clock, std::nan(""), 3);
    EXPECT_EQ(nanCache.timeToLive(), 0);

    SuggestionReplayCache kept(clock);
    EXPECT_EQ(kept.timeToLive(), 120);
    EXPECT_EQ(kept.capacity(), 24);
    for (const char* p : {"a", "b", "c"})
        kept.store(Suggestion("x"), fieldWith(p), Instructions::none, true);
    kept.remove(fieldWith("b"), Instructions::none);
    kept.remove(fieldWith("z"), Instructions::none);
    EXPECT_EQ(kept.count(), 2u);
    EXPECT_EQ(kept.suggestion(fieldWith("b"), Instructions::none), std::nullopt);
    EXPECT_TRUE(kept.suggestion(fieldWith("c"), Instructions::none));
    kept.removeAll();
    EXPECT_EQ(kept.count(), 0u);
}

// The key holds the text next to the caret, which is all a suggestion is made from: an edit far
// up a long document leaves the entry in place, one near the caret does not.
TEST_F(ReplayCacheTest, KeyOfALongDocumentIsTheTextNearTheCaret) {
    std::string body;
    while (body.size() < 20000)
        body += "The letter arrived before anyone had read it.\n";
    const std::string mail("org.example.mail");
    cache.store(Suggestion("morrow"), fieldWith("Dear Ann,\n" + body + "See you to", "\nBest", mail),
                Instructions::none, true);
    EXPECT_EQ(textOf(cache.suggestion(fieldWith("Dear Bob,\n" + body + "See you to", "\nBest", mail),
                                      Instructions::none)),
              "morrow");
    EXPECT_EQ(cache.suggestion(fieldWith("Dear Ann,\n" + body + "See you, to", "\nBest", mail), Instructions::none),
              std::nullopt);
    EXPECT_EQ(cache.suggestion(fieldWith("Dear Ann,\n" + body + "See you to", "\nBest!", mail), Instructions::none),
              std::nullopt);
}
